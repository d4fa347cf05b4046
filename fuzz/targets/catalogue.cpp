// A catalogue as a server (or a proxy on the way) may send it. The first byte picks the entry:
// 0 parses binary JSON directly (most of the validator's paths), 1 is the offline archive's
// decode, 2 the server's decode with the matching pointer, 3 the server's decode with the pointer
// text up to the first line end taken from the input.
#include "catalogue.h"
#include "cataloguewalk.h"
#include "compression.h"
#include "fuzzsupport.h"
#include "sha256.h"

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
        const QByteArray pointer = payloadName(decompressBuffer(input)).toUtf8();
        if (!decodeServerCatalogue(pointer, input, &document))
            fuzz::fail("matching pointer rejected");
        break;
    }
    default: {
        const int lineEnd = input.indexOf('\n');
        const QByteArray pointer = lineEnd < 0 ? input : input.left(lineEnd);
        const QByteArray body = lineEnd < 0 ? QByteArray() : input.mid(lineEnd + 1);
        QString expectedHash;
        if (!decodeServerCatalogue(pointer, body, &document, &expectedHash))
            document = QJsonDocument();
        break;
    }
    }
    fuzz::walkCatalogue(document);
    return 0;
}
