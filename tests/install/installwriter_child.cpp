// Runs one installation from an offline archive into the installation above the given updater
// folder, as "Update starten" would after its confirmations. The killing test starts it and ends
// it with SIGKILL at random moments of the writing. KV_CHILD_VERIFIED_RELEASE makes it a run of a
// signed release of that number.
#include "app/mainwindow.h"
#include "install/installwriter.h"
#include "installfixture.h"
#include "modalscript.h"
#include "windowfixture.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: installwriter_child <offline archive> <updater folder>\n");
        return 2;
    }
    StartupContext context;
    context.arguments = QStringList{QStringLiteral("kv_updater_2"), QStringLiteral("--offline"), arguments.at(1)};
    context.executableFolder = arguments.at(2);
    context.serverHost = QStringLiteral("127.0.0.1:1");
    context.helpHost = QStringLiteral("help.example.test");
    MainWindow window(context);
    UpdaterState& state = window.updaterState();
    stageEverything(state);
    // A signed release, as a verified statement would have set it; the run then records it.
    state.verifiedRelease = qEnvironmentVariable("KV_CHILD_VERIFIED_RELEASE").toULongLong();
    ModalScript script;
    script.ok();
    std::fputs("writing\n", stdout);
    std::fflush(stdout);
    writeFromWindow(window, 3);
    return countNeeded(state.stagedFileMap) == 0 ? 0 : 1;
}
