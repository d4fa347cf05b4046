#pragma once
#include <QtGlobal>

class QFile;

// A memory map of part of an open file, let go with it: read-only for a file opened only for
// reading, writable (written back to the file) for one opened for writing. The updater opens its
// files through the system's own calls (sharing, delete on close) and hands the descriptor to
// QFile, whose own map does not work on such a file on every system; this one does.
class FileMap
{
public:
    FileMap(QFile& file, qint64 offset, qint64 size);
    ~FileMap();
    FileMap(const FileMap&) = delete;
    FileMap& operator=(const FileMap&) = delete;

    // A map of 0 bytes is no map, but nothing is missing from it.
    bool ok(qint64 size) const { return bytes != nullptr || size <= 0; }
    char* data() const { return bytes; }

private:
    QFile& file;
    void* view = nullptr; // what the system mapped, which may begin before offset
    char* bytes = nullptr;
};
