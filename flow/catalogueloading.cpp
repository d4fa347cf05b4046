#include "flow/catalogueloading.h"

#include "flow/policyrules.h"
#include "flow/releaseverification.h"
#include "flow/rolloutcheck.h"
#include "flow/searchtexts.h"
#include "flow/serverfetch.h"
#include "flow/updateui.h"
#include "core/logline.h"
#include "core/regularfile.h"
#include "packages/catalogue.h"
#include "packages/offlinearchive.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <memory>

namespace {

// Unverified: the release statement did not come; a failure whose line is kept as a refusal's is.
// Held: the administrator's policy holds the release back.
enum class Attempt { Loaded, Failed, Unverified, Refused, Held };

// One attempt for one year; its error line in logText unless it loaded. What the policy held
// back and the rollout files accepted are added to verdict.
Attempt loadCatalogueOfYear(UpdaterState& state, UpdateUi& ui, LogText& logText, LoadingVerdict& verdict)
{
    const QString label = SearchTexts::tr("Fehler beim Laden der Infodatei:");
    const RolloutFiles files = checkRollout(state, ui, logText, verdict.rolloutSequences);
    if (!files.heldLine.isEmpty())
        verdict.policyLines.append(files.heldLine);
    if (files.refused)
        return Attempt::Refused;
    const ServerFile pointer = fetchServerFile(state, ui, SearchTexts::tr("Lade Infodatei..."),
                                               files.pointerName, cataloguePointerSize);
    if (!pointer.ok) {
        appendLogLine(logText, LogLine::Error, label, pointer.url, pointer.errorText);
        return Attempt::Failed;
    }
    qint64 signedAt = 0;
    switch (checkServerStatement(state, ui, pointer.body, logText, files.statementName, &signedAt)) {
    case ServerStatement::Accepted:
        break;
    case ServerStatement::Refused:
        return Attempt::Refused;
    case ServerStatement::NotFetched:
        return Attempt::Unverified;
    }
    if (!rolloutMatchesRelease(state, pointer.body, pointer.url, logText))
        return Attempt::Refused;
    QString held = pinnedReleaseRefusal(state.verifiedRelease, state.policy);
    if (held.isEmpty())
        held = deferredReleaseRefusal(state.verifiedRelease, signedAt, QDateTime::currentSecsSinceEpoch(),
                                      state.policy);
    if (!held.isEmpty()) {
        appendLogLine(logText, LogLine::Normal, held);
        verdict.policyLines.append(held);
        return Attempt::Held;
    }
    const QString bodyName = QString::fromUtf8(pointer.body);
    const ServerFile body = fetchServerFile(state, ui, SearchTexts::tr("Lade Infodatei..."), bodyName,
                                            maxCatalogueBodySize);
    if (!body.ok) {
        appendLogLine(logText, LogLine::Error, label, body.url, body.errorText);
        return Attempt::Failed;
    }
    QString expectedHash;
    Catalogue catalogue;
    if (!decodeServerCatalogue(pointer.body, body.body, &catalogue, &expectedHash)) {
        appendLogLine(logText, LogLine::Error, label, expectedHash, body.errorText);
        return Attempt::Failed;
    }
    // A body with the right hash that does not parse leaves a catalogue without components.
    state.catalogue = catalogue;
    return Attempt::Loaded;
}

void information(UpdateUi& ui, const QString& title, const QString& text)
{
    inform(ui, MessageId::OfflineArchive, title, text);
}
}

namespace {

// The years of one server. Of a loaded catalogue only its own lines remain, and those of a year
// the policy held; else the last attempt's, or every one's when a release was refused or held:
// a refusal must not hide behind the other year's missing folder.
Attempt loadCatalogueFromHost(UpdaterState& state, UpdateUi& ui, LogText& logText, LoadingVerdict& verdict)
{
    LogText heldLines;
    LogText refusals;
    LogText otherFailures;
    Attempt attempt = Attempt::Failed;
    for (int year : catalogueYearsToTry(QDate::currentDate().year(), state.policy)) {
        state.catalogueYear = year;
        logText.clear();
        attempt = loadCatalogueOfYear(state, ui, logText, verdict);
        verdict.statementRefused = verdict.statementRefused || attempt == Attempt::Refused;
        verdict.heldByPolicy = verdict.heldByPolicy || attempt == Attempt::Held;
        if (attempt == Attempt::Loaded) {
            logText = heldLines + logText;
            return attempt;
        }
        if (attempt == Attempt::Held)
            heldLines += logText;
        else if (attempt == Attempt::Refused || attempt == Attempt::Unverified)
            refusals += logText;
        else
            otherFailures += logText;
    }
    // Next year's folder is missing most of the year: what the policy held and what was refused
    // or could not be checked come first, where a script looks for the cause.
    if (!heldLines.isEmpty() || !refusals.isEmpty())
        logText = heldLines + refusals + otherFailures;
    return heldLines.isEmpty() ? attempt : Attempt::Held;
}

// The lines for the years the pinned catalogue year skips; each also in policyLines.
LogText skippedYears(const UpdaterState& state, QStringList& policyLines)
{
    const int thisYear = QDate::currentDate().year();
    const QList<int> tried = catalogueYearsToTry(thisYear, state.policy);
    LogText lines;
    for (int year : {thisYear + 1, thisYear}) {
        if (tried.contains(year))
            continue;
        const QString line = pinnedYearLine(year, state.policy);
        appendLogLine(lines, LogLine::Normal, line);
        policyLines.append(line);
    }
    return lines;
}

} // namespace

bool loadServerCatalogue(UpdaterState& state, UpdateUi& ui, LogText& logText, LoadingVerdict* verdict)
{
    const QStringList hosts = serverHostsToTry(state.serverHost, state.policy);
    LoadingVerdict unasked;
    LoadingVerdict& found = verdict ? *verdict : unasked;
    found = LoadingVerdict();
    const LogText skipped = skippedYears(state, found.policyLines);
    LogText everyHost;
    for (int i = 0; i < hosts.size(); ++i) {
        state.useServer(hosts.at(i));
        const Attempt attempt = loadCatalogueFromHost(state, ui, logText, found);
        // Held is the policy's answer, not the server's fault: another server holds the same release.
        if (attempt == Attempt::Loaded || attempt == Attempt::Held) {
            logText = skipped + everyHost + logText;
            return attempt != Attempt::Loaded;
        }
        everyHost += logText;
        if (i + 1 < hosts.size())
            appendLogLine(everyHost, LogLine::Normal,
                          SearchTexts::tr("Der Server liefert keine verwendbare Infodatei; es wird der nächste versucht:"),
                          hosts.at(i), hosts.at(i + 1));
    }
    logText = skipped + everyHost;
    return true;
}

OfflineArchiveLoad loadOfflineArchive(UpdaterState& state, UpdateUi& ui, const QString& path, bool& catalogueMissing,
                                      LogText& logText)
{
    // One open for the check and the read: a file put in its place meanwhile changes nothing.
    const OfflineArchiveLoad damagedArchive{true, true, false};
    QFile archive;
    QString openError;
    if (openRegularFile(archive, path, &openError) != RegularFileStatus::Opened) {
        information(ui, SearchTexts::tr("Fehler beim Lesen der Datei:"), openError);
        return damagedArchive;
    }
    std::unique_ptr<QFile> verifiedCopy;
    switch (checkArchiveStatement(state, ui, archive, path, &verifiedCopy)) {
    case ArchiveStatement::Accepted:
        break;
    case ArchiveStatement::Refused:
        return OfflineArchiveLoad{true, true, true};
    case ArchiveStatement::NotChecked:
        return damagedArchive;
    }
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
        return OfflineArchiveLoad{allStaged, true, false};
    case ArchiveReadResult::WrongSignature:
        information(ui, SearchTexts::tr("Fehler beim Lesen der Datei:"), SearchTexts::tr("Falsche Datei."));
        return OfflineArchiveLoad{allStaged, true, false};
    case ArchiveReadResult::Read:
        break;
    }
    state.catalogueYear = result.catalogueYear;
    OfflineArchiveLoad load{allStaged, result.streamError, false};
    if (result.streamError)
        information(ui, SearchTexts::tr("Fehler beim Laden der Datei:"), SearchTexts::tr("Dateifehler."));
    state.catalogue = result.catalogue;
    catalogueMissing = !state.catalogue.isLoaded();
    load.damaged = load.damaged || catalogueMissing;
    if (catalogueMissing)
        information(ui, SearchTexts::tr("Fehler beim Laden der Datei:"), result.catalogueError);
    else
        state.offlineLoaded = true;
    return load;
}
