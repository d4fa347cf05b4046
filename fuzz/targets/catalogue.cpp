// A catalogue as a server (or a proxy on the way) may send it. The first byte picks the entry:
// 0 parses binary JSON directly (most of the validator's paths); 1 is the offline archive's decode
// of a compressed buffer as given; 2 and 3 are the server's decode of the given binary JSON,
// compressed here so that mutations reach the parser instead of dying in zlib or the hash
// check: 2 with the matching pointer, 3 with the pointer text up to the first line end taken
// from the input.
#include "packages/catalogue.h"
#include "cataloguewalk.h"
#include "core/sha256.h"
#include "fuzzsupport.h"
#include "packages/compression.h"

#include <QJsonDocument>

int fuzzOne(const uint8_t* data, size_t size)
{
    fuzz::setUp();
    if (size < 1)
        return 0;
    const QByteArray input(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    QJsonDocument document;
    switch (data[0] % 4) {
    case 0:
        document = catalogueFromBinary(input);
        break;
    case 1:
        document = decodeArchiveCatalogue(input);
        break;
    case 2: {
        const QByteArray pointer = payloadNameOfBody(input).toUtf8();
        if (!decodeServerCatalogue(pointer, compressBuffer(input, 1), &document))
            fuzz::fail("matching pointer rejected");
        break;
    }
    default: {
        const int lineEnd = input.indexOf('\n');
        const QByteArray pointer = lineEnd < 0 ? input : input.left(lineEnd);
        const QByteArray body = compressBuffer(lineEnd < 0 ? QByteArray() : input.mid(lineEnd + 1), 1);
        QString expectedHash;
        if (!decodeServerCatalogue(pointer, body, &document, &expectedHash))
            document = QJsonDocument();
        break;
    }
    }
    fuzz::walkCatalogue(document);
    return 0;
}
