#pragma once
#include <QString>

enum class StandardStream { Output, Error };

// Writes text to standard output or standard error as it stands (line ends included) and flushes
// it. A Windows console is given the characters themselves, so German letters show whatever its
// code page; a file, a pipe or a POSIX terminal gets UTF-8, which scripts and log readers expect.
void writeStandardText(StandardStream stream, const QString& text);
