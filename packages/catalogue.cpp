#include "packages/catalogue.h"

#include "core/sha256.h"
#include "packages/cataloguemodel.h"
#include "packages/compression.h"

// Qt 5 keeps its binary JSON form only for compatibility and marks both calls deprecated; the
// catalogue format is that byte form, so the warning is silenced for exactly these two calls.
QByteArray catalogueToBinary(const QJsonDocument& document)
{
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    return document.toBinaryData();
    QT_WARNING_POP
}

QJsonDocument catalogueFromBinary(const QByteArray& binary)
{
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    return QJsonDocument::fromBinaryData(binary, QJsonDocument::Validate);
    QT_WARNING_POP
}

EncodedCatalogue encodeCatalogue(const QJsonDocument& document)
{
    EncodedCatalogue encoded;
    encoded.binary = catalogueToBinary(document);
    encoded.hash = sha256Hex(encoded.binary);
    encoded.body = compressBuffer(encoded.binary, 9);
    encoded.bodyFileName = payloadFileName(encoded.hash);
    encoded.pointer = encoded.bodyFileName.toUtf8();
    return encoded;
}

namespace {
// The body unpacked when its hash is the one the pointer names.
bool unpackServerCatalogue(const QByteArray& pointerBytes, const QByteArray& compressedBody, QByteArray* binary,
                           QString* expectedHash)
{
    QString expected = QString::fromUtf8(pointerBytes);
    expected.remove(QLatin1String(".bin"));
    *binary = decompressBuffer(compressedBody, maxCatalogueBodySize);
    if (expectedHash)
        *expectedHash = expected;
    // Exact, case-sensitive comparison: a line end or upper-case digits are a different name.
    return expected == sha256Hex(*binary);
}
}

bool decodeServerCatalogue(const QByteArray& pointerBytes, const QByteArray& compressedBody,
                           QJsonDocument* document, QString* expectedHash)
{
    QByteArray binary;
    if (!unpackServerCatalogue(pointerBytes, compressedBody, &binary, expectedHash))
        return false;
    *document = catalogueFromBinary(binary);
    return true;
}

bool decodeServerCatalogue(const QByteArray& pointerBytes, const QByteArray& compressedBody, Catalogue* catalogue,
                           QString* expectedHash)
{
    QByteArray binary;
    if (!unpackServerCatalogue(pointerBytes, compressedBody, &binary, expectedHash))
        return false;
    *catalogue = Catalogue::fromBinary(binary);
    return true;
}

QJsonDocument decodeArchiveCatalogue(const QByteArray& compressedBody)
{
    return catalogueFromBinary(decompressBuffer(compressedBody, maxCatalogueBodySize));
}
