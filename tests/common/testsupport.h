#pragma once
#include <QByteArray>
#include <QString>

// Writes bytes to a file, creating its folder; fails the calling test on error via the result.
bool writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);
// Folder of committed test fixtures.
QString fixturePath(const QString& relative);

// Memory figures mean little under AddressSanitizer (red zones, quarantine); such checks skip there.
inline bool builtWithAddressSanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}
