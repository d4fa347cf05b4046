#include "install/targetwrite.h"

#include "install/winhelpers.h"

#include "core/win32path.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

#include <memory>
#include <vector>
#include <windows.h>

// The file itself is written by path. The folders on its way are walked from the installation
// folder down, each opened without following a reparse point (junction or symbolic link) and
// refused when it is one; their handles stay open without delete sharing until the write is
// done, so none of them can be renamed, removed or swapped for a link in the meantime.

namespace {

TargetWriteResult failure(TargetStep step, const QString& errorText)
{
    TargetWriteResult result;
    result.failed = step;
    result.errorText = errorText;
    return result;
}

// The body piece by piece through one buffer, so the memory it takes does not grow with its size.
bool copyBody(QSaveFile& file, TargetBody& body)
{
    QByteArray piece(int(targetWritePieceSize), Qt::Uninitialized);
    for (;;) {
        const qint64 size = body.read(piece.data(), piece.size());
        if (size <= 0)
            return true;
        if (file.write(piece.constData(), size) != size)
            return false;
    }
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
        QString path = win32Path(installationFolder);
        TargetStep step = openOne(path, /*create=*/false, errorText);
        for (int i = 0; step == TargetStep::None && i < folders.size(); ++i) {
            path += QLatin1Char('\\') + folders.at(i);
            step = openOne(path, /*create=*/true, errorText);
        }
        return step;
    }

private:
    std::vector<Handle> handles;

    TargetStep openOne(const QString& path, bool create, QString* errorText)
    {
        const std::wstring name = path.toStdWString();
        if (create && !CreateDirectoryW(name.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            *errorText = lastErrorText();
            return TargetStep::Folder;
        }
        HANDLE raw = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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
        // Asked by path as well: some file systems (Wine's among them) report the reparse point only
        // there. The open handle keeps that path from being swapped between the two questions.
        const DWORD byPath = GetFileAttributesW(name.c_str());
        if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            || (byPath != INVALID_FILE_ATTRIBUTES && (byPath & FILE_ATTRIBUTE_REPARSE_POINT)))
            return TargetStep::LinkOnTheWay;
        if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            *errorText = lastErrorText(ERROR_DIRECTORY);
            return TargetStep::Folder;
        }
        handles.push_back(std::move(handle));
        return TargetStep::None;
    }
};

} // namespace

TargetWriteResult writeTargetFile(const QString& installationFolder, const QString& linkFreePath,
                                  TargetBody& body, const TargetTimes& times)
{
    QStringList folders = linkFreePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!folders.isEmpty())
        folders.removeLast();
    FolderChain chain;
    QString errorText;
    const TargetStep opened = chain.open(installationFolder, folders, &errorText);
    if (opened != TargetStep::None)
        return failure(opened, errorText);
    const QString target = installationFolder + linkFreePath;
    // The replacement takes over the target's permissions; it must not stay read-only.
    if (QFileInfo::exists(target))
        makeWritable(target);
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly))
        return failure(TargetStep::Open, file.errorString());
    // A full disk may only show when the buffer is flushed.
    if (!copyBody(file, body) || !file.flush())
        return failure(TargetStep::Write, file.errorString());
    if (!body.accept()) {
        file.cancelWriting();
        return failure(TargetStep::Refused, QString());
    }
    TargetWriteResult result;
    if (times.created.isValid() || times.modified.isValid() || times.accessed.isValid()) {
        result.timesSet = setFileTimes(target, FileKind::File, times.created, times.modified, times.accessed, &file);
        if (!result.timesSet)
            result.timesErrorText = lastErrorText();
    }
    if (!file.commit())
        return failure(TargetStep::Replace, file.errorString());
    return result;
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

// Windows has no flush of a folder's entries for an ordinary program; a durable rename is asked for
// by the rename itself (MOVEFILE_WRITE_THROUGH), which QSaveFile does not do. Nothing to do here.
TargetWriteResult syncTargetFolder(const QString&, const QString&)
{
    return TargetWriteResult();
}

// QSaveFile's temporary names are random, so a left-over of a killed write is not known by name here.
TargetWriteResult removeTemporaryLeftOver(const QString&, const QString&)
{
    return TargetWriteResult();
}
