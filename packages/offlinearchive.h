#pragma once
#include "packages/cataloguemodel.h"

#include <QByteArray>
#include <QHash>
#include <QFile>
#include <QDataStream>
#include <QJsonDocument>
#include <QString>
#include <functional>

inline QString archiveSignature() { return QStringLiteral("9efe37a7-b219-44c4-a500-859a954ea863"); }
constexpr int archiveStreamVersion = 17; // QDataStream::Qt_5_6

// Writes an offline archive: signature, year, record count (kept current after every record),
// payload records, and finally the compressed catalogue.
class OfflineArchiveWriter
{
public:
    // Creates the missing parent folders and truncates an existing file.
    bool open(const QString& path, qint32 catalogueYear, QString* errorText = nullptr);
    bool isOpen() const;
    // Appends one record and rewrites the record count; false once the stream has failed.
    bool appendRecord(const QString& hash, qint32 componentIndex, qint32 entryIndex,
                      const QByteArray& payload);
    // Writes the compressed catalogue and closes the file; false when the stream status is not Ok.
    bool finish(const QByteArray& compressedCatalogue);
    bool statusOk() const;
    qint32 recordCount() const { return count; }
    QString errorString() const { return file.errorString(); }

private:
    QFile file;
    QDataStream stream;
    qint64 countPosition = 0;
    qint32 count = 0;
};

// Outcomes of reading an archive, reported as values; the caller shows the messages.
struct ArchiveReadResult {
    enum Outcome { Read, OpenFailed, WrongSignature };
    Outcome outcome = Read;
    QString errorText;            // OpenFailed: the file's error text
    qint32 catalogueYear = 0;
    qint32 recordCount = 0;       // the count the file claims
    qint32 recordsDelivered = 0;  // records handed to the handler
    qint32 recordsSkipped = 0;    // records whose hash the catalogue does not name
    bool stoppedByHandler = false;
    bool streamError = false;     // the stream failed while reading the records ("Dateifehler.")
    Catalogue catalogue;          // unloaded: the catalogue is unreadable
    QByteArray catalogueBinary;   // its binary JSON, unpacked (catalogueFromBinary reads it as a document)
    QString catalogueError;       // why the catalogue is not loaded
};

// The largest body size the catalogue gives each hash of its file entries: what a record of that
// hash is unpacked up to.
QHash<QString, qint64> catalogueSizes(const Catalogue& catalogue);

// Called for each payload record with the decompressed body; return false to stop delivering
// records (the catalogue is still read).
using ArchiveRecordHandler = std::function<bool(const QString& hash, qint32 componentIndex,
                                                qint32 entryIndex, const QByteArray& body)>;

// What becomes of the records of an archive whose catalogue cannot be read (outcome D), where
// no catalogue size bounds them.
enum class UncataloguedRecords {
    UnpackUpToCap, // delivered, each unpacked up to maxCatalogueBodySize
    Skip           // none delivered: without a catalogue nothing can be installed from them
};

// The catalogue at the end of the file is located and read first: each record is then unpacked
// only up to the size the catalogue gives its hash (a larger one arrives as empty bytes, like a
// damaged one), and a record whose hash the catalogue does not name is skipped.
// The file must be a regular file (a FIFO or a device is refused as not openable).
ArchiveReadResult readOfflineArchive(const QString& path, const ArchiveRecordHandler& handler,
                                     UncataloguedRecords uncatalogued = UncataloguedRecords::UnpackUpToCap);
// Reads an archive already open for reading, from its first byte.
ArchiveReadResult readOfflineArchive(QFile& file, const ArchiveRecordHandler& handler,
                                     UncataloguedRecords uncatalogued = UncataloguedRecords::UnpackUpToCap);
