#pragma once
#include <QByteArray>
#include <QString>

#include <functional>
#include <limits>

class QFile;

// Files that someone else can put in place (in the installation, beside an offline archive) are
// opened without blocking, so that a FIFO cannot hold the run, and taken only when they are
// regular files: a FIFO, a device or a folder is refused, also behind a link.
enum class RegularFileStatus {
    Opened,
    Missing,     // no file of that name (a dangling link counts)
    NotRegular,  // a FIFO, a device, a socket or a folder
    Unreadable   // the system refused to open it
};

// Opens the file read-only; on any other status than Opened the error text says why.
RegularFileStatus openRegularFile(QFile& file, const QString& path, QString* errorText = nullptr);

// Opens the file for appending, created when missing (a log file): a link at its name is not
// followed and a FIFO not waited for, and anything but a regular file there (Windows: a disk file,
// no reparse point) is refused as NotRegular. Missing: its folder is missing; Unreadable: the system
// refused to open it.
RegularFileStatus openRegularFileForAppending(QFile& file, const QString& path, QString* errorText = nullptr);

// Reads at most maxBytes of a regular file (ask one byte more to tell a file that is too large).
RegularFileStatus readRegularFile(const QString& path, qint64 maxBytes, QByteArray* bytes,
                                  QString* errorText = nullptr);

// Takes one piece of a file as it is read; false ends the read (the piece sets the error text).
using FilePiece = std::function<bool(const char* data, qint64 size)>;
// Reads a regular file, opened as above, in pieces of at most 1 MiB up to the size it had when
// opened: a file that grows meanwhile cannot keep the read going, one shortened meanwhile ends it
// early. false when the file cannot be opened or read, is no regular file, or a piece ended the read.
bool readRegularFileInPieces(const QString& path, const FilePiece& piece, QString* errorText = nullptr);

// A modification time that the reader did not give.
constexpr qint64 unknownFileTime = std::numeric_limits<qint64>::min();
// The same, also giving the file's modification time as the open found it: milliseconds since the
// epoch (UTC), cut to whole milliseconds as QFileInfo counts them; unknownFileTime where this
// system's reader does not give it. The file's times then need no second look by its name.
bool readRegularFileInPieces(const QString& path, const FilePiece& piece, QString* errorText, qint64* modifiedMSecs);
