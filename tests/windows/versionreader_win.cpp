// Prints what Windows itself reads from a program's version resource and icons, one
// "key=value" line each, for programresources.sh to compare:
//   versionreader_win.exe <program.exe>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void print(const std::wstring& key, const std::wstring& value)
{
    // UTF-8, whatever the console's code page.
    const std::wstring line = key + L"=" + value + L"\n";
    // The first call only measures. Because the length is passed explicitly, no terminating null
    // is counted or written; "ü" takes two bytes, so size can exceed the number of characters.
    const int size = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), int(line.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.c_str(), int(line.size()), &bytes[0], size, nullptr, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

} // namespace

// Exit code 2 means wrong arguments and 1 an unreadable version resource, reported as an "error="
// line on stdout. A missing single string does not change the 0.
int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: versionreader_win.exe <program.exe>\n");
        return 2;
    }
    const wchar_t* program = argv[1];
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(program, &ignored);
    if (size == 0) {
        print(L"error", L"no version information (" + std::to_wstring(GetLastError()) + L")");
        return 1;
    }
    // VerQueryValueW returns pointers into this block, so it must outlive fixed and value.
    std::vector<char> block(size);
    if (!GetFileVersionInfoW(program, 0, size, block.data())) {
        print(L"error", L"GetFileVersionInfoW failed");
        return 1;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed) {
        // Each 32-bit half packs two numbers, the high word first: 0x00020005 in dwFileVersionMS
        // prints as "2.5".
        print(L"FixedFileVersion", std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"."
                                       + std::to_wstring(LOWORD(fixed->dwFileVersionMS)) + L"."
                                       + std::to_wstring(HIWORD(fixed->dwFileVersionLS)) + L"."
                                       + std::to_wstring(LOWORD(fixed->dwFileVersionLS)));
    }
    const wchar_t* const keys[] = {L"CompanyName", L"FileDescription", L"FileVersion", L"OriginalFilename",
                                   L"ProductName", L"ProductVersion"};
    // A table name is the language and the code page in hex: 0407 German, 0409 US English, 04b0
    // (1200) Unicode. The table goes into the printed key, as in "040704b0.FileVersion", which
    // keeps the languages apart.
    for (const wchar_t* table : {L"040704b0", L"040904b0"}) {
        for (const wchar_t* key : keys) {
            const std::wstring path = std::wstring(L"\\StringFileInfo\\") + table + L"\\" + key;
            wchar_t* value = nullptr;
            // A string absent from a table prints no line at all, unlike an empty one.
            if (VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) && value)
                print(std::wstring(table) + L"." + key, std::wstring(value));
        }
    }
    // The number of icons Explorer finds in the file.
    print(L"icons", std::to_wstring(ExtractIconExW(program, -1, nullptr, nullptr, 0)));
    return 0;
}
