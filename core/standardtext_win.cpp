#include "core/standardtext.h"

#include <cstdio>
#include <windows.h>

void writeStandardText(StandardStream stream, const QString& text)
{
    FILE* file = stream == StandardStream::Output ? stdout : stderr;
    const HANDLE handle = GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode)) {
        // What went through the C library before must come first.
        std::fflush(file);
        const std::wstring characters = text.toStdWString();
        DWORD written = 0;
        WriteConsoleW(handle, characters.c_str(), DWORD(characters.size()), &written, nullptr);
        return;
    }
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), file);
    std::fflush(file);
}
