#include "app/main/quitonsignal.h"
#include "app/mainwindow.h"
#include "core/executablefolder.h"
#include "transfer/serversettings.h"

#include <QApplication>
#include <QDir>

int main(int argc, char* argv[])
{
    // Plugins come from the updater's own folder only, never from another Qt on the machine.
    const QString folder = QDir::toNativeSeparators(executableFolder());
    qputenv("QT_QPA_PLATFORM_PLUGIN_PATH", folder.toLocal8Bit());
    QCoreApplication::setLibraryPaths(QStringList{folder});

    QApplication application(argc, argv);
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
