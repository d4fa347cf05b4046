#pragma once
#include <QString>

class QFile;

// Opens a new staging file in the temporary folder, for reading and writing and unbuffered. It has
// no name that outlives the process: however the process ends, the system removes the file.
// Linux: an unnamed file; other POSIX systems: a file removed at once; Windows: delete on close.
// Returns nullptr with errorText set when the system refuses.
QFile* openStagingFile(QString* errorText);
