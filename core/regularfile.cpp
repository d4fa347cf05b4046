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
    constexpr qint64 pieceSize = 1 << 20;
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
