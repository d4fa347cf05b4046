#include "flow/systemstate.h"

#include "core/regularfile.h"
#include "core/sha256.h"

#include <QDir>
#include <QSaveFile>

namespace {
// One line per year and key: a few kilobytes at most; a larger file is no copy of ours.
constexpr qint64 maxStateSize = 64 * 1024;
}

QString systemStateFile(const QString& folder, const QString& installationFolder)
{
    Sha256 hash;
    hash.addData(installationFolder.toUtf8());
    const QString id = QString::fromLatin1(hash.result().left(8).toHex());
    return QDir(folder).filePath(id + QStringLiteral(".state"));
}

QByteArray readSystemStateFile(const QString& path)
{
    QByteArray bytes;
    if (readRegularFile(path, maxStateSize + 1, &bytes) != RegularFileStatus::Opened || bytes.size() > maxStateSize)
        return QByteArray();
    return bytes;
}

bool writeSystemStateFile(const QString& path, const QByteArray& text, QString* errorText)
{
    // Replaced as a whole, never half written; the folder is the system's, so no user can put a
    // link in its place.
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        *errorText = file.errorString();
        return false;
    }
    return true;
}

QString testStateFolder()
{
#ifdef KV_TRUSTED_KEYS_FROM_ENVIRONMENT
    return qEnvironmentVariable("KV_STATE_FOLDER");
#else
    return QString();
#endif
}
