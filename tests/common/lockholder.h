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
    // Another user (POSIX, the suite running as root) tries with a descriptor for reading only:
    // the child's first line, "locked" when that user now holds the lock.
    QString startReaderAs(const QString& path, uint uid)
    {
        process.start(QStringLiteral(KV_LOCKHOLDER), {QStringLiteral("--read-only-as"), QString::number(uid), path});
        if (!process.waitForStarted() || !process.waitForReadyRead(30000))
            return QString::fromLocal8Bit(process.readAllStandardError());
        return QString::fromLocal8Bit(process.readLine().trimmed());
    }
    qint64 pid() const { return process.processId(); }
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
