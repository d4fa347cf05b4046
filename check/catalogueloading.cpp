/*
 * Fills the updater state's catalogue from one of two sources. The server route fetches a pointer
 * file, has its signed statement checked, then fetches the body the pointer names and decodes both
 * together, trying up to two year folders. The archive route checks the archive's statement first,
 * then reads its records into the staging file and finally takes over the archive's year and
 * catalogue. The server route reports through log lines; the archive route shows message boxes for
 * its read outcomes and logs records that could not be staged.
 */
#include "check/catalogueloading.h"

#include "check/releaseverification.h"
#include "check/searchtexts.h"
#include "check/serverfetch.h"
#include "check/updateui.h"
#include "core/logline.h"
#include "packages/catalogue.h"
#include "packages/offlinearchive.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>

namespace {

// One attempt for one year; false with its error line in logText.
bool loadCatalogueOfYear(UpdaterState& state, UpdateUi& ui, QString& logText)
{
    const QString label = SearchTexts::tr("Fehler beim Laden der Infodatei:");
    const ServerFile pointer = fetchServerFile(state, ui, SearchTexts::tr("Lade Infodatei..."),
                                               cataloguePointerFileName(), cataloguePointerSize);
    if (!pointer.ok) {
        appendLogLine(logText, LogLine::Error, label, pointer.url, pointer.errorText);
        return false;
    }
    // Checked before the pointer's text is used as a file name, so a refused pointer leads to no
    // second download. The check adds its own log line when it refuses.
    if (!checkServerStatement(state, ui, pointer.body, logText))
        return false;
    const QString bodyName = QString::fromUtf8(pointer.body);
    const ServerFile body = fetchServerFile(state, ui, SearchTexts::tr("Lade Infodatei..."), bodyName,
                                            maxCatalogueBodySize);
    if (!body.ok) {
        appendLogLine(logText, LogLine::Error, label, body.url, body.errorText);
        return false;
    }
    QString expectedHash;
    if (!decodeServerCatalogue(pointer.body, body.body, &state.catalogue, &expectedHash)) {
        appendLogLine(logText, LogLine::Error, label, expectedHash, body.errorText);
        return false;
    }
    return true;
}

void information(UpdateUi& ui, const QString& title, const QString& text)
{
    inform(ui, QStringLiteral("offlineArchive"), title, text);
}
}

bool loadServerCatalogue(UpdaterState& state, UpdateUi& ui, QString& logText)
{
    const int thisYear = QDate::currentDate().year();
    bool missing = true;
    for (int year : {thisYear + 1, thisYear}) {
        // Must be set before the attempt, because both the fetch and the statement check take the
        // year from the state. In 2024 the tries are 2025, then 2024; if both fail, 2024 is left
        // in the state.
        state.catalogueYear = year;
        logText.clear(); // only the last attempt's lines remain
        missing = !loadCatalogueOfYear(state, ui, logText);
        if (!missing)
            break;
    }
    return missing;
}

bool loadOfflineArchive(UpdaterState& state, UpdateUi& ui, bool& catalogueMissing, QString& logText)
{
    // Comes before the archive is read, so nothing from a refused archive is staged. The result
    // speaks only of staging: no record was tried here, hence true, and catalogueMissing keeps the
    // caller's value.
    if (!checkArchiveStatement(state, ui))
        return true;
    bool allStaged = true;
    const ArchiveReadResult result = readOfflineArchive(state.offlineArchivePath,
        [&state, &logText, &allStaged](const QString& hash, qint32 componentIndex, qint32 entryIndex,
                                       const QByteArray& body) {
            qint64 offset = 0;
            QString errorText;
            if (!appendBody(state.stagingFile, body, &offset, &errorText)) {
                // The catalogue is still read; the search then misses these files, so the log
                // names the real cause (usually a full temporary disk). The staging file has no
                // name of its own: the folder it lives in is what the user can act on.
                appendLogLine(logText, LogLine::Error, SearchTexts::tr("Fehler beim Schreiben der temporären Datei:"),
                              QDir::toNativeSeparators(QDir::tempPath()), errorText);
                allStaged = false;
                return false;
            }
            // Staged under its hash with needed still false: having the body on disk does not yet
            // mean that the installation has to be updated with it.
            addRecord(state.stagedFileMap, hash, StagedFile{offset, body.size(), componentIndex, entryIndex, false});
            return true;
        },
        UncataloguedRecords::Skip);
    switch (result.outcome) {
    // This outcome and the wrong signature leave before the state's year and catalogue are
    // touched, so whatever was loaded earlier stays in place.
    case ArchiveReadResult::OpenFailed:
        information(ui, SearchTexts::tr("Fehler beim Lesen der Datei:"), result.errorText);
        return allStaged;
    case ArchiveReadResult::WrongSignature:
        information(ui, SearchTexts::tr("Fehler beim Lesen der Datei:"), SearchTexts::tr("Falsche Datei."));
        return allStaged;
    case ArchiveReadResult::Read:
        break;
    }
    state.catalogueYear = result.catalogueYear;
    // A stream error does not end the load: the box is shown, and the catalogue that was read is
    // still taken over and tested below.
    if (result.streamError)
        information(ui, SearchTexts::tr("Fehler beim Laden der Datei:"), SearchTexts::tr("Dateifehler."));
    state.catalogue = result.catalogue;
    catalogueMissing = state.catalogue.isNull();
    if (catalogueMissing)
        information(ui, SearchTexts::tr("Fehler beim Laden der Datei:"), SearchTexts::tr("Fehler beim Laden des JSON-Dokuments."));
    else
        state.offlineLoaded = true;
    return allStaged;
}
