#pragma once
#include <QByteArray>
#include <QString>

class QProcess;

// Writes bytes to a file, creating its folder; fails the calling test on error via the result.
bool writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);
// Folder of committed test fixtures.
QString fixturePath(const QString& relative);

// Waits up to timeoutMs for process to end. True when it ended normally; else it is killed and
// *why says how it ended (the time ran out, or a crash), followed by what it wrote to standard
// error, so that a failure shows the cause instead of a bare exit code.
bool waitForNormalEnd(QProcess& process, int timeoutMs, QString* why);

// Incompressible bytes, the same for the same seed.
QByteArray noise(int size, quint32 seed);
// The body with change written over it at the offset: a small edit of a "build".
QByteArray withChange(QByteArray body, int at, const QByteArray& change);
// Native code: a system program (or this test program where there is none).
QByteArray systemProgram();
// A rebuild of a program: a block inserted a third of the way in moves what follows, so that the
// 32-bit offsets all through the rest change by its size.
QByteArray rebuiltProgram(const QByteArray& body);

// Memory figures mean little under AddressSanitizer (red zones, quarantine) or ThreadSanitizer
// (shadow memory, the history of every access); such checks skip there.
inline bool builtWithAddressSanitizer()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return false;
}

// How far the resident size of this process rises above its level at construction (Linux: the
// peak is reset through /proc/self/clear_refs, then read as VmHWM). Skip when !available().
class PeakMemory
{
public:
    PeakMemory();
    bool available() const { return baselineKilobytes > 0; }
    qint64 baseline() const { return baselineKilobytes; }
    qint64 riseKilobytes() const;

private:
    qint64 baselineKilobytes = -1;
};

// Caps the size of any file this process writes (RLIMIT_FSIZE) while it lives; a write beyond
// the cap comes back short with EFBIG instead of raising SIGXFSZ.
class FileSizeCap
{
public:
    explicit FileSizeCap(qint64 bytes);
    ~FileSizeCap();
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;
    bool ok() const { return capped; }

private:
    bool capped = false;
    unsigned long long previousSoftLimit = 0;
    void (*previousHandler)(int) = nullptr;
};
