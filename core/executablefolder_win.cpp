/*
 * Asks Windows for the running program's path and returns its folder, or an empty string on
 * failure.
 */
#include "core/executablefolder.h"

#include <QFileInfo>
#include <vector>
#include <windows.h>

QString executableFolder()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (n == 0)
            return QString();
        // A completely filled buffer means a truncated path, so it doubles from 260 to 520 and so
        // on.
        if (n < buffer.size())
            return QFileInfo(QString::fromWCharArray(buffer.data(), int(n))).absolutePath();
        buffer.resize(buffer.size() * 2);
    }
}
