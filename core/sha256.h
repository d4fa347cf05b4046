#pragma once
#include <QByteArray>
#include <QString>
#include <memory>

class QIODevice;

// SHA-256 through libcrypto's EVP interface, several times faster than QCryptographicHash.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void addData(const char* data, qint64 size);
    void addData(const QByteArray& data) { addData(data.constData(), data.size()); }
    // Reads the device to its end in fixed chunks; false with the device's error text on a read error.
    bool addData(QIODevice* device, QString* errorText = nullptr);
    QByteArray result();          // raw 32 bytes; the object starts afresh afterwards
    QString resultHex();          // 64 lowercase hexadecimal digits

private:
    struct Context;
    std::unique_ptr<Context> d;
};

QString sha256Hex(const QByteArray& data);
// Hashes a regular file in constant memory, up to the size it has when opened. false when it cannot
// be opened or read, or is no regular file (a FIFO, a device), with the error text.
bool sha256HexOfFile(const QString& path, QString* hex, QString* errorText = nullptr);
// The same, also giving the modification time the open found (readRegularFileInPieces).
bool sha256HexOfFile(const QString& path, QString* hex, QString* errorText, qint64* modifiedMSecs);
