/*
 * Brings a catalogue into UpdaterState by one of two routes, server or offline archive, and
 * reports failures as log lines or message boxes. The server route fetches a pointer file whose
 * content is the name of the catalogue file, fetches that file and decodes the two together. The
 * archive route appends record bodies to the staging file while the archive is being read, indexes
 * them by hash, and then takes over the archive's year and catalogue. Both routes write catalogue
 * and catalogueYear in the same state, so a later load replaces an earlier one.
 */
#include "catalogueloading.h"

#include "catalogue.h"
#include "logline.h"
#include "offlinearchive.h"
#include "serverfetch.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QMessageBox>
#include <QTemporaryFile>

namespace {
// A free function has no translation context of its own; naming MainWindow makes the lookup use
// that class's translations.
QString tr(const char* text)
{
    return QCoreApplication::translate("MainWindow", text);
}

// One attempt for one year; false with its error line in logText.
bool loadCatalogueOfYear(UpdaterState& state, QString& logText)
{
    const QString label = tr("Fehler beim Laden der Infodatei:");
    const ServerFile pointer = fetchServerFile(state, tr("Lade Infodatei..."), cataloguePointerFileName(),
                                               cataloguePointerSize);
    if (!pointer.ok) {
        appendLogLine(logText, true, label, pointer.url, pointer.errorText);
        return false;
    }
    const QString bodyName = QString::fromUtf8(pointer.body);
    const ServerFile body = fetchServerFile(state, tr("Lade Infodatei..."), bodyName, maxCatalogueBodySize);
    if (!body.ok) {
        appendLogLine(logText, true, label, body.url, body.errorText);
        return false;
    }
    QString expectedHash;
    if (!decodeServerCatalogue(pointer.body, body.body, &state.catalogue, &expectedHash)) {
        appendLogLine(logText, true, label, expectedHash, body.errorText);
        return false;
    }
    return true;
}

void information(UpdaterState& state, const QString& title, const QString& text)
{
    QMessageBox::information(state.window, title, text);
}
}

bool loadServerCatalogue(UpdaterState& state, QString& logText)
{
    const int thisYear = QDate::currentDate().year();
    bool missing = true;
    for (int year : {thisYear + 1, thisYear}) {
        // The attempt gets no year argument, so the state must carry the year before the call. In
        // 2030 this tries 2031 and then 2030; when both fail, 2030 stays set.
        state.catalogueYear = year;
        logText.clear(); // only the last attempt's lines remain
        missing = !loadCatalogueOfYear(state, logText);
        if (!missing)
            break;
    }
    return missing;
}

void loadOfflineArchive(UpdaterState& state, StartupValues& values)
{
    const ArchiveReadResult result = readOfflineArchive(state.offlineArchivePath,
        [&state, &values](const QString& hash, qint32 componentIndex, qint32 entryIndex, const QByteArray& body) {
            qint64 offset = 0;
            QString errorText;
            if (!appendBody(state.stagingFile, body, &offset, &errorText)) {
                // The catalogue is still read; the search then misses these files, so the log
                // names the real cause (usually a full temporary disk).
                const QString staging = state.stagingFile ? state.stagingFile->fileName() : QDir::tempPath();
                appendLogLine(values.logText, true, tr("Fehler beim Schreiben der temporären Datei:"),
                              QDir::toNativeSeparators(staging), errorText);
                values.stagingFailed = true;
                return false;
            }
            // The map holds only the position: a 500-byte body appended at offset 1200 is recorded
            // as 1200 and 500, while its bytes stay in the staging file.
            addRecord(state.stagedFileMap, hash, StagedFile{offset, body.size(), componentIndex, entryIndex, false});
            return true;
        },
        UncataloguedRecords::Skip);
    // The two failure outcomes return before the year and catalogue are taken over, so those and
    // catalogueMissing keep their earlier values.
    switch (result.outcome) {
    case ArchiveReadResult::OpenFailed:
        information(state, tr("Fehler beim Lesen der Datei:"), result.errorText);
        return;
    case ArchiveReadResult::WrongSignature:
        information(state, tr("Fehler beim Lesen der Datei:"), tr("Falsche Datei."));
        return;
    case ArchiveReadResult::Read:
        break;
    }
    state.catalogueYear = result.catalogueYear;
    // A stream error is reported but does not end the load; whether the catalogue is usable is
    // decided separately by isNull below.
    if (result.streamError)
        information(state, tr("Fehler beim Laden der Datei:"), tr("Dateifehler."));
    state.catalogue = result.catalogue;
    values.catalogueMissing = state.catalogue.isNull();
    if (values.catalogueMissing)
        information(state, tr("Fehler beim Laden der Datei:"), tr("Fehler beim Laden des JSON-Dokuments."));
    else
        state.offlineLoaded = true;
}
