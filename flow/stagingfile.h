#pragma once
#include <QString>

class QFile;

// Opens a new staging file in the temporary folder, for reading and writing and unbuffered. It has
// no name that outlives the process: however the process ends, the system removes the file.
// Linux: an unnamed file; other POSIX systems: a file removed at once; Windows: delete on close.
// Returns nullptr with errorText set when the system refuses.
QFile* openStagingFile(QString* errorText);

// Gives the staging file room on disk for length bytes at offset (growing it where needed), so that
// writing them through a memory map cannot run out of space part way, which would end the process
// instead of failing the write. false with errorText set when the disk or a size limit refuses.
bool reserveStagingSpace(QFile& file, qint64 offset, qint64 length, QString* errorText);
