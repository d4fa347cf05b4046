#include "flow/catalogueloading.h"

#include "flow/releaseverification.h"
#include "flow/searchtexts.h"
#include "flow/serverfetch.h"
#include "flow/updateui.h"
#include "core/logline.h"
#include "core/regularfile.h"
#include "packages/catalogue.h"
#include "packages/offlinearchive.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <memory>

namespace {

// Unverified: the release statement did not come; a failure whose line is kept as a refusal's is.
enum class Attempt { Loaded, Failed, Unverified, Refused };

// One attempt for one year; its error line in logText unless it loaded.
Attempt loadCatalogueOfYear(UpdaterState& state, UpdateUi& ui, LogText& logText)
{
    const QString label = SearchTexts::tr("Fehler beim Laden der Infodatei:");
    const ServerFile pointer = fetchServerFile(state, ui, SearchTexts::tr("Lade Infodatei..."),
                                               cataloguePointerFileName(), cataloguePointerSize);
    if (!pointer.ok) {
        appendLogLine(logText, LogLine::Error, label, pointer.url, pointer.errorText);
        return Attempt::Failed;
    }
    switch (checkServerStatement(state, ui, pointer.body, logText)) {
    case ServerStatement::Accepted:
        break;
    case ServerStatement::Refused:
        return Attempt::Refused;
    case ServerStatement::NotFetched:
        return Attempt::Unverified;
    }
    const QString bodyName = QString::fromUtf8(pointer.body);
    const ServerFile body = fetchServerFile(state, ui, SearchTexts::tr("Lade Infodatei..."), bodyName,
                                            maxCatalogueBodySize);
    if (!body.ok) {
        appendLogLine(logText, LogLine::Error, label, body.url, body.errorText);
        return Attempt::Failed;
    }
    QString expectedHash;
    QJsonDocument document;
    if (!decodeServerCatalogue(pointer.body, body.body, &document, &expectedHash)) {
        appendLogLine(logText, LogLine::Error, label, expectedHash, body.errorText);
        return Attempt::Failed;
    }
    // A body with the right hash that does not parse leaves a catalogue without components.
    state.catalogue = Catalogue::fromDocument(document);
    return Attempt::Loaded;
}

void information(UpdateUi& ui, const QString& title, const QString& text)
{
    inform(ui, MessageId::OfflineArchive, title, text);
}
}

bool loadServerCatalogue(UpdaterState& state, UpdateUi& ui, LogText& logText)
{
    const int thisYear = QDate::currentDate().year();
    LogText everyAttempt;
    bool keepEvery = false;
    for (int year : {thisYear + 1, thisYear}) {
        state.catalogueYear = year;
        logText.clear(); // only the last attempt's lines remain
        const Attempt attempt = loadCatalogueOfYear(state, ui, logText);
        if (attempt == Attempt::Loaded)
            return false;
        keepEvery = keepEvery || attempt == Attempt::Refused || attempt == Attempt::Unverified;
        everyAttempt += logText;
    }
    // A release that a server served and the updater refused, or could not check, must not hide
    // behind the other year's missing folder: then every attempt's lines remain.
    if (keepEvery)
        logText = everyAttempt;
    return true;
}

OfflineArchiveLoad loadOfflineArchive(UpdaterState& state, UpdateUi& ui, bool& catalogueMissing, LogText& logText)
{
    // One open for the check and the read: a file put in its place meanwhile changes nothing.
    const OfflineArchiveLoad damagedArchive{true, true};
    QFile archive;
    QString openError;
    if (openRegularFile(archive, state.offlineArchivePath, &openError) != RegularFileStatus::Opened) {
        information(ui, SearchTexts::tr("Fehler beim Lesen der Datei:"), openError);
        return damagedArchive;
    }
    std::unique_ptr<QFile> verifiedCopy;
    if (!checkArchiveStatement(state, ui, archive, &verifiedCopy))
        return damagedArchive;
    bool allStaged = true;
    const ArchiveReadResult result = readOfflineArchive(verifiedCopy ? *verifiedCopy : archive,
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
            addRecord(state.stagedFileMap, hash, StagedFile{offset, body.size(), componentIndex, entryIndex, false});
            return true;
        },
        UncataloguedRecords::Skip);
    switch (result.outcome) {
    case ArchiveReadResult::OpenFailed:
        information(ui, SearchTexts::tr("Fehler beim Lesen der Datei:"), result.errorText);
        return OfflineArchiveLoad{allStaged, true};
    case ArchiveReadResult::WrongSignature:
        information(ui, SearchTexts::tr("Fehler beim Lesen der Datei:"), SearchTexts::tr("Falsche Datei."));
        return OfflineArchiveLoad{allStaged, true};
    case ArchiveReadResult::Read:
        break;
    }
    state.catalogueYear = result.catalogueYear;
    OfflineArchiveLoad load{allStaged, result.streamError};
    if (result.streamError)
        information(ui, SearchTexts::tr("Fehler beim Laden der Datei:"), SearchTexts::tr("Dateifehler."));
    QString decodeError;
    state.catalogue = Catalogue::fromDocument(result.catalogue, &decodeError);
    catalogueMissing = !state.catalogue.isLoaded();
    load.damaged = load.damaged || catalogueMissing;
    if (catalogueMissing)
        information(ui, SearchTexts::tr("Fehler beim Laden der Datei:"), decodeError);
    else
        state.offlineLoaded = true;
    return load;
}
