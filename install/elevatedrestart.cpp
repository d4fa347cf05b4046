#include "install/elevatedrestart.h"

#include "flow/updateui.h"
#include "core/pathutil.h"
#include "install/installtexts.h"
#include "install/winhelpers.h"

#include <QCoreApplication>
#include <QStringList>

namespace {

std::function<void()>& quitRequest()
{
    static std::function<void()> request;
    return request;
}

void requestQuit()
{
    if (quitRequest())
        quitRequest()();
    else
        QCoreApplication::quit();
}

// A list, never one text: a quote or "--" in the archive path must stay part of that path.
QStringList restartArguments(const UpdaterState& state, int edition)
{
    QStringList arguments{QStringLiteral("--product"), QString::number(edition)};
    // Mode 3 runs one folder deeper; without it the new process would take the updater's own
    // folder for the installation. Mode 1 is not passed on: it would build instead of install.
    if (state.mode == 3)
        arguments << QStringLiteral("--mode") << QString::number(state.mode);
    if (!state.offlineArchivePath.isEmpty())
        arguments << QStringLiteral("--offline") << state.offlineArchivePath;
    return arguments;
}

} // namespace

void setQuitRequest(std::function<void()> request)
{
    quitRequest() = std::move(request);
}

bool restartElevated(UpdaterState& state, UpdateUi& ui, int edition)
{
    if (!askYes(ui, MessageId::RestartElevated, InstallTexts::tr("Bestätigung:"),
                InstallTexts::tr("Es sind Fehler aufgetreten.\r\nSofern diese auf fehlenden Benutzerrechten basieren, kann das "
                   "Programm erneut mit höheren Benutzerrechten gestartet werden.\r\n\r\nWollen Sie dies tun?")))
        return false;

    const QString executable = normalizedPath(state.executableFolder) + updaterExecutableName();
    if (startElevated(executable, restartArguments(state, edition))) {
        requestQuit();
        return true;
    }
    // Taken at once: the box itself may change the last error.
    const QString reason = lastErrorText();
    inform(ui, MessageId::RestartFailed, InstallTexts::tr("Fehler:"), reason + QLatin1String("\r\n") + executable);
    return true;
}
