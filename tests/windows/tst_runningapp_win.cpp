/*
 * The executable plays both sides of the test. Started with one of three mode arguments it becomes
 * the child process; otherwise it runs the test, which starts its own executable once per data
 * row. The child prints "ready" only once its window state is settled, so the parent reads that
 * line before it asks processHasWindow about the child's process id.
 */
#include "install/winhelpers.h"

#include <QCoreApplication>
#include <QProcess>
#include <QtTest>

#include <cstdio>
#include <windows.h>

// The running-application check asks whether the caller's process still has a window. Here a
// second process opens a real top-level window, as Kontovia does.
class TestRunningAppWin : public QObject
{
    Q_OBJECT
private slots:
    void windowOfAnotherProcessIsSeen_data();
    void windowOfAnotherProcessIsSeen();
};

namespace {

// The child: opens a top-level window (shown or hidden) or none, says so and waits until ended.
int runWindow(bool shown, bool none)
{
    if (none) {
        std::fprintf(stdout, "ready\n");
        // Output to a pipe is buffered; unflushed, the line would stay in the child and the parent
        // would time out.
        std::fflush(stdout);
        Sleep(INFINITE);
    }
    const HWND window = CreateWindowExW(0, L"STATIC", L"Kontovia", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                        nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    // Ending without "ready" makes the parent's waitForReadyRead fail, so no row is judged without
    // its window.
    if (!window)
        return 1;
    if (shown)
        ShowWindow(window, SW_SHOWNORMAL);
    std::fprintf(stdout, "ready\n");
    std::fflush(stdout);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
        DispatchMessageW(&message);
    return 0;
}

} // namespace

void TestRunningAppWin::windowOfAnotherProcessIsSeen_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("window");
    QTest::newRow("shown window") << "--shown-window" << true;
    // A window that was created but never shown must count as well.
    QTest::newRow("hidden window") << "--hidden-window" << true;
    QTest::newRow("running without a window") << "--no-window" << false;
}

void TestRunningAppWin::windowOfAnotherProcessIsSeen()
{
    QFETCH(QString, mode);
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {mode});
    QVERIFY2(child.waitForStarted(60000), qPrintable(child.errorString()));
    QVERIFY(child.waitForReadyRead(60000));
    QCOMPARE(child.readLine().trimmed(), QByteArray("ready"));
    // Taken while the child runs, since QProcess reports 0 after it has ended and the last check
    // still needs the number.
    const quint32 pid = quint32(child.processId());
    QFETCH(bool, window);
    QCOMPARE(processHasWindow(pid), window);
    QVERIFY(!processHasWindow(0));
    child.kill();
    QVERIFY(child.waitForFinished(60000));
    QVERIFY(!processHasWindow(pid));
}

int main(int argc, char* argv[])
{
    // The modes are handled before qExec, which would reject them as unknown options.
    if (argc == 2 && qstrcmp(argv[1], "--shown-window") == 0)
        return runWindow(true, false);
    if (argc == 2 && qstrcmp(argv[1], "--hidden-window") == 0)
        return runWindow(false, false);
    if (argc == 2 && qstrcmp(argv[1], "--no-window") == 0)
        return runWindow(false, true);
    QCoreApplication application(argc, argv);
    TestRunningAppWin test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_runningapp_win.moc"
