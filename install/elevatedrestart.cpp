#include "elevatedrestart.h"

#include "pathutil.h"
#include "updateui.h"
#include "winhelpers.h"

#include <QCoreApplication>

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("ElevatedRestart", text);
}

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

} // namespace

void setQuitRequest(std::function<void()> request)
{
    quitRequest() = std::move(request);
}

bool restartElevated(UpdaterState& state, UpdateUi& ui, int edition)
{
    if (!askYes(ui, QStringLiteral("restartElevated"), tr("Bestätigung:"),
                tr("Es sind Fehler aufgetreten.\r\nSofern diese auf fehlenden Benutzerrechten basieren, kann das "
                   "Programm erneut mit höheren Benutzerrechten gestartet werden.\r\n\r\nWollen Sie dies tun?")))
        return false;

    const QString executable = normalizedPath(state.executableFolder) + updaterExecutableName();
    const QString offlinePart = state.offlineArchivePath.isEmpty()
        ? QString() : QStringLiteral("--offline \"%1\"").arg(state.offlineArchivePath);
    const QString parameters = QStringLiteral("--product %1 %2").arg(edition).arg(offlinePart);
    if (startElevated(executable, parameters)) {
        requestQuit();
        return true;
    }
    // Taken at once: the box itself may change the last error.
    const QString reason = lastErrorText();
    inform(ui, QStringLiteral("restartFailed"), tr("Fehler:"), reason + QLatin1String("\r\n") + executable);
    return true;
}
