#include "flow/stagingfile.h"

#include "core/win32path.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <windows.h>
#include <fcntl.h>
#include <io.h>

namespace {

std::wstring candidateName()
{
    const QString name = QStringLiteral("/kv_updater_2_%1.tmp")
                             .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    return win32WidePath(QDir::tempPath() + name);
}

// The system removes the file when its last handle closes, which a crash closes too.
HANDLE createDeleteOnClose()
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const HANDLE handle = CreateFileW(candidateName().c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                          nullptr);
        if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
            return handle;
    }
    return INVALID_HANDLE_VALUE;
}

QString systemText(DWORD code)
{
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    const QString text = length > 0 && buffer ? QString::fromWCharArray(buffer, int(length)).trimmed()
                                              : QStringLiteral("Unknown Error %1").arg(code);
    LocalFree(buffer);
    return text;
}

} // namespace

QFile* openStagingFile(QString* errorText)
{
    const HANDLE handle = createDeleteOnClose();
    if (handle == INVALID_HANDLE_VALUE) {
        *errorText = systemText(GetLastError());
        return nullptr;
    }
    // A C run-time descriptor (binary mode) owns the handle from here; QFile closes it.
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
    if (descriptor < 0) {
        *errorText = systemText(GetLastError());
        CloseHandle(handle);
        return nullptr;
    }
    // Unbuffered, so that a write that falls short is seen by the append that made it.
    auto* file = new QFile;
    if (!file->open(descriptor, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        *errorText = file->errorString();
        _close(descriptor);
        delete file;
        return nullptr;
    }
    return file;
}

bool reserveStagingSpace(QFile& file, qint64 offset, qint64 length, QString* errorText)
{
    // Growing a file allocates its clusters on NTFS, so a full disk fails here.
    if (length <= 0 || file.size() >= offset + length || file.resize(offset + length))
        return true;
    *errorText = file.errorString();
    return false;
}
