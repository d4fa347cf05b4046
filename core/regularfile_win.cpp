/*
 * Opens Windows files for reading or appending once the opened handle has proved to be an ordinary
 * disk file, and reads such a file piece by piece. Both open functions take the same path:
 * CreateFileW yields a handle, the checks run on it, a C descriptor is wrapped around it, and the
 * QFile takes over the descriptor. Checking the handle rather than the path keeps the file judged
 * and the file used the same.
 */
#include "core/regularfile.h"

#include "core/coretexts.h"
#include "core/win32path.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

RegularFileStatus openRegularFile(QFile& file, const QString& path, QString* errorText)
{
    const QString native = win32Path(path);
    // The sharing of Qt's own opens, so that a reader never locks others out.
    const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t*>(native.utf16()), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (errorText)
            *errorText = qt_error_string(int(error));
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? RegularFileStatus::Missing
                                                                              : RegularFileStatus::Unreadable;
    }
    // Devices (CON, NUL, COM1 ...) and pipes are not disk files.
    BY_HANDLE_FILE_INFORMATION information;
    // The order matters: information is filled only by a successful GetFileInformationByHandle,
    // and || stops before the attributes are read otherwise.
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &information)
        || (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(handle);
        if (errorText)
            *errorText = CoreTexts::tr("Keine reguläre Datei.");
        return RegularFileStatus::NotRegular;
    }
    // On success the descriptor owns the handle, so from here on _close ends both and CloseHandle
    // must no longer be called.
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(handle);
        if (errorText)
            *errorText = qt_error_string(errno);
        return RegularFileStatus::Unreadable;
    }
    // AutoCloseHandle lets file close the descriptor later; when the open fails, it is still this
    // function's to close.
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (errorText)
            *errorText = file.errorString();
        _close(descriptor);
        return RegularFileStatus::Unreadable;
    }
    return RegularFileStatus::Opened;
}

RegularFileStatus openRegularFileForAppending(QFile& file, const QString& path, QString* errorText)
{
    // Not prefixed: behind "\\?\" a device name such as NUL would be taken for a file of that name.
    const QString native = QDir::toNativeSeparators(path);
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end, as O_APPEND does.
    // The reparse point itself is opened, never what it names; the sharing is that of Qt's opens.
    const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t*>(native.utf16()),
                                      FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Fetched before GetFileAttributesW, which may overwrite the thread's last error. The
        // attributes are asked for because a folder cannot be opened without
        // FILE_FLAG_BACKUP_SEMANTICS, and the error alone does not tell it from a file that is
        // denied.
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(reinterpret_cast<const wchar_t*>(native.utf16()));
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            if (errorText)
                *errorText = CoreTexts::tr("Keine reguläre Datei.");
            return RegularFileStatus::NotRegular;
        }
        if (errorText)
            *errorText = qt_error_string(int(error));
        // OPEN_ALWAYS creates a file that is not there, so Missing here means a missing folder on
        // the way to it.
        return error == ERROR_PATH_NOT_FOUND ? RegularFileStatus::Missing : RegularFileStatus::Unreadable;
    }
    // Devices (CON, NUL, COM1 ...) and pipes are not disk files; a link is not written through.
    BY_HANDLE_FILE_INFORMATION information;
    const bool disk = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &information);
    if (!disk || (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        // Needs disk as well, since information holds nothing usable when the query did not run or
        // failed.
        const bool link = disk && (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        CloseHandle(handle);
        if (errorText)
            *errorText = link ? CoreTexts::tr("Keine reguläre Datei (eine Verknüpfung).")
                              : CoreTexts::tr("Keine reguläre Datei.");
        return RegularFileStatus::NotRegular;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_APPEND | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(handle);
        if (errorText)
            *errorText = qt_error_string(errno);
        return RegularFileStatus::Unreadable;
    }
    // Text writes each line feed as carriage return and line feed; _O_BINARY above keeps the C
    // library from translating a second time.
    if (!file.open(descriptor, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text,
                   QFileDevice::AutoCloseHandle)) {
        if (errorText)
            *errorText = file.errorString();
        _close(descriptor);
        return RegularFileStatus::Unreadable;
    }
    return RegularFileStatus::Opened;
}

// Hands the file to piece in blocks of at most 1 MiB, up to the size found after the open: 2.5 MiB
// come as 1, 1 and 0.5 MiB when the reads are full. An empty file succeeds without a call. When
// piece returns false the result is false too, but errorText is left as it was.
bool readRegularFileInPieces(const QString& path, const FilePiece& piece, QString* errorText, qint64* modifiedMSecs)
{
    constexpr qint64 pieceSize = 1 << 20;
    if (modifiedMSecs)
        *modifiedMSecs = unknownFileTime;
    QFile file;
    if (openRegularFile(file, path, errorText) != RegularFileStatus::Opened)
        return false;
    qint64 remaining = file.size();
    QByteArray buffer(int(qMin(qMax<qint64>(remaining, 0), pieceSize)), Qt::Uninitialized);
    while (remaining > 0) {
        const qint64 n = file.read(buffer.data(), qMin(remaining, pieceSize));
        if (n < 0) {
            if (errorText)
                *errorText = file.errorString();
            return false;
        }
        if (n == 0)
            break;
        if (!piece(buffer.constData(), n))
            return false;
        remaining -= n;
    }
    return true;
}
