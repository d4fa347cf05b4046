/*
 * Generates keys with OpenSSL and stores them as PEM files for tests. A key goes from generation
 * through an in-memory PEM text to writeFile, and a failure travels the same way: a null key stops
 * the public function, while a failed conversion gives an empty array that writeFile refuses. Both
 * public functions need a non-null errorText, which is written only on failure.
 */
#include "releasekeys.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace {
enum class KeyPart { PrivateKey, PublicKey };

// One deleter for three OpenSSL handle types: the overload follows from the pointer type, so each
// handle is released on early returns too.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// The caller owns the returned key and must free it; null means that some step of the generation
// failed.
EVP_PKEY* newEd25519Key()
{
    std::unique_ptr<EVP_PKEY_CTX, PkeyFree> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1)
        return nullptr;
    return key;
}

QByteArray pem(EVP_PKEY* key, KeyPart part)
{
    std::unique_ptr<BIO, PkeyFree> bio(BIO_new(BIO_s_mem()));
    const int written = part == KeyPart::PrivateKey
        ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
        : PEM_write_bio_PUBKEY(bio.get(), key);
    if (!bio || written != 1)
        return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The memory BIO still owns data, so the bytes are copied out before bio is freed on return.
    return QByteArray(data, int(size));
}

bool writeFile(const QString& path, const QByteArray& bytes, QString* errorText)
{
    QFile file(path);
    if (bytes.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(bytes) != bytes.size() || !file.flush()) {
        *errorText = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}
}

// The key is made in this process rather than by the openssl tool: under Wine a started
// openssl.exe now and then ended without a word on a loaded machine. The PEM is the PKCS#8
// form that "openssl genpkey -algorithm ed25519" writes.
bool makeReleaseKeyPair(const QString& path, ReleaseKeyPair* pair, QString* errorText)
{
    std::unique_ptr<EVP_PKEY, PkeyFree> key(newEd25519Key());
    unsigned char publicKey[32];
    size_t publicSize = sizeof publicKey;
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey, &publicSize) != 1 || publicSize != 32) {
        *errorText = QStringLiteral("no Ed25519 key could be made");
        return false;
    }
    // The file comes first: *pair is left untouched unless the private key was written.
    if (!writeFile(path, pem(key.get(), KeyPart::PrivateKey), errorText))
        return false;
    pair->privateKeyPath = path;
    pair->publicKey = QByteArray(reinterpret_cast<const char*>(publicKey), 32);
    return true;
}

bool writeOtherKey(const QString& path, OtherKey kind, QString* errorText)
{
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    switch (kind) {
    case OtherKey::X25519:
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
        break;
    case OtherKey::EcP256:
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        break;
    case OtherKey::Ed25519PublicOnly:
        key.reset(newEd25519Key());
        break;
    }
    if (!key) {
        *errorText = QStringLiteral("no key could be made");
        return false;
    }
    // The public-only case generates a full Ed25519 key as well; just the PEM differs, holding the
    // public half alone.
    const KeyPart part = kind == OtherKey::Ed25519PublicOnly ? KeyPart::PublicKey : KeyPart::PrivateKey;
    return writeFile(path, pem(key.get(), part), errorText);
}
