#pragma once
#include "core/sha256.h"
#include "packages/catalogue.h"
#include "packages/cataloguemodel.h"
#include "packages/compression.h"
#include "packages/offlinearchive.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

// Small catalogues and archives written the way the builder writes them.
namespace fixture {

// The catalogue named by "info_v2.bin" in the folder, checked by the online decode rule.
inline QJsonObject catalogueIn(const QString& folder)
{
    // The pointer file's content is itself the name of the body file. Both names are joined to
    // folder without a separator, unlike in publish(), which adds the slash itself.
    const QByteArray pointer = readFile(folder + cataloguePointerFileName());
    QJsonDocument document;
    if (!decodeServerCatalogue(pointer, readFile(folder + QString::fromUtf8(pointer)), &document))
        return QJsonObject();
    return document.object();
}

// A compressed buffer whose size prefix claims prefix bytes.
inline QByteArray withPrefix(QByteArray compressed, quint32 prefix)
{
    // Overwrites the first four bytes in big-endian order, so the buffer must hold at least four.
    // The parameter is a copy, so the caller's buffer keeps its true prefix.
    qToBigEndian(prefix, reinterpret_cast<uchar*>(compressed.data()));
    return compressed;
}

// 100 MiB of zeros: about 100 kB compressed.
inline QByteArray zeroBomb()
{
    // Compressed once on first use; later calls return the same bytes without allocating the 100
    // MiB again.
    static const QByteArray bomb = compressBuffer(QByteArray(100 << 20, '\0'), 9);
    return bomb;
}

inline QJsonObject fileEntry(const QString& path, const QByteArray& body)
{
    return QJsonObject{{"targetpath", path}, {"isdir", false}, {"sha256", sha256Hex(body)},
                       {"size", body.size()}, {"time_c", "2020-01-02T03:04:05"},
                       {"time_m", "2020-01-02T03:04:05"}, {"time_r", "2020-01-02T03:04:05"}};
}

// The modification time fileEntry gives every file.
inline QDateTime entryModified()
{
    return QDateTime::fromString(QStringLiteral("2020-01-02T03:04:05"), Qt::ISODate);
}

// A file with that modification time: one that an earlier installation left as fileEntry describes
// it, or a release's source file, so that a search compares times that do not depend on when the
// test wrote the file.
inline bool writeDatedFile(const QString& path, const QByteArray& body)
{
    if (!writeFile(path, body))
        return false;
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.setFileTime(entryModified(), QFileDevice::FileModificationTime);
}

inline QJsonObject component(const QString& name, const QJsonObject& extra = {}, const QJsonArray& data = {})
{
    QJsonObject c{{"name", name}, {"version", "1.0"}, {"type", ""}, {"subtype", -1}, {"os", ""},
                  {"bit64", false}, {"beta", false}, {"cert", true}, {"active", ""}, {"disable", ""},
                  {"size", 0}, {"count", data.size()}, {"data", data}};
    // insert() replaces an existing key, so extra can override any default. With empty data, an
    // extra of {"count", 5} gives a count of 5 instead of 0.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        c.insert(it.key(), it.value());
    return c;
}

inline QJsonDocument catalogue(const QJsonArray& components, const QJsonArray& mainInfo = {})
{
    return QJsonDocument(QJsonObject{{"version", "test"}, {"main_info", mainInfo}, {"data", components}});
}

// The catalogue as the updater reads it.
inline Catalogue model(const QJsonArray& components, const QJsonArray& mainInfo = {})
{
    return Catalogue::fromDocument(catalogue(components, mainInfo));
}

// Entries without times, written as the builder writes them.
inline QJsonObject listedFile(const QString& path, const QString& hash, qint64 size,
                              const QVector<CatalogueDelta>& deltas = {})
{
    CatalogueEntry entry;
    entry.targetPath = path;
    entry.sha256 = hash;
    entry.size = size;
    entry.deltas = deltas;
    return catalogueEntryObject(entry);
}

inline QJsonObject listedFolder(const QString& path)
{
    CatalogueEntry entry;
    entry.targetPath = path;
    entry.kind = EntryKind::Folder;
    return catalogueEntryObject(entry);
}

// Publishes the catalogue as "info_v2.bin" plus its body file in folder.
inline bool publish(const QString& folder, const QJsonDocument& document)
{
    // The body goes first, and a failed write stops the chain, so a new pointer never names a body
    // that could not be written.
    const EncodedCatalogue encoded = encodeCatalogue(document);
    return writeFile(folder + "/" + encoded.bodyFileName, encoded.body)
        && writeFile(folder + "/info_v2.bin", encoded.pointer);
}

struct Record {
    QByteArray body;
    int component;
    int entry;
};

inline bool writeArchive(const QString& path, int year, const QJsonDocument& document,
                         const QList<Record>& records = {})
{
    OfflineArchiveWriter writer;
    if (!writer.open(path, year))
        return false;
    // The hash covers the plain body, while the record stores the compressed form. The component
    // and entry indices are passed on as given, without being matched against the document.
    for (const Record& r : records)
        writer.appendRecord(sha256Hex(r.body), r.component, r.entry, compressBuffer(r.body, 9));
    return writer.finish(encodeCatalogue(document).body);
}

} // namespace fixture
