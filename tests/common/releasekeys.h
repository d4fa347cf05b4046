#pragma once
#include <QByteArray>
#include <QString>

// A release key pair made at test time with the openssl tool, as the README tells a user.
struct ReleaseKeyPair {
    QString privateKeyPath;   // PEM, as "openssl genpkey -algorithm ed25519" writes it
    QByteArray publicKey;     // raw 32 bytes
    QString publicKeyBase64() const { return QString::fromLatin1(publicKey.toBase64()); }
};

// Writes a new key to path; false with the tool's output in *errorText.
bool makeReleaseKeyPair(const QString& path, ReleaseKeyPair* pair, QString* errorText);
