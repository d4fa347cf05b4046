/*
 * Decides whether this machine loads the year's ordinary pointer or the one of a release still
 * being rolled out, and later confirms that the release loaded is the one the rollout announced.
 * checkRollout has to run first: it resets state.rollout, fills it from the verified statement and
 * returns the names to load. rolloutMatchesRelease then reads that same state.rollout together
 * with state.verifiedRelease, so it belongs after the check of the release's own statement.
 * Without configured keys or a rollout file the ordinary names come back, while a file that fails
 * verification gives a refusal and no names.
 */
#include "flow/rolloutcheck.h"

#include "flow/policyrules.h"
#include "flow/releaserecord.h"
#include "flow/releaseverification.h"
#include "flow/rolloutrecord.h"
#include "flow/searchtexts.h"
#include "flow/serverfetch.h"
#include "core/machineidentity.h"
#include "packages/catalogue.h"
#include "packages/rolloutstatement.h"

#include <QDateTime>

namespace {

QString label()
{
    return SearchTexts::tr("Fehler beim Prüfen der Verteilung:");
}

// heldLine stays empty here; checkRollout fills it in when a pin is the cause of the ordinary
// names.
RolloutFiles stableFiles()
{
    return RolloutFiles{false, cataloguePointerFileName(), cataloguePointerStatementName(), QString()};
}

RolloutFiles nextFiles()
{
    return RolloutFiles{false, nextPointerFileName(), nextStatementFileName(), QString()};
}

// Where the machine stands, by the order that keeps a machine that is in from ever going out: a
// halt stops every machine that lacks the release, its place decides next, then an early opt-in,
// then whether it has the release already (a share lowered after it installed).
RolloutSeen::Machine placeMachine(const RolloutSeen& rollout, bool installed, EarlyRollout early)
{
    using Machine = RolloutSeen::Machine;
    if (rollout.share == 0)
        return installed ? Machine::Installed : Machine::Halted;
    // The strict comparison lets in exactly as many places as the share counts: with a share of
    // 2500, place 2499 is in and 2500 is out, and 10000 takes in every place from 0 to 9999. The
    // place -1 needs its own test, since it would lie below any share.
    if (rollout.place >= 0 && rollout.place < rollout.share)
        return Machine::InShare;
    if (early == EarlyRollout::Asked)
        return Machine::Early;
    // A machine that already has the release must come out as Installed, not Later: taken() then
    // holds and it goes on loading the rollout's pointer instead of the one for the release
    // before.
    return installed ? Machine::Installed : Machine::Later;
}

QString standingLine(const RolloutSeen& rollout)
{
    const QString share = rolloutShareText(rollout.share);
    switch (rollout.machine) {
    case RolloutSeen::Machine::InShare:
        return SearchTexts::tr("Das Release %1 wird schrittweise verteilt (%2); dieser Rechner gehört dazu.")
            .arg(rollout.release).arg(share);
    case RolloutSeen::Machine::Early:
        return SearchTexts::tr("Das Release %1 wird schrittweise verteilt (%2); dieser Rechner erhält es vorzeitig (--early).")
            .arg(rollout.release).arg(share);
    case RolloutSeen::Machine::Installed:
        // Two ways lead to Installed in placeMachine, a halt and a share that no longer covers the
        // machine; only the share tells them apart here.
        if (rollout.share == 0)
            return SearchTexts::tr("Das Release %1 ist angehalten; dieser Rechner hat es bereits und behält es.")
                .arg(rollout.release);
        return SearchTexts::tr("Das Release %1 wird schrittweise verteilt (%2); dieser Rechner hat es bereits und behält es.")
            .arg(rollout.release).arg(share);
    case RolloutSeen::Machine::Halted:
        return SearchTexts::tr("Das Release %1 ist angehalten; dieser Rechner bleibt beim bisherigen Release.")
            .arg(rollout.release);
    case RolloutSeen::Machine::Later:
        // Without an identity the place is -1 and fails the range test at any share, even 10000,
        // so such a machine gets the release only through the ordinary pointer or by asking for it
        // early.
        if (rollout.place < 0)
            return SearchTexts::tr("Das Release %1 wird schrittweise verteilt (%2); dieser Rechner hat keine Kennung "
                                   "und erhält es erst, wenn es an alle verteilt wird.")
                .arg(rollout.release).arg(share);
        return SearchTexts::tr("Das Release %1 wird schrittweise verteilt (%2); dieser Rechner erhält es später.")
            .arg(rollout.release).arg(share);
    // Has no sentence of its own: checkRollout logs the policy's line for a pinned machine and
    // returns before it asks for this one.
    case RolloutSeen::Machine::Pinned:
        break;
    }
    return QString();
}

} // namespace

RolloutFiles checkRollout(UpdaterState& state, UpdateUi& ui, LogText& logText, QMap<quint64, quint64>& sequences)
{
    // Cleared before anything can return, so that each early exit below leaves present false and
    // no placement from an earlier check remains.
    state.rollout = RolloutSeen();
    bool configured = false;
    const QList<QByteArray> keys = trustedReleaseKeys(state, ui, &configured);
    if (!configured)
        return stableFiles();
    // Any failure to fetch it counts as no rollout: what a server can do by leaving the file out,
    // an older updater sees anyway.
    const ServerFile file = fetchServerFile(state, ui, SearchTexts::tr("Lade Infodatei..."),
                                            rolloutStatementFileName(), rolloutStatementSize);
    if (!file.ok || file.body.isEmpty())
        return stableFiles();
    const QString folder = state.installationFolder();
    RolloutExpectation expected;
    expected.catalogueYear = state.catalogueYear;
    expected.now = QDateTime::currentSecsSinceEpoch();
    expected.sequencesSeen = readRolloutRecord(folder);
    RolloutCheck reason = RolloutCheck::Missing;
    RolloutStatement statement;
    if (!verifyRolloutStatement(file.body, keys, expected, &reason, &statement)) {
        appendLogLine(logText, LogLine::Error, label(), file.url, rolloutCheckText(reason));
        // The names stay empty, so the caller has to look at refused before using them. Unlike an
        // absent file, one that fails its check does not fall back to the ordinary pointer.
        return RolloutFiles{true, QString(), QString(), QString()};
    }
    // Done before the machine is placed, so that machines outside the share remember the sequence
    // too. The map never goes down: with 7 held for a release and 5 accepted now, 7 stays.
    sequences.insert(statement.releaseNumber, qMax(statement.sequence, sequences.value(statement.releaseNumber, 0)));

    RolloutSeen& rollout = state.rollout;
    rollout.present = true;
    rollout.release = statement.releaseNumber;
    rollout.share = statement.share;
    rollout.sequence = statement.sequence;
    rollout.contentHash = statement.contentHash;
    const MachineIdentity identity = machineIdentity();
    rollout.place = identity.bytes.isEmpty() ? -1 : rolloutPlace(identity.bytes, statement.releaseNumber);
    // A later release than the one rolled out counts as having it; without an installation folder
    // nothing counts as installed.
    const bool installed = !folder.isEmpty() && highestInstalledRelease(folder) >= statement.releaseNumber;
    rollout.machine = placeMachine(rollout, installed, state.earlyRollout);
    // Only these two would newly bring the release in. Installed has it already, and Later and
    // Halted load the ordinary pointer anyway.
    if (rollout.machine == RolloutSeen::Machine::InShare || rollout.machine == RolloutSeen::Machine::Early) {
        // The administrator's pin holds it back as it would the same release published to all.
        const QString held = pinnedReleaseRefusal(statement.releaseNumber, state.policy);
        if (!held.isEmpty()) {
            // Makes taken() false, so that rolloutMatchesRelease does not hold the ordinary
            // release against the rollout's number and hash.
            rollout.machine = RolloutSeen::Machine::Pinned;
            appendLogLine(logText, LogLine::Normal, held);
            RolloutFiles files = stableFiles();
            files.heldLine = held;
            return files;
        }
    }
    appendLogLine(logText, LogLine::Normal, standingLine(rollout));
    return rollout.taken() ? nextFiles() : stableFiles();
}

bool rolloutMatchesRelease(UpdaterState& state, const QByteArray& pointer, const QString& pointerUrl, LogText& logText)
{
    const RolloutSeen& rollout = state.rollout;
    if (!rollout.taken())
        return true;
    // Unsigned releases are not rolled out: rollout.present needs trusted keys, so verifiedRelease is set.
    if (state.verifiedRelease == rollout.release && cataloguePointerHash(pointer) == rollout.contentHash)
        return true;
    // Reached when either the number or the catalogue hash differs: the right release number with
    // another catalogue is refused as well.
    appendLogLine(logText, LogLine::Error, label(), pointerUrl,
                  SearchTexts::tr("Die Verteilung gehört zu einem anderen Release."));
    return false;
}
