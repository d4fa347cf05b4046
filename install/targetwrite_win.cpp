#include "install/targetwrite.h"

#include "core/pathutil.h"
#include "install/winapi_win.h"
#include "install/winhelpers.h"

#include "core/win32path.h"

#include <QDir>
#include <QRandomGenerator>
#include <QStringList>

#include <memory>
#include <vector>
#include <windows.h>

// The folders on the file's way are walked from the installation folder down, each opened without
// following a reparse point (junction or symbolic link) and refused when it is one; their handles
// stay open without delete sharing until the write is done, so none of them can be renamed, removed
// or swapped for a link in the meantime. The installation folder itself is taken as the program
// found it, a junction to it included. The file is written to a temporary file of the writer's own
// beside the target and renamed over it, which replaces a link at the target's name rather than
// writing through it (a shortcut, ".lnk", is an ordinary file and replaced as one).

namespace {

TargetWriteResult failure(TargetStep step, const QString& errorText)
{
    TargetWriteResult result;
    result.failed = step;
    result.errorText = errorText;
    return result;
}

// With the extended-length prefix (a path that has it keeps it), so that deep trees are written.
std::wstring nativePath(const QString& path)
{
    return win32WidePath(path);
}

struct HandleCloser {
    void operator()(void* handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The open folders from the installation folder down to the target's folder.
class FolderChain
{
public:
    // Opens (creating where missing) every folder; errorText is set for a failed step.
    TargetStep open(const QString& installationFolder, const QStringList& folders, QString* errorText)
    {
        // Plain paths for the texts; nativePath() prefixes what the system is handed.
        QString path = installationFolder;
        path.chop(1);
        TargetStep step = openOne(path, Part::Root, errorText);
        for (int i = 0; step == TargetStep::None && i < folders.size(); ++i) {
            path += QLatin1Char('/') + folders.at(i);
            step = openOne(path, Part::Below, errorText);
        }
        return step;
    }

private:
    enum class Part {
        Root,  // the installation folder: opened as found, through a reparse point
        Below, // a folder below it: created where missing, refused when it is a reparse point
    };

    std::vector<Handle> handles;

    TargetStep openOne(const QString& path, Part part, QString* errorText)
    {
        const std::wstring name = nativePath(path);
        const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (part == Part::Below ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
        const auto openIt = [&name, flags] {
            return CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, flags, nullptr);
        };
        // An existing folder (every file's but the first in it) is opened at once: no creation is
        // tried for it.
        HANDLE raw = openIt();
        if (raw == INVALID_HANDLE_VALUE && part == Part::Below
            && (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)) {
            if (!CreateDirectoryW(name.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
                *errorText = lastErrorText();
                return TargetStep::Folder;
            }
            raw = openIt();
        }
        if (raw == INVALID_HANDLE_VALUE) {
            *errorText = lastErrorText();
            return TargetStep::Folder;
        }
        Handle handle(raw);
        BY_HANDLE_FILE_INFORMATION information = {};
        if (!GetFileInformationByHandle(raw, &information)) {
            *errorText = lastErrorText();
            return TargetStep::Folder;
        }
        if (part == Part::Below) {
            // Asked by path as well: some file systems (Wine's among them) report the reparse point
            // only there. The open handle keeps that path from being swapped between the two questions.
            const DWORD byPath = GetFileAttributesW(name.c_str());
            if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                || (byPath != INVALID_FILE_ATTRIBUTES && (byPath & FILE_ATTRIBUTE_REPARSE_POINT))) {
                *errorText = linkOnTheWayText(path);
                return TargetStep::LinkOnTheWay;
            }
        }
        if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            *errorText = lastErrorText(ERROR_DIRECTORY);
            return TargetStep::Folder;
        }
        handles.push_back(std::move(handle));
        return TargetStep::None;
    }
};

// The new file beside the target under a name of its own, removed again unless it took the
// target's place. The name is random: a file a killed run left is not known by name.
class NewFile
{
public:
    explicit NewFile(const QString& target) : target(target) {}
    ~NewFile()
    {
        handle.reset();
        if (!path.empty())
            DeleteFileW(path.c_str());
    }

    bool create()
    {
        for (int attempt = 0; attempt < 16; ++attempt) {
            const QString candidate = target + QLatin1Char('.')
                + QString::number(QRandomGenerator::global()->generate(), 16) + QLatin1String(temporaryFileSuffix);
            const std::wstring name = nativePath(candidate);
            HANDLE raw = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (raw != INVALID_HANDLE_VALUE) {
                handle.reset(raw);
                path = name;
                return true;
            }
            if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
                return false;
        }
        return false;
    }

    // The body piece by piece through one buffer, so the memory it takes does not grow with its size.
    bool write(TargetBody& body)
    {
        const qint64 hint = body.sizeHint();
        QByteArray piece(int(hint >= 0 ? qBound<qint64>(1, hint, targetWritePieceSize) : targetWritePieceSize),
                         Qt::Uninitialized);
        for (;;) {
            const qint64 size = body.read(piece.data(), piece.size());
            if (size <= 0)
                return true;
            DWORD written = 0;
            if (!WriteFile(handle.get(), piece.constData(), DWORD(size), &written, nullptr) || written != DWORD(size))
                return false;
        }
    }

    bool setTimes(const TargetTimes& times)
    {
        return winapi::setFileTimesOfHandle(handle.get(), toFileTime(times.created), toFileTime(times.accessed),
                                            toFileTime(times.modified));
    }

    // Content and times on the disk; the caller fails the write otherwise.
    bool flush() { return FlushFileBuffers(handle.get()) != FALSE; }

    // Takes the target's place in one rename. A read-only target would refuse it: its attribute is
    // cleared first (the new file is written as the owner's anyway).
    bool replaceTarget()
    {
        handle.reset();
        const std::wstring targetName = nativePath(target);
        if (!winapi::clearReadOnlyOfFile(targetName) || !winapi::replaceEntry(path, targetName)) {
            const DWORD error = GetLastError();
            DeleteFileW(path.c_str());
            path.clear();
            SetLastError(error);
            return false;
        }
        path.clear();
        return true;
    }

private:
    const QString target;
    Handle handle;
    std::wstring path; // while the file has a name that is not the target's
};

} // namespace

// The folders' handles stay open until the new file has taken the target's place.
struct PreparedTargetFile::Platform {
    explicit Platform(const QString& target) : file(target) {}
    FolderChain chain;
    NewFile file;
};

PreparedTargetFile::PreparedTargetFile() = default;
PreparedTargetFile::~PreparedTargetFile() = default;
PreparedTargetFile::PreparedTargetFile(PreparedTargetFile&&) noexcept = default;
PreparedTargetFile& PreparedTargetFile::operator=(PreparedTargetFile&&) noexcept = default;

PreparedTargetFile prepareTargetFile(const QString& installationFolder, const QString& linkFreePath,
                                     TargetBody& body, const TargetTimes& times)
{
    PreparedTargetFile prepared;
    QStringList folders = linkFreePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!folders.isEmpty())
        folders.removeLast();
    auto place = std::make_unique<PreparedTargetFile::Platform>(installationFolder + linkFreePath);
    QString errorText;
    const TargetStep opened = place->chain.open(installationFolder, folders, &errorText);
    if (opened != TargetStep::None) {
        prepared.result = failure(opened, errorText);
        return prepared;
    }
    NewFile& file = place->file;
    if (!file.create()) {
        prepared.result = failure(TargetStep::Open, lastErrorText());
        return prepared;
    }
    if (!file.write(body)) {
        prepared.result = failure(TargetStep::Write, lastErrorText());
        return prepared;
    }
    if (!body.accept()) {
        prepared.result = failure(TargetStep::Refused, QString());
        return prepared;
    }
    if (times.created.isValid() || times.modified.isValid() || times.accessed.isValid()) {
        prepared.result.timesSet = file.setTimes(times);
        if (!prepared.result.timesSet)
            prepared.result.timesErrorText = lastErrorText();
    }
    if (!file.flush()) {
        prepared.result = failure(TargetStep::Write, lastErrorText());
        return prepared;
    }
    prepared.platform = std::move(place);
    return prepared;
}

TargetWriteResult placeTargetFile(PreparedTargetFile& prepared)
{
    if (prepared.result.failed != TargetStep::None || !prepared.platform)
        return prepared.result;
    if (!prepared.platform->file.replaceTarget())
        return failure(TargetStep::Replace, lastErrorText());
    return prepared.result;
}

TargetWriteResult makeTargetFolder(const QString& installationFolder, const QString& linkFreePath,
                                   const TargetTimes& times)
{
    FolderChain chain;
    QString errorText;
    const TargetStep opened = chain.open(installationFolder, linkFreePath.split(QLatin1Char('/'), Qt::SkipEmptyParts),
                                         &errorText);
    if (opened != TargetStep::None)
        return failure(opened, errorText);
    const QString target = installationFolder + linkFreePath;
    TargetWriteResult result;
    result.timesSet = setFileTimes(target, FileKind::Folder, times.created, times.modified, times.accessed);
    if (!result.timesSet)
        result.timesErrorText = lastErrorText();
    return result;
}

TargetWriteResult setTargetTimes(const QString& installationFolder, const QString& linkFreePath,
                                 const TargetTimes& times)
{
    QStringList folders = linkFreePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!folders.isEmpty())
        folders.removeLast();
    FolderChain chain;
    QString errorText;
    const TargetStep opened = chain.open(installationFolder, folders, &errorText);
    if (opened != TargetStep::None)
        return failure(opened, errorText);
    TargetWriteResult result;
    result.timesSet = setFileTimes(installationFolder + linkFreePath, FileKind::File, times.created, times.modified,
                                   times.accessed);
    if (!result.timesSet)
        result.timesErrorText = lastErrorText();
    return result;
}

// Windows has no flush of a folder's entries for an ordinary program; a durable rename is asked for
// by the rename itself (MOVEFILE_WRITE_THROUGH). Nothing to do here.
TargetWriteResult syncTargetFolder(const QString&, const QString&)
{
    return TargetWriteResult();
}

// The temporary names are random here, so a left-over of a killed write is not known by name.
TargetWriteResult removeTemporaryLeftOver(const QString&, const QString&)
{
    return TargetWriteResult();
}
