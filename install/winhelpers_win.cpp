#include "install/winhelpers.h"

#include "install/winapi_win.h"

#include "core/win32path.h"

#include <QDateTime>
#include <QDir>
#include <QFileDevice>
#include <QStringList>

namespace {

// For ShellExecuteW, which takes no extended-length path (the updater's own path, never that long);
// the file functions get win32WidePath().
std::wstring nativePath(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

} // namespace

QString lastErrorText(quint32 code)
{
    return QString::fromStdWString(winapi::errorText(code));
}

bool isProcessElevated()
{
    return winapi::isProcessElevated();
}

bool setFileTimes(const QString& path, FileKind kind, const QDateTime& created,
                  const QDateTime& modified, const QDateTime& accessed, QFileDevice* openFile)
{
    const qint64 creation = toFileTime(created);
    const qint64 lastAccess = toFileTime(accessed);
    const qint64 lastWrite = toFileTime(modified);
    if (openFile) {
        // Content still buffered would be written after the times and move the modification time.
        if (!openFile->flush())
            return false;
        return winapi::setFileTimesOfDescriptor(openFile->handle(), creation, lastAccess, lastWrite);
    }
    return winapi::setFileTimesOfPath(win32WidePath(path), kind == FileKind::Folder, creation, lastAccess, lastWrite);
}

bool processHasWindow(quint32 pid)
{
    return winapi::processHasWindow(pid);
}

void makeWritable(const QString& path)
{
    winapi::makeWritable(win32WidePath(path));
}

bool startElevated(const QString& executable, const QStringList& arguments)
{
    std::vector<std::wstring> values;
    for (const QString& argument : arguments)
        values.push_back(argument.toStdWString());
    // Only the executable gets native separators; a slash in an argument may carry meaning and
    // must arrive unchanged.
    return winapi::startElevated(nativePath(executable), winapi::commandLineText(values));
}
