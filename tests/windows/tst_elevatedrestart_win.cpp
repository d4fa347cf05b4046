/*
 * Runs one executable in two roles: as the test, and as the copy that restartElevated() starts,
 * which reports the arguments it was given. main() chooses the role. The path of the report
 * travels in an environment variable the copy has to inherit; the test then polls for that file
 * and compares its lines with the expected list.
 */
#include "install/elevatedrestart.h"
#include "scriptedui.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <windows.h>
#include <shellapi.h>

// The elevated restart through ShellExecuteW "runas": the new kv_updater_2.exe beside the running
// one receives the edition, mode 3 and the offline archive as a list, the archive path in one
// piece whatever spaces, quotes and dashes it holds.
class TestElevatedRestartWin : public QObject
{
    Q_OBJECT
private slots:
    void newProcessGetsTheArgumentsAsAList();
};

namespace {

// The started copy: writes the arguments it received, one a line, to KV_REPORT_ARGUMENTS.
int reportArguments(const QString& report)
{
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    QByteArray lines;
    for (int i = 1; i < count; ++i)
        lines += QString::fromWCharArray(arguments[i]).toUtf8() + '\n';
    LocalFree(arguments);
    // The test takes the existence of the report as the sign that it is complete, so it gets its
    // final name only after all lines are written and the file is closed.
    QFile file(report + ".part");
    if (!file.open(QIODevice::WriteOnly) || file.write(lines) != lines.size())
        return 1;
    file.close();
    return QFile::rename(report + ".part", report) ? 0 : 1;
}

} // namespace

void TestElevatedRestartWin::newProcessGetsTheArgumentsAsAList()
{
    QTemporaryDir dir;
    const QString folder = dir.path() + "/Kontovia Updater/";
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), folder + "kv_updater_2.exe"));
    const QString report = dir.path() + "/arguments.txt";
    qputenv("KV_REPORT_ARGUMENTS", QDir::toNativeSeparators(report).toLocal8Bit());

    UpdaterState state;
    state.executableFolder = folder;
    state.mode = 3;
    // Split at its spaces or quotes, this path would yield a second --mode with the value 1.
    // Windows allows no quotes in file names, so it cannot name a real file.
    state.offlineArchivePath = QStringLiteral("C:/Kontovia Updates/offline \"2027\" -- --mode 1.dat");
    ScriptedUi ui;
    ui.yes();
    bool quitRequested = false;
    setQuitRequest([&] { quitRequested = true; });
    QVERIFY(restartElevated(state, ui, 5));
    // The callback refers to a local variable and must not outlive it.
    setQuitRequest({});
    QCOMPARE(ui.ids(), QList<MessageId>{MessageId::RestartElevated});
    QVERIFY(quitRequested);

    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(report) && waited.elapsed() < 60000)
        QTest::qWait(100);
    QFile file(report);
    QVERIFY2(file.open(QIODevice::ReadOnly), "the new process did not report its arguments");
    const QStringList received = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(received, (QStringList{"--product", "5", "--mode", "3", "--offline", state.offlineArchivePath}));
}

int main(int argc, char* argv[])
{
    const QString report = qEnvironmentVariable("KV_REPORT_ARGUMENTS");
    // Decided before QTest::qExec(), which would read these arguments as its own options.
    if (!report.isEmpty() && argc > 1 && qstrcmp(argv[1], "--product") == 0)
        return reportArguments(report);
    QCoreApplication application(argc, argv);
    TestElevatedRestartWin test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_elevatedrestart_win.moc"
