#pragma once
#include <QString>
#include <QStringList>
#include <QtGlobal>

class QDateTime;
class QFileDevice;

// Operating-system services the installation needs beyond Qt. One implementation per platform;
// none of them shows anything, callers turn the results into log lines or message boxes.

// The system's text for an error code, trimmed; "Unknown Error %1" for a code the system does not know.
// Code 0 means the calling thread's last error (GetLastError on Windows, errno elsewhere): call it
// directly after the failing operation, before anything else can overwrite that value.
QString lastErrorText(quint32 code = 0);

// Windows: the token is elevated (false without user account control). POSIX: effective uid 0.
bool isProcessElevated();

// 100-nanosecond intervals since 1601-01-01 UTC at millisecond resolution; 0 for an invalid time.
qint64 toFileTime(const QDateTime& dateTime);

enum class FileKind { File, Folder };

// Sets creation, modification and access time of a file or folder. An invalid time leaves that time
// unchanged. With openFile (a QFile, or a QSaveFile before its commit) its buffered content is
// flushed first and its own handle is used.
// Where the system cannot set a creation time (POSIX) that time is skipped.
bool setFileTimes(const QString& path, FileKind kind, const QDateTime& created,
                  const QDateTime& modified, const QDateTime& accessed,
                  QFileDevice* openFile = nullptr);

// Windows: a top-level window (hidden ones included) belongs to the process.
// POSIX, where there is no such notion: the process exists. Process id 0 is never a match.
bool processHasWindow(quint32 pid);

// Makes an existing file writable for its owner (Windows: clears the read-only attribute;
// POSIX: adds the owner write bit and keeps every other bit). The result is not reported.
void makeWritable(const QString& path);

// Starts the executable with elevated rights, not waiting for it; the new process receives exactly
// these arguments. Windows: ShellExecuteW "runas" with the arguments joined into one parameter text,
// quoted where needed. POSIX: the launcher of KV_ELEVATION_LAUNCHER (environment, else the build
// default, split like a command line) followed by the executable and the arguments, each one value.
// On false, lastErrorText() says why.
bool startElevated(const QString& executable, const QStringList& arguments);
