// Runs one installation from an offline archive into the installation above the given updater
// folder, as "Update starten" would after its confirmations. The killing test starts it and ends
// it with SIGKILL at random moments of the writing. KV_CHILD_VERIFIED_RELEASE makes it a run of a
// signed release of that number; KV_CHILD_ALL_OR_NOTHING=1 one that is all or nothing. With
// KV_CHILD_MODE=undo it takes the last run back instead (exit 0, or 1 when that fails, 3 when
// there was nothing to take back); with KV_CHILD_MODE=start it only starts (the start-up, as the
// window runs it, settles what a killed run left) and ends.
#include "core/updatepolicy.h"
#include "install/installwriter.h"
#include "install/undostore.h"
#include "installfixture.h"
#include "updaterwithoutwindow.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: installwriter_child <offline archive> <updater folder>\n");
        return 2;
    }
    const QString mode = qEnvironmentVariable("KV_CHILD_MODE");
    UpdaterWithoutWindow updater;
    updater.start(QStringList{QStringLiteral("kv_updater_2"), QStringLiteral("--offline"), arguments.at(1)},
                  arguments.at(2), InstallationLayout::unreachableHost(), installationLockWaitSeconds * 1000,
                  readUpdatePolicy()); // KV_POLICY_FILE names the test's
    UpdaterState& state = updater.state;
    if (mode == QLatin1String("start"))
        return 0;
    if (mode == QLatin1String("undo")) {
        LogText log;
        const UndoResult result = undoLastRun(state.installationFolder(), log);
        for (const LogEntry& line : qAsConst(log))
            std::fprintf(stderr, "%s\n", qPrintable(line.text()));
        return result == UndoResult::Undone ? 0 : result == UndoResult::NothingToUndo ? 3 : 1;
    }
    state.allOrNothing = qEnvironmentVariable("KV_CHILD_ALL_OR_NOTHING") == QLatin1String("1");
    stageEverything(state);
    // A signed release, as a verified statement would have set it; the run then records it.
    state.verifiedRelease = qEnvironmentVariable("KV_CHILD_VERIFIED_RELEASE").toULongLong();
    updater.ui.ok();
    std::fputs("writing\n", stdout);
    std::fflush(stdout);
    writeAsAfterConfirmations(updater, 3);
    return countNeeded(state.stagedFileMap) == 0 ? 0 : 1;
}
