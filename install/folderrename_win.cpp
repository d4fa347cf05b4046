#include "install/folderrename.h"

#include "install/winhelpers.h"

#include "core/win32path.h"

#include <QDir>

#include <windows.h>

bool renameFolder(const QString& from, const QString& to, QString* reason)
{
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
    const QString source = win32Path(from);
    const QString target = win32Path(to);
    if (MoveFileExW(reinterpret_cast<LPCWSTR>(source.utf16()), reinterpret_cast<LPCWSTR>(target.utf16()), 0))
        return true;
    *reason = lastErrorText();
    return false;
}
