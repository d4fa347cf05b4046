#include "install/timespec_posix.h"
#include "install/winhelpers.h"

#include <QDateTime>
#include <QFile>
#include <QFileDevice>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// strerror_r comes in a GNU form (returns the text) and a POSIX form (fills the buffer).
[[maybe_unused]] const char* errorMessage(const char* gnuResult, const char*) { return gnuResult; }
[[maybe_unused]] const char* errorMessage(int posixResult, const char* buffer) { return posixResult == 0 ? buffer : nullptr; }

bool isKnownError(int code)
{
#if defined(__GLIBC__)
    return strerrorname_np(code) != nullptr;
#else
    char buffer[256];
    return strerror_r(code, buffer, sizeof buffer) == 0;
#endif
}

QString launcherCommand()
{
    const QString fromEnvironment = qEnvironmentVariable("KV_ELEVATION_LAUNCHER");
    return fromEnvironment.isEmpty() ? QStringLiteral(KV_ELEVATION_LAUNCHER) : fromEnvironment;
}

} // namespace

QString lastErrorText(quint32 code)
{
    const int saved = errno;
    const quint32 value = code == 0 ? quint32(saved) : code;
    if (value > quint32(INT_MAX) || !isKnownError(int(value)))
        return QStringLiteral("Unknown Error %1").arg(value);
    char buffer[256] = {};
    const char* text = errorMessage(strerror_r(int(value), buffer, sizeof buffer), buffer);
    if (!text || !*text)
        return QStringLiteral("Unknown Error %1").arg(value);
    return QString::fromLocal8Bit(text).trimmed();
}

bool isProcessElevated()
{
    return geteuid() == 0;
}

bool setFileTimes(const QString& path, FileKind /*kind*/, const QDateTime& /*created*/,
                  const QDateTime& modified, const QDateTime& accessed, QFileDevice* openFile)
{
    // There is no settable creation time here; it is skipped.
    const timespec times[2] = {toTimespec(accessed), toTimespec(modified)};
    if (openFile) {
        // Content still buffered would be written after the times and move the modification time.
        if (!openFile->flush())
            return false;
        return futimens(openFile->handle(), times) == 0;
    }
    return utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

bool processHasWindow(quint32 pid)
{
    // Values beyond pid_t would turn into negative ids, which kill() takes as process groups.
    if (pid == 0 || pid > quint32(INT_MAX))
        return false;
    return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

void makeWritable(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat status;
    if (stat(name.constData(), &status) != 0)
        return;
    // Only add the write bit: installed programs keep their execute bits.
    chmod(name.constData(), (status.st_mode & 07777) | S_IWUSR);
}

bool startElevated(const QString& executable, const QStringList& arguments)
{
    QStringList command = QProcess::splitCommand(launcherCommand());
    const QString launcher = command.isEmpty()
        ? QString() : QStandardPaths::findExecutable(command.takeFirst());
    if (launcher.isEmpty()) {
        errno = ENOENT;
        return false;
    }
    // Each argument stays one value: nothing here is split again.
    command << executable << arguments;
    if (!QProcess::startDetached(launcher, command)) {
        // The launcher was found, so the system refused to run it.
        errno = ENOEXEC;
        return false;
    }
    return true;
}

timespec toTimespec(const QDateTime& dateTime)
{
    timespec time{};
    if (!dateTime.isValid()) {
        time.tv_nsec = UTIME_OMIT;
        return time;
    }
    const qint64 msecs = dateTime.toMSecsSinceEpoch();
    qint64 seconds = msecs / 1000;
    qint64 rest = msecs % 1000;
    if (rest < 0) {
        rest += 1000;
        --seconds;
    }
    time.tv_sec = time_t(seconds);
    time.tv_nsec = long(rest) * 1000000L;
    return time;
}
