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
        // In pieces: older consoles refuse a single write of more than some tens of kilobytes
        // (a JSON document of a large release), and a piece never ends inside a surrogate pair.
        constexpr int piece = 8192;
        for (int start = 0; start < text.size();) {
            int length = qMin(piece, text.size() - start);
            if (start + length < text.size() && text.at(start + length - 1).isHighSurrogate())
                --length;
            DWORD written = 0;
            if (!WriteConsoleW(handle, reinterpret_cast<const wchar_t*>(text.utf16()) + start, DWORD(length), &written,
                               nullptr))
                return;
            start += length;
        }
        return;
    }
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), file);
    std::fflush(file);
}
