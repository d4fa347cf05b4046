/*
 * Reads a regular file into memory up to a limit, and forwards piecewise reads that need no
 * modification time.
 */
#include "core/regularfile.h"

#include <QFile>

RegularFileStatus readRegularFile(const QString& path, qint64 maxBytes, QByteArray* bytes, QString* errorText)
{
    bytes->clear();
    QFile file;
    const RegularFileStatus status = openRegularFile(file, path, errorText);
    if (status != RegularFileStatus::Opened)
        return status;
    *bytes = file.read(qMin(maxBytes, qMax<qint64>(file.size(), 0) + 1));
    // What arrived before a read error is dropped, so no caller takes it for the file's content.
    if (file.error() != QFileDevice::NoError) {
        if (errorText)
            *errorText = file.errorString();
        bytes->clear();
        return RegularFileStatus::Unreadable;
    }
    return status;
}

bool readRegularFileInPieces(const QString& path, const FilePiece& piece, QString* errorText)
{
    return readRegularFileInPieces(path, piece, errorText, nullptr);
}
