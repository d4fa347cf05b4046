/*
 * Gives tests their files, sample program bodies and resource limits. noise, systemProgram and
 * rebuiltProgram produce bytes that stand for builds, while PeakMemory and FileSizeCap measure or
 * limit the running process itself. Where the platform does not offer what those two need, they
 * report it through available() and ok() instead of failing, so the caller has to ask first.
 */
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QFileInfo>
#include <QProcess>

#include <csignal>
#include <cstring>
#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString fixturePath(const QString& relative)
{
    return QStringLiteral(KV_SOURCE_DIR "/tests/fixtures/") + relative;
}

QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char& byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

// body is taken by value, so the caller's array stays as it was. The length stays the same as long
// as at + change.size() does not pass the end.
QByteArray withChange(QByteArray body, int at, const QByteArray& change)
{
    return body.replace(at, change.size(), change);
}

QByteArray systemProgram()
{
    QFile file(QFile::exists(QStringLiteral("/usr/bin/ls")) ? QStringLiteral("/usr/bin/ls")
                                                            : QCoreApplication::applicationFilePath());
    // The suite's own program (on Windows) grows with the project and its debug information: its
    // start, code first, is a native body of a size that stays the same.
    constexpr qint64 maxBytes = 2 << 20;
    return file.open(QIODevice::ReadOnly) ? file.read(maxBytes) : QByteArray();
}

QByteArray rebuiltProgram(const QByteArray& body)
{
    QByteArray result = body;
    const int insertAt = result.size() / 3;
    result.insert(insertAt, QByteArray(240, '\x90'));
    // With a body of 3000 bytes the block goes in at 1000, the first word changed is at 1240 and
    // the next at 1304. The bound keeps the last four-byte copy inside the array.
    for (int at = insertAt + 240; at + 4 <= result.size(); at += 64) {
        quint32 word;
        memcpy(&word, result.constData() + at, 4);
        word += 240;
        memcpy(result.data() + at, &word, 4);
    }
    return result;
}

namespace {
qint64 statusKilobytes(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // A line such as "VmRSS:   5120 kB" loses its name and padding, and the part before the space
    // gives 5120.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}
}

PeakMemory::PeakMemory()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    // Writing 5 resets the kernel's peak resident size to the present one; if that fails, the
    // baseline stays -1.
    if (clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1) {
        clearRefs.close();
        baselineKilobytes = statusKilobytes("VmRSS:");
    }
}

qint64 PeakMemory::riseKilobytes() const
{
    return statusKilobytes("VmHWM:") - baselineKilobytes;
}

#ifdef Q_OS_UNIX
FileSizeCap::FileSizeCap(qint64 bytes)
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return;
    previousSoftLimit = limit.rlim_cur;
    previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit goes down; an unprivileged process may raise it again up to the
    // untouched hard limit, which the destructor relies on.
    limit.rlim_cur = rlim_t(bytes);
    capped = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    if (!capped)
        std::signal(SIGXFSZ, previousHandler);
}

FileSizeCap::~FileSizeCap()
{
    if (!capped)
        return;
    rlimit limit = {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = rlim_t(previousSoftLimit);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, previousHandler);
}
#else
// Windows has no per-process file size limit: ok() stays false and the caller skips.
FileSizeCap::FileSizeCap(qint64) {}
FileSizeCap::~FileSizeCap() = default;
#endif

bool waitForNormalEnd(QProcess& process, int timeoutMs, QString* why)
{
    const bool ended = process.waitForFinished(timeoutMs);
    if (ended && process.exitStatus() == QProcess::NormalExit)
        return true;
    if (!ended) {
        process.kill();
        // Waiting after the kill lets the process really end, so its remaining error output can be
        // read below.
        process.waitForFinished();
        *why = QStringLiteral("did not end within %1 ms").arg(timeoutMs);
    } else {
        *why = QStringLiteral("ended abnormally (%1, code %2)").arg(process.errorString()).arg(process.exitCode());
    }
    *why += QLatin1Char('\n') + QString::fromUtf8(process.readAllStandardError());
    return false;
}
