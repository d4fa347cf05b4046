#pragma once
#include <QByteArray>
#include <QString>

// A throw-away release key pair made at test time, in the form the openssl command of docs/vendors.md makes.
struct ReleaseKeyPair {
    QString privateKeyPath;   // PEM, as "openssl genpkey -algorithm ed25519" writes it
    QByteArray publicKey;     // raw 32 bytes
    QString publicKeyBase64() const { return QString::fromLatin1(publicKey.toBase64()); }
};

// Writes a new key to path; false with the reason in *errorText.
bool makeReleaseKeyPair(const QString& path, ReleaseKeyPair* pair, QString* errorText);

// Keys a release must not be signed with, as PEM files.
enum class OtherKey { X25519, EcP256, Ed25519PublicOnly };
bool writeOtherKey(const QString& path, OtherKey kind, QString* errorText);

// The updater takes the throw-away keys of a test from KV_TRUSTED_KEYS only when it was built with
// KV_TRUSTED_KEYS_FROM_ENVIRONMENT (tools/test does so); in any other build these cases are skipped.
#define KV_REQUIRE_KEYS_FROM_ENVIRONMENT()                                                          \
    do {                                                                                            \
        if (!KV_TEST_KEYS_FROM_ENVIRONMENT)                                                         \
            QSKIP("the updater was built without -DKV_TRUSTED_KEYS_FROM_ENVIRONMENT=ON");           \
    } while (false)
