#pragma once
#include <QByteArray>
#include <QJsonDocument>
#include <QString>

// The update catalogue: a binary JSON document (Qt 5's form), stored compressed under the
// payload name of its uncompressed bytes, and named by the pointer file "info_v2.bin".

inline QString cataloguePointerFileName() { return QStringLiteral("info_v2.bin"); }
// The pointer holds the body's file name: 64 hexadecimal digits and ".bin".
constexpr qint64 cataloguePointerSize = 68;
// A generous ceiling for the catalogue body, compressed and unpacked alike: a release of
// 100,000 entries takes a few megabytes.
constexpr qint64 maxCatalogueBodySize = qint64(64) << 20;

// Binary JSON bytes of the document.
QByteArray catalogueToBinary(const QJsonDocument& document);
// Parses binary JSON with validation; a null document when the bytes are not valid.
QJsonDocument catalogueFromBinary(const QByteArray& binary);

struct EncodedCatalogue {
    QByteArray binary;      // uncompressed binary JSON
    QString hash;           // SHA-256 text of binary
    QByteArray body;        // compressed buffer of binary, level 9: the body file's content
    QString bodyFileName;   // hash + ".bin"
    QByteArray pointer;     // UTF-8 of bodyFileName: the content of "info_v2.bin"
};
EncodedCatalogue encodeCatalogue(const QJsonDocument& document);

// Online decode rule: the pointer text with every ".bin" removed must equal the SHA-256 text of the
// decompressed body (unpacked up to maxCatalogueBodySize). On success *document is the parsed body (possibly null if it does not parse).
// On a mismatch returns false and sets *expectedHash to the shortened pointer text.
bool decodeServerCatalogue(const QByteArray& pointerBytes, const QByteArray& compressedBody,
                           QJsonDocument* document, QString* expectedHash = nullptr);
// The same, read into values (Catalogue::fromBinary): unloaded when the body does not parse.
class Catalogue;
bool decodeServerCatalogue(const QByteArray& pointerBytes, const QByteArray& compressedBody, Catalogue* catalogue,
                           QString* expectedHash = nullptr);
// Offline decode: decompress (up to maxCatalogueBodySize) and parse, no hash check. Null document when it does not parse.
QJsonDocument decodeArchiveCatalogue(const QByteArray& compressedBody);
