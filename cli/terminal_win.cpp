#include "cli/terminal.h"

#include <windows.h>

bool standardErrorIsTerminal()
{
    // A console handle has a console mode; a redirected one (file, pipe) has none.
    DWORD mode = 0;
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode);
}
