#include "install/undofiles.h"

#include "core/win32path.h"

#include "install/filetime.h"
#include "install/targetwrite.h"
#include "install/winapi_win.h"
#include "install/winhelpers.h"

#include <QDir>
#include <QStringList>

#include <memory>
#include <windows.h>

// By path, as the writer's Windows side: every folder below the installation folder on the way is
// asked for a reparse point first, and the entry itself is opened with FILE_FLAG_OPEN_REPARSE_POINT,
// so a junction or symbolic link is acted on itself, never followed.

namespace {

struct HandleCloser {
    void operator()(void* handle) const
    {
        if (handle && handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// With the extended-length prefix, as every path the writer hands the system: deep trees are kept too.
std::wstring nativePath(const QString& root, const QString& path)
{
    return win32WidePath(root + path);
}

// The volume's questions take the folder as the user knows it, with its trailing separator.
std::wstring volumeFolder(const QString& root)
{
    QString folder = QDir::toNativeSeparators(root);
    if (!folder.endsWith(QLatin1Char('\\')))
        folder += QLatin1Char('\\');
    return folder.toStdWString();
}

bool fail(QString* errorText)
{
    if (errorText)
        *errorText = lastErrorText();
    return false;
}

bool isMissingError(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// No folder on the way below the installation folder is a reparse point.
bool wayIsLinkFree(const QString& root, const QString& path, QString* errorText)
{
    QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!parts.isEmpty())
        parts.removeLast();
    QString folder;
    for (const QString& part : qAsConst(parts)) {
        folder += (folder.isEmpty() ? QString() : QStringLiteral("/")) + part;
        const DWORD attributes = GetFileAttributesW(nativePath(root, folder).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            if (errorText)
                *errorText = linkOnTheWayText(root + folder);
            return false;
        }
    }
    return true;
}

qint64 nanosecondsOf(const FILETIME& time)
{
    const qint64 value = qint64((quint64(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    return value == 0 ? undoTimeUnset : (value - fileTimeFromUnixMsecs(0)) * 100;
}

FILETIME fileTimeOf(qint64 nanoseconds)
{
    const quint64 value = quint64(nanoseconds / 100 + fileTimeFromUnixMsecs(0));
    FILETIME time;
    time.dwLowDateTime = DWORD(value & 0xFFFFFFFFu);
    time.dwHighDateTime = DWORD(value >> 32);
    return time;
}

// The entry itself (a reparse point not followed; the installation folder as found).
Handle openEntry(const QString& root, const QString& path, DWORD access)
{
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (path.isEmpty() ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return Handle(CreateFileW(nativePath(root, path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, flags, nullptr));
}

bool clearReadOnly(const std::wstring& name)
{
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY))
        return true;
    return SetFileAttributesW(name.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY)) != FALSE;
}

// One entry removed itself: a folder or a junction by RemoveDirectoryW, anything else by DeleteFileW.
bool removeOne(const std::wstring& name, DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return RemoveDirectoryW(name.c_str()) != FALSE;
    return clearReadOnly(name) && DeleteFileW(name.c_str()) != FALSE;
}

bool removeBelow(const std::wstring& folder, QString* errorText)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND || fail(errorText);
    bool ok = true;
    do {
        const std::wstring name(found.cFileName);
        if (name == L"." || name == L"..")
            continue;
        const std::wstring path = folder + L"\\" + name;
        const bool realFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        if (realFolder && !removeBelow(path, errorText)) {
            ok = false;
            break;
        }
        if (!removeOne(path, found.dwFileAttributes) && !isMissingError(GetLastError())) {
            ok = fail(errorText);
            break;
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return ok;
}

constexpr DWORD settableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM
    | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

} // namespace

bool inspectUndoEntry(const QString& root, const QString& path, UndoEntryState* state, QString* errorText)
{
    *state = UndoEntryState();
    if (!wayIsLinkFree(root, path, errorText))
        return false;
    Handle handle = openEntry(root, path, FILE_READ_ATTRIBUTES);
    if (handle.get() == INVALID_HANDLE_VALUE)
        return isMissingError(GetLastError()) ? true : fail(errorText);
    BY_HANDLE_FILE_INFORMATION information = {};
    if (!GetFileInformationByHandle(handle.get(), &information))
        return fail(errorText);
    const DWORD attributes = information.dwFileAttributes;
    if (!path.isEmpty() && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        state->kind = UndoEntryKind::Link;
    else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        state->kind = UndoEntryKind::Folder;
    else
        state->kind = UndoEntryKind::File;
    state->times.created = nanosecondsOf(information.ftCreationTime);
    state->times.modified = nanosecondsOf(information.ftLastWriteTime);
    state->times.accessed = nanosecondsOf(information.ftLastAccessTime);
    state->attributes = attributes;
    state->size = qint64((quint64(information.nFileSizeHigh) << 32) | information.nFileSizeLow);
    state->volume = information.dwVolumeSerialNumber;
    state->index = (quint64(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return true;
}

UndoLink linkUndoEntry(const QString& root, const QString& from, const QString& to, QString* errorText)
{
    UndoEntryState state;
    if (!inspectUndoEntry(root, from, &state, errorText) || !wayIsLinkFree(root, to, errorText))
        return UndoLink::Failed;
    // CreateHardLinkW would link what a link leads to: a link is kept otherwise.
    if (state.kind != UndoEntryKind::File)
        return UndoLink::Impossible;
    if (CreateHardLinkW(nativePath(root, to).c_str(), nativePath(root, from).c_str(), nullptr))
        return UndoLink::Linked;
    const DWORD error = GetLastError();
    fail(errorText);
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED || error == ERROR_NOT_SAME_DEVICE
            || error == ERROR_TOO_MANY_LINKS || error == ERROR_CALL_NOT_IMPLEMENTED
        ? UndoLink::Impossible
        : UndoLink::Failed;
}

bool copyUndoEntry(const QString& root, const QString& from, const QString& to, QString* errorText)
{
    UndoEntryState state;
    if (!inspectUndoEntry(root, from, &state, errorText) || !wayIsLinkFree(root, to, errorText))
        return false;
    if (state.kind != UndoEntryKind::File) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return fail(errorText);
    }
    const std::wstring target = nativePath(root, to);
    clearReadOnly(target);
    if (!CopyFileW(nativePath(root, from).c_str(), target.c_str(), FALSE))
        return fail(errorText);
    // Writable while its times are set; its attributes are the original's again afterwards.
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    Handle copy(CreateFileW(target.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (copy.get() == INVALID_HANDLE_VALUE)
        return fail(errorText);
    const FILETIME created = fileTimeOf(state.times.created);
    const FILETIME accessed = fileTimeOf(state.times.accessed);
    const FILETIME modified = fileTimeOf(state.times.modified);
    if (!SetFileTime(copy.get(), state.times.created == undoTimeUnset ? nullptr : &created,
                     state.times.accessed == undoTimeUnset ? nullptr : &accessed,
                     state.times.modified == undoTimeUnset ? nullptr : &modified)
        || !FlushFileBuffers(copy.get()))
        return fail(errorText);
    copy.reset();
    return SetFileAttributesW(target.c_str(), state.attributes & settableAttributes ? state.attributes & settableAttributes
                                                                                   : FILE_ATTRIBUTE_NORMAL)
        || fail(errorText);
}

bool moveUndoEntry(const QString& root, const QString& from, const QString& to, QString* errorText)
{
    if (!wayIsLinkFree(root, from, errorText) || !wayIsLinkFree(root, to, errorText))
        return false;
    const std::wstring target = nativePath(root, to);
    // A read-only file refuses to be replaced; what replaces it brings its own attributes.
    if (!winapi::clearReadOnlyOfFile(target))
        return fail(errorText);
    if (!MoveFileExW(nativePath(root, from).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(errorText);
    return true;
}

bool removeUndoEntry(const QString& root, const QString& path, UndoEntryKind kind, QString* errorText, bool* notEmpty)
{
    if (notEmpty)
        *notEmpty = false;
    if (!wayIsLinkFree(root, path, errorText))
        return false;
    const std::wstring name = nativePath(root, path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return isMissingError(GetLastError()) || fail(errorText);
    if (kind != UndoEntryKind::Folder && (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        SetLastError(ERROR_DIRECTORY);
        return fail(errorText);
    }
    if (removeOne(name, attributes) || isMissingError(GetLastError()))
        return true;
    if (notEmpty)
        *notEmpty = GetLastError() == ERROR_DIR_NOT_EMPTY;
    return fail(errorText);
}

bool removeUndoTree(const QString& root, const QString& path, QString* errorText)
{
    UndoEntryState state;
    if (!inspectUndoEntry(root, path, &state, errorText))
        return false;
    if (state.kind == UndoEntryKind::Missing)
        return true;
    if (state.kind == UndoEntryKind::Folder && !removeBelow(nativePath(root, path), errorText))
        return false;
    return removeUndoEntry(root, path, state.kind, errorText);
}

bool setUndoEntryTimes(const QString& root, const QString& path, const UndoTimes& times, QString* errorText)
{
    if (!wayIsLinkFree(root, path, errorText))
        return false;
    Handle handle = openEntry(root, path, FILE_WRITE_ATTRIBUTES);
    if (handle.get() == INVALID_HANDLE_VALUE)
        return fail(errorText);
    const FILETIME created = fileTimeOf(times.created);
    const FILETIME accessed = fileTimeOf(times.accessed);
    const FILETIME modified = fileTimeOf(times.modified);
    return SetFileTime(handle.get(), times.created == undoTimeUnset ? nullptr : &created,
                       times.accessed == undoTimeUnset ? nullptr : &accessed,
                       times.modified == undoTimeUnset ? nullptr : &modified)
        || fail(errorText);
}

bool setUndoEntryAttributes(const QString& root, const QString& path, quint32 attributes, QString* errorText)
{
    // A link's attributes are its own reparse point's; the folder bit is no settable one.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return true;
    if (!wayIsLinkFree(root, path, errorText))
        return false;
    const DWORD settable = attributes & settableAttributes;
    return SetFileAttributesW(nativePath(root, path).c_str(), settable ? settable : FILE_ATTRIBUTE_NORMAL) || fail(errorText);
}

qint64 undoFreeBytes(const QString& root)
{
    ULARGE_INTEGER available = {};
    if (!GetDiskFreeSpaceExW(volumeFolder(root).c_str(), &available, nullptr, nullptr))
        return -1;
    return qint64(available.QuadPart);
}

bool undoVolumeHasHardLinks(const QString& root)
{
    wchar_t volume[MAX_PATH + 1] = {};
    DWORD flags = 0;
    if (!GetVolumePathNameW(volumeFolder(root).c_str(), volume, MAX_PATH)
        || !GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
        return true;
    return (flags & FILE_SUPPORTS_HARD_LINKS) != 0;
}

QString undoPathKey(const QString& path)
{
    return path.toCaseFolded();
}

QString undoWriterLeftOver(const QString&)
{
    return QString();
}

bool readUndoFile(const QString& root, const QString& path, qint64 maxBytes, QByteArray* bytes, QString* errorText)
{
    if (errorText)
        errorText->clear();
    if (!wayIsLinkFree(root, path, errorText))
        return false;
    Handle file(CreateFileW(nativePath(root, path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE)
        return isMissingError(GetLastError()) ? false : fail(errorText);
    BY_HANDLE_FILE_INFORMATION information = {};
    if (!GetFileInformationByHandle(file.get(), &information))
        return fail(errorText);
    const qint64 size = qint64((quint64(information.nFileSizeHigh) << 32) | information.nFileSizeLow);
    if ((information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        || GetFileType(file.get()) != FILE_TYPE_DISK || size > maxBytes) {
        SetLastError(size > maxBytes ? ERROR_FILE_TOO_LARGE : ERROR_INVALID_PARAMETER);
        return fail(errorText);
    }
    bytes->resize(int(size));
    qint64 done = 0;
    while (done < size) {
        DWORD read = 0;
        if (!ReadFile(file.get(), bytes->data() + done, DWORD(qMin<qint64>(size - done, 1 << 20)), &read, nullptr))
            return fail(errorText);
        if (read == 0)
            break;
        done += read;
    }
    bytes->resize(int(done));
    return true;
}

struct UndoAppendFile::Handle {
    ::Handle file;
};

UndoAppendFile::UndoAppendFile() = default;
UndoAppendFile::~UndoAppendFile() = default;

bool UndoAppendFile::open(const QString& root, const QString& path, qint64 keepBytes, QString* errorText)
{
    if (!wayIsLinkFree(root, path, errorText))
        return false;
    auto opened = std::make_unique<Handle>();
    opened->file.reset(CreateFileW(nativePath(root, path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (opened->file.get() == INVALID_HANDLE_VALUE)
        return fail(errorText);
    BY_HANDLE_FILE_INFORMATION information = {};
    if (!GetFileInformationByHandle(opened->file.get(), &information)
        || (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return fail(errorText);
    }
    const qint64 size = qint64((quint64(information.nFileSizeHigh) << 32) | information.nFileSizeLow);
    LARGE_INTEGER position;
    position.QuadPart = keepBytes >= 0 && size > keepBytes ? keepBytes : size;
    if (!SetFilePointerEx(opened->file.get(), position, nullptr, FILE_BEGIN)
        || (position.QuadPart < size && (!SetEndOfFile(opened->file.get()) || !FlushFileBuffers(opened->file.get()))))
        return fail(errorText);
    handle = std::move(opened);
    return true;
}

bool UndoAppendFile::append(const QByteArray& bytes, QString* errorText)
{
    if (!handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return fail(errorText);
    }
    DWORD written = 0;
    if (!WriteFile(handle->file.get(), bytes.constData(), DWORD(bytes.size()), &written, nullptr)
        || written != DWORD(bytes.size()) || !FlushFileBuffers(handle->file.get()))
        return fail(errorText);
    return true;
}

bool UndoAppendFile::isOpen() const
{
    return handle != nullptr;
}

void UndoAppendFile::close()
{
    handle.reset();
}
