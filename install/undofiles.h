#pragma once
#include <QByteArray>
#include <QString>

#include <limits>
#include <memory>

// The file operations of the undo store and of taking a run back. Every path is relative to the
// installation folder (canonical, ending with "/"), "/"-separated and link free as resolveTarget
// gives it; "" is the installation folder itself. Every folder on the way is opened without
// following a link (a link there fails the operation with linkOnTheWayText), and an operation on a
// name acts on what stands there itself: a link is linked, moved or removed, never followed.
// POSIX: relative to the open descriptors of the folders. Windows: by path, every folder below the
// installation folder checked for a reparse point first.

constexpr qint64 undoTimeUnset = std::numeric_limits<qint64>::min();

// Nanoseconds since 1970-01-01 UTC; unset where the system keeps or sets none (POSIX: creation).
struct UndoTimes {
    qint64 created = undoTimeUnset;
    qint64 modified = undoTimeUnset;
    qint64 accessed = undoTimeUnset;
};

enum class UndoEntryKind : quint8 {
    Missing = 0,
    File = 1,
    Folder = 2,
    Link = 3,  // a symbolic link; on Windows any reparse point
    Other = 4, // a FIFO, a device, a socket
};

// What stands at a name.
struct UndoEntryState {
    UndoEntryKind kind = UndoEntryKind::Missing;
    UndoTimes times;
    quint32 attributes = 0; // POSIX: the mode's permission bits; Windows: the file attributes
    qint64 size = 0;
    quint64 volume = 0;     // with index, the entry's identity: device and inode, volume and file index
    quint64 index = 0;

    bool sameEntryAs(const UndoEntryState& other) const
    {
        return kind != UndoEntryKind::Missing && kind == other.kind && volume == other.volume && index == other.index;
    }
};

// true also when nothing stands there (kind Missing).
bool inspectUndoEntry(const QString& root, const QString& path, UndoEntryState* state, QString* errorText);

enum class UndoLink {
    Linked,     // the new name is a hard link of the entry
    Impossible, // the file system has no hard links (FAT), or not for this entry: keep it otherwise
    Failed,
};
// A second name for a file (POSIX: also for a symbolic link) in the store; the entry keeps its own.
UndoLink linkUndoEntry(const QString& root, const QString& from, const QString& to, QString* errorText);

// A copy of a regular file with its permissions (Windows: attributes) and times, on the disk.
bool copyUndoEntry(const QString& root, const QString& from, const QString& to, QString* errorText);

// Renames from to to in one step, replacing a file or link at to (never a folder); on Windows on
// the disk before it returns.
bool moveUndoEntry(const QString& root, const QString& from, const QString& to, QString* errorText);

// Removes the entry itself: a file or link (kind File, Link or Other) or an empty folder (Folder).
// true when nothing stands there. notEmpty, when given, is set for a folder that is not empty.
bool removeUndoEntry(const QString& root, const QString& path, UndoEntryKind kind, QString* errorText,
                     bool* notEmpty = nullptr);

// Removes a folder with everything below it, links removed themselves, never followed.
bool removeUndoTree(const QString& root, const QString& path, QString* errorText);

// Sets the times of a file or folder, never through a link (a link's own times are left).
bool setUndoEntryTimes(const QString& root, const QString& path, const UndoTimes& times, QString* errorText);

// Windows: sets the file attributes kept for the entry. POSIX: the entry keeps its mode itself;
// nothing to do.
bool setUndoEntryAttributes(const QString& root, const QString& path, quint32 attributes, QString* errorText);

// The bytes free for this process on the volume of the installation folder; -1 when unknown.
qint64 undoFreeBytes(const QString& root);
// false where the volume's file system is known to have no hard links (FAT, exFAT): the store
// copies the old bodies there, which needs their size in free space as well.
bool undoVolumeHasHardLinks(const QString& root);

// Where a write of the path that was killed may have left its new file (POSIX: "<path>\.kvnew", a
// name of the writer's own); empty where that name is random (Windows) and cannot be known.
QString undoWriterLeftOver(const QString& path);

// The key under which the store remembers a path it recorded: on Windows names differing only in
// case are one entry.
QString undoPathKey(const QString& path);

// Reads a regular file of at most maxBytes; false when it is missing (errorText empty), larger, or
// cannot be read.
bool readUndoFile(const QString& root, const QString& path, qint64 maxBytes, QByteArray* bytes, QString* errorText);

// A file that grows by appended records, each on the disk before append returns.
class UndoAppendFile
{
public:
    UndoAppendFile();
    ~UndoAppendFile();
    UndoAppendFile(const UndoAppendFile&) = delete;
    UndoAppendFile& operator=(const UndoAppendFile&) = delete;

    // Opens the file for appending, created when missing; a longer file is cut to keepBytes first
    // (-1: kept as it is), so that what follows a torn last record is readable.
    bool open(const QString& root, const QString& path, qint64 keepBytes, QString* errorText);
    bool append(const QByteArray& bytes, QString* errorText);
    bool isOpen() const;
    void close();

private:
    struct Handle;
    std::unique_ptr<Handle> handle;
};
