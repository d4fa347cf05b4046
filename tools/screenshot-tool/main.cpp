// Renders the updater's window, as it comes up for the current environment and arguments, to a
// PNG: kv_screenshot OUT.png [updater options]. Used by tools/screenshot for the README.
#include "app/mainwindow.h"
#include "transfer/serversettings.h"

#include <QApplication>
#include <QPixmap>
#include <QTimer>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    installExtraCaCertificates();
    QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2) {
        qWarning("usage: kv_screenshot OUT.png [updater options]");
        return 2;
    }
    const QString output = arguments.takeAt(1);
    StartupContext context = StartupContext::fromProcess();
    context.arguments = arguments;
    if (!qEnvironmentVariableIsEmpty("KV_SCREENSHOT_UPDATER_FOLDER"))
        context.executableFolder = qEnvironmentVariable("KV_SCREENSHOT_UPDATER_FOLDER");
    MainWindow window(context);
    window.show();
    int result = 1;
    QTimer::singleShot(300, &window, [&] {
        result = window.grab().save(output) ? 0 : 1;
        QCoreApplication::quit();
    });
    application.exec();
    return result;
}
