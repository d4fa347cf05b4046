#include "builder/folderlisting.h"

#include "core/win32path.h"

#include <QDir>

#include <windows.h>

bool canListFolder(const QString& folder, QString* error)
{
    // The same call QDirIterator makes; a listable folder has at least "." and "..".
    const std::wstring pattern = win32WidePath(QDir(folder).absoluteFilePath(QStringLiteral("*")));
    WIN32_FIND_DATAW entry;
    const HANDLE listing = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                            nullptr, 0);
    if (listing == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND)   // the root of a drive may hold nothing at all
            return true;
        *error = qt_error_string(int(code));
        return false;
    }
    FindClose(listing);
    return true;
}
