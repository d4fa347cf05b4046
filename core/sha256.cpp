/*
 * Computes SHA-256 digests of memory, devices and regular files with OpenSSL. One digest context
 * lives as long as its object: data is fed in by any number of calls, and taking the result
 * restarts it for the next input. The file functions feed it block by block, so a large file never
 * lies in memory whole.
 */
#include "core/sha256.h"

#include "core/regularfile.h"

#include <QIODevice>
#include <openssl/evp.h>

namespace {
constexpr qint64 chunkSize = 1 << 20;
}

namespace {
// The algorithm looked up once: since OpenSSL 3 each start with EVP_sha256() looks it up among the
// providers under a lock, which the threads hashing small files ahead all wait for.
const EVP_MD* sha256Algorithm()
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    // A function-local static is initialised once even when several threads arrive together; a
    // failed fetch falls through to EVP_sha256().
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched)
        return fetched;
#endif
    return EVP_sha256();
}
}

struct Sha256::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
    void reset() { EVP_DigestInit_ex(ctx, sha256Algorithm(), nullptr); }
};

Sha256::Sha256() : d(new Context) { d->reset(); }
// Defined here because unique_ptr needs the complete Context to delete it.
Sha256::~Sha256() = default;

void Sha256::addData(const char* data, qint64 size)
{
    // A negative size would turn into a huge size_t.
    if (size > 0)
        EVP_DigestUpdate(d->ctx, data, size_t(size));
}

bool Sha256::addData(QIODevice* device, QString* errorText)
{
    QByteArray buffer(int(chunkSize), Qt::Uninitialized);
    for (;;) {
        const qint64 n = device->read(buffer.data(), chunkSize);
        if (n < 0) {
            if (errorText)
                *errorText = device->errorString();
            return false;
        }
        if (n == 0)
            return true;
        // Blocks hashed before a later read error stay in the digest.
        addData(buffer.constData(), n);
    }
}

QByteArray Sha256::result()
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(d->ctx, md, &len);
    // A finished context takes no more data until it is initialised again.
    d->reset();
    return QByteArray(reinterpret_cast<const char*>(md), int(len));
}

QString Sha256::resultHex()
{
    return QString::fromLatin1(result().toHex());
}

QString sha256Hex(const QByteArray& data)
{
    Sha256 hash;
    hash.addData(data);
    return hash.resultHex();
}

bool sha256HexOfFile(const QString& path, QString* hex, QString* errorText)
{
    return sha256HexOfFile(path, hex, errorText, nullptr);
}

bool sha256HexOfFile(const QString& path, QString* hex, QString* errorText, qint64* modifiedMSecs)
{
    Sha256 hash;
    const bool read = readRegularFileInPieces(
        path,
        [&hash](const char* data, qint64 size) {
            hash.addData(data, size);
            return true;
        },
        errorText, modifiedMSecs);
    if (!read)
        return false;
    *hex = hash.resultHex();
    return true;
}
