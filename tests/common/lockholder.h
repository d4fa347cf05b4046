#pragma once
#include <QProcess>
#include <QString>

// kv_lockholder as a child process: another run that holds an installation's lock.
class LockHolder
{
public:
    ~LockHolder() { stop(); }

    // true once the child holds the lock of the file.
    bool start(const QString& path)
    {
        process.start(QStringLiteral(KV_LOCKHOLDER), {path});
        if (!process.waitForStarted() || !process.waitForReadyRead(30000))
            return false;
        return process.readLine().trimmed() == "locked";
    }
    // Killed: nothing of the child releases the lock, only the system.
    void kill()
    {
        process.kill();
        process.waitForFinished();
    }
    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.closeWriteChannel();
        if (!process.waitForFinished(10000))
            kill();
    }

private:
    QProcess process;
};
