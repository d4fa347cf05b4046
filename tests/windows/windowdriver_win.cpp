// Drives the updater's window from outside, as a person at the keyboard would, for windowwine.sh.
// One command per start; output in UTF-8; exit 1 when what was waited for does not come.
//   windowdriver_win.exe window TITLE SECONDS    wait for a shown top-level window whose title
//                                                begins with TITLE, bring it to the front
//   windowdriver_win.exe keys KEY...             type keys into the front window: tab, shift+tab,
//                                                space, enter, alt+j, alt+f4, ...
//   windowdriver_win.exe box TITLE SECONDS       wait for the message box TITLE and print its text,
//                                                copied with Ctrl+C as Windows message boxes allow
//   windowdriver_win.exe screenshot FILE.bmp     the whole screen
//   windowdriver_win.exe locale                  the user's locale name
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void print(const std::wstring& text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), &bytes[0], size, nullptr, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

std::wstring titleOf(HWND window)
{
    wchar_t title[512] = {};
    GetWindowTextW(window, title, 512);
    return title;
}

struct Search {
    std::wstring prefix;
    HWND found = nullptr;
    std::wstring seen;
};

BOOL CALLBACK visit(HWND window, LPARAM parameter)
{
    auto* search = reinterpret_cast<Search*>(parameter);
    if (!IsWindowVisible(window))
        return TRUE;
    const std::wstring title = titleOf(window);
    search->seen += L"  '" + title + L"'\n";
    if (title.compare(0, search->prefix.size(), search->prefix) == 0) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// Polls for the window and makes it the front window; null when it did not come in time.
HWND frontWindow(const std::wstring& prefix, double seconds)
{
    Search search;
    for (DWORD start = GetTickCount(); GetTickCount() - start < DWORD(seconds * 1000);) {
        search = Search();
        search.prefix = prefix;
        EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
        if (search.found) {
            SetForegroundWindow(search.found);
            if (GetForegroundWindow() == search.found)
                return search.found;
        }
        Sleep(50);
    }
    print(L"no window '" + prefix + L"' in front; shown windows:\n" + search.seen);
    return nullptr;
}

WORD virtualKey(const std::wstring& name)
{
    if (name == L"tab") return VK_TAB;
    if (name == L"space") return VK_SPACE;
    if (name == L"enter") return VK_RETURN;
    if (name == L"esc") return VK_ESCAPE;
    if (name.size() >= 2 && name[0] == L'f') return WORD(VK_F1 + std::stoi(name.substr(1)) - 1);
    return WORD(VkKeyScanW(name[0]) & 0xff);
}

void press(WORD key, bool up)
{
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &input, sizeof input);
}

// "shift+tab", "alt+j", "ctrl+c", "space", ...
void type(std::wstring key)
{
    std::vector<WORD> modifiers;
    for (const auto& [text, code] : {std::pair<const wchar_t*, WORD>{L"ctrl+", VK_CONTROL}, {L"alt+", VK_MENU},
                                     {L"shift+", VK_SHIFT}}) {
        const std::wstring prefix = text;
        if (key.compare(0, prefix.size(), prefix) == 0) {
            modifiers.push_back(code);
            key = key.substr(prefix.size());
        }
    }
    for (WORD modifier : modifiers)
        press(modifier, false);
    const WORD code = virtualKey(key);
    press(code, false);
    press(code, true);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
        press(*it, true);
}

std::wstring clipboardText()
{
    std::wstring text;
    if (!OpenClipboard(nullptr))
        return text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        text = static_cast<const wchar_t*>(GlobalLock(data));
        GlobalUnlock(data);
    }
    CloseClipboard();
    return text;
}

void emptyClipboard()
{
    if (OpenClipboard(nullptr)) {
        EmptyClipboard();
        CloseClipboard();
    }
}

// A message box copies "---\ntitle\n---\ntext\n---\nbuttons\n---" on Ctrl+C; asked again until
// the copy names the box (the keys may reach it before it has the focus).
int boxText(const std::wstring& title, double seconds)
{
    HWND box = frontWindow(title, seconds);
    if (!box)
        return 1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        emptyClipboard();
        SetForegroundWindow(box);
        type(L"ctrl+c");
        for (int look = 0; look < 10; ++look) {
            const std::wstring text = clipboardText();
            if (text.find(title) != std::wstring::npos) {
                print(text + L"\n");
                return 0;
            }
            Sleep(20);
        }
    }
    print(L"the box '" + title + L"' gave no text\n");
    return 1;
}

int screenshot(const wchar_t* path)
{
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    BITMAPINFOHEADER info = {};
    info.biSize = sizeof info;
    info.biWidth = width;
    info.biHeight = -height; // top row first
    info.biPlanes = 1;
    info.biBitCount = 32;
    std::vector<char> pixels(size_t(width) * size_t(height) * 4);
    GetDIBits(memory, bitmap, 0, UINT(height), pixels.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    FILE* file = _wfopen(path, L"wb");
    if (!file)
        return 1;
    BITMAPFILEHEADER header = {};
    header.bfType = 0x4d42;
    header.bfOffBits = sizeof header + sizeof info;
    header.bfSize = DWORD(header.bfOffBits + pixels.size());
    const bool written = std::fwrite(&header, sizeof header, 1, file) == 1 && std::fwrite(&info, sizeof info, 1, file) == 1
                         && std::fwrite(pixels.data(), 1, pixels.size(), file) == pixels.size();
    return std::fclose(file) == 0 && written ? 0 : 1;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"window" && argc == 4)
        return frontWindow(argv[2], std::stod(argv[3])) ? 0 : 1;
    if (command == L"box" && argc == 4)
        return boxText(argv[2], std::stod(argv[3]));
    if (command == L"keys") {
        // Queued in order: the window handles each key before the next.
        for (int i = 2; i < argc; ++i)
            type(argv[i]);
        return 0;
    }
    if (command == L"screenshot" && argc == 3)
        return screenshot(argv[2]);
    if (command == L"locale") {
        wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
        GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
        print(std::wstring(name) + L"\n");
        return 0;
    }
    std::fprintf(stderr, "usage: windowdriver_win.exe window|box TITLE SECONDS | keys KEY... | screenshot FILE | locale\n");
    return 2;
}
