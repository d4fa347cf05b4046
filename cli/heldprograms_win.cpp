#include "cli/heldprograms.h"

#include <QDir>

#include <windows.h>
#include <tlhelp32.h>

namespace {

QString imagePath(DWORD pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return QString();
    wchar_t buffer[MAX_PATH * 4];
    DWORD size = DWORD(sizeof buffer / sizeof buffer[0]);
    QString path;
    if (QueryFullProcessImageNameW(process, 0, buffer, &size))
        path = QDir::fromNativeSeparators(QString::fromWCharArray(buffer, int(size)));
    CloseHandle(process);
    return path;
}

} // namespace

QStringList heldPrograms(const QString& installationFolder, const QString& excludedFolder)
{
    QStringList held;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return held;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    const DWORD own = GetCurrentProcessId();
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == own)
            continue;
        const QString program = imagePath(entry.th32ProcessID);
        // Paths on Windows differ in case only when they name the same file.
        if (program.isEmpty() || !program.startsWith(installationFolder, Qt::CaseInsensitive)
            || program.startsWith(excludedFolder, Qt::CaseInsensitive))
            continue;
        held.append(QString::number(entry.th32ProcessID) + QLatin1Char(' ') + program);
    }
    CloseHandle(snapshot);
    return held;
}
