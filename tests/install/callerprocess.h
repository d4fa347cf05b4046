#pragma once
#include <QProcess>

#include <signal.h>

// Stands in for the running accounting application. The process is started by a shell that
// waits for it, so it is reaped and gone as soon as it ends (a child of the test itself would
// stay visible as a zombie until the test's event loop reaps it). Asked to close, it ends about
// one second later, as an application that saves its work first.
class CallerProcess
{
public:
    CallerProcess() = default;
    CallerProcess(const CallerProcess&) = delete;
    CallerProcess& operator=(const CallerProcess&) = delete;
    ~CallerProcess()
    {
        // Once the shell has ended, the caller was reaped and its pid may already be another
        // process's (a program of a suite running beside this one).
        if (callerPid > 0 && shell.state() != QProcess::NotRunning)
            ::kill(pid_t(callerPid), SIGKILL);
        shell.kill();
        shell.waitForFinished();
    }

    bool start()
    {
        shell.start(QStringLiteral("sh"),
                    {QStringLiteral("-c"),
                     QStringLiteral("( trap 'sleep 1; exit 0' TERM; while :; do sleep 0.1; done ) & "
                                    "echo $!; wait")});
        if (!shell.waitForStarted() || !shell.waitForReadyRead())
            return false;
        callerPid = shell.readLine().trimmed().toUInt();
        return callerPid > 0 && isRunning();
    }

    quint32 pid() const { return callerPid; }
    QString pidText() const { return QString::number(callerPid); }
    bool isRunning() const { return callerPid > 0 && ::kill(pid_t(callerPid), 0) == 0; }
    void askToClose() const { ::kill(pid_t(callerPid), SIGTERM); }

    // Waits for the shell, which ends once the caller has ended.
    bool waitUntilEnded()
    {
        if (shell.state() != QProcess::NotRunning && !shell.waitForFinished(30000))
            return false;
        return !isRunning();
    }

private:
    QProcess shell;
    quint32 callerPid = 0;
};
