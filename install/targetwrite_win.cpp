#include "install/targetwrite.h"

#include "install/winhelpers.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

// By path: a link put in place between the target guard's check and these calls is followed.
// The equivalent of the POSIX walk would open each folder from the installation folder down with
// CreateFileW(FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT), refuse one that carries
// FILE_ATTRIBUTE_REPARSE_POINT, create the file relative to that handle (NtCreateFile with the
// folder as RootDirectory) and rename it with SetFileInformationByHandle(FileRenameInfo) against
// the same folder handle.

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

} // namespace

TargetWriteResult writeTargetFile(const QString& installationFolder, const QString& linkFreePath,
                                  TargetBody& body, const TargetTimes& times)
{
    const QString target = installationFolder + linkFreePath;
    const QString parent = QFileInfo(target).absolutePath();
    if (!QFileInfo::exists(parent) && !QDir().mkpath(parent))
        return failure(TargetStep::Folder, lastErrorText());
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
    const QString target = installationFolder + linkFreePath;
    if (!QFileInfo(target).isDir() && !QDir().mkpath(target))
        return failure(TargetStep::Folder, lastErrorText());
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
