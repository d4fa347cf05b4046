#include "app/main/quitonsignal.h"
#include "app/mainwindow.h"
#include "core/commandline.h"
#include "core/corelogging.h"
#include "core/executablefolder.h"
#include "transfer/serversettings.h"

#include <QApplication>
#include <QDir>

#include <openssl/crypto.h>

int main(int argc, char* argv[])
{
    // OpenSSL frees its global state from an exit handler, which can run while a thread that used it
    // (Qt's network thread, a hashing thread) still runs its own clean-up. The process's memory goes
    // with it anyway.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // Plugins come from the updater's own folder only, never from another Qt on the machine.
    const QString folder = QDir::toNativeSeparators(executableFolder());
    qputenv("QT_QPA_PLATFORM_PLUGIN_PATH", folder.toLocal8Bit());
    QCoreApplication::setLibraryPaths(QStringList{folder});

    QApplication application(argc, argv);
    // Before the window, whose start-up already reports.
    if (parseCommandLine(QCoreApplication::arguments()).debug)
        enableDebugOutput();
    installExtraCaCertificates();
    quitOnTerminationSignals();
    int result = 0;
    {
        MainWindow window;
        if (window.endsProcess())
            return window.exitStatus();
        if (terminationRequested())
            return 0;
        window.show();
        result = application.exec();
    }
    return result;
}
