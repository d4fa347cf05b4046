// A catalogue as a server (or a proxy on the way) may send it. The first byte picks the entry:
// 0 parses binary JSON directly (most of the validator's paths), and the catalogue read straight
// from the bytes must be the one read through the document; 1 is the offline archive's decode
// of a compressed buffer as given; 2 and 3 are the server's decode of the given binary JSON,
// compressed here so that mutations reach the parser instead of dying in zlib or the hash
// check: 2 with the matching pointer, 3 with the pointer text up to the first line end taken
// from the input.
#include "packages/catalogue.h"
#include "cataloguewalk.h"
#include "core/sha256.h"
#include "fuzzsupport.h"
#include "packages/cataloguemodel.h"
#include "packages/compression.h"

#include <QJsonDocument>

namespace {
bool sameEntry(const CatalogueEntry& a, const CatalogueEntry& b)
{
    if (a.targetPath != b.targetPath || a.targetPath.isNull() != b.targetPath.isNull() || a.kind != b.kind
        || a.sha256 != b.sha256 || a.size != b.size || a.times.created != b.times.created
        || a.times.modified != b.times.modified || a.times.accessed != b.times.accessed
        || a.deltas.size() != b.deltas.size())
        return false;
    for (int i = 0; i < a.deltas.size(); ++i) {
        const CatalogueDelta& x = a.deltas.at(i);
        const CatalogueDelta& y = b.deltas.at(i);
        if (x.from != y.from || x.size != y.size || x.method != y.method)
            return false;
    }
    return true;
}

bool sameComponent(const CatalogueComponent& a, const CatalogueComponent& b)
{
    if (a.name != b.name || a.version != b.version || a.type != b.type || a.subtype != b.subtype || a.os != b.os
        || a.bit64 != b.bit64 || a.beta != b.beta || a.cert != b.cert || a.preselected != b.preselected
        || a.locked != b.locked || a.info != b.info || a.size != b.size || a.count != b.count
        || a.entries.size() != b.entries.size())
        return false;
    for (int i = 0; i < a.entries.size(); ++i) {
        if (!sameEntry(a.entries.at(i), b.entries.at(i)))
            return false;
    }
    return true;
}

void compareReaders(const QByteArray& binary, const QJsonDocument& document)
{
    const Catalogue fast = Catalogue::fromBinary(binary);
    const Catalogue read = Catalogue::fromDocument(document);
    if (fast.isLoaded() != read.isLoaded() || fast.version() != read.version()
        || fast.notices().size() != read.notices().size() || fast.components().size() != read.components().size())
        fuzz::fail("catalogue read from the bytes differs from the document's");
    for (int i = 0; i < fast.notices().size(); ++i) {
        if (fast.notices().at(i).os != read.notices().at(i).os || fast.notices().at(i).info != read.notices().at(i).info)
            fuzz::fail("notice read from the bytes differs from the document's");
    }
    for (int i = 0; i < fast.components().size(); ++i) {
        if (!sameComponent(fast.components().at(i), read.components().at(i)))
            fuzz::fail("component read from the bytes differs from the document's");
    }
}
}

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
        compareReaders(input, document);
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
