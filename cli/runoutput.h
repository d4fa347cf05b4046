#pragma once
#include "core/logline.h"

#include <QFile>
#include <QString>

// Where an unattended run writes its lines: plain text on standard output (errors on standard
// error) and, with a log file, the same lines appended there with a time stamp.
// When standard error is a terminal, a progress line is kept there too, redrawn in place and
// cleared before any other line; it never reaches a pipe, a file or the log.
class RunOutput
{
public:
    RunOutput();
    ~RunOutput() { endProgress(); }
    RunOutput(const RunOutput&) = delete;
    RunOutput& operator=(const RunOutput&) = delete;

    // false with errorText when the log file cannot be opened for appending.
    bool openLog(const QString& path, QString* errorText);

    void line(const QString& text);
    void errorLine(const QString& text);
    // The log of a finished step, one line per entry; its error entries as error lines.
    void log(const LogText& entries);

    void progress(int value, int maximum);
    void endProgress();

private:
    void write(const QString& text, bool error);

    QFile logFile;
    const bool progressShown;
    QByteArray progressLine; // as it stands on the terminal; empty: none
};
