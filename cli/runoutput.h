#pragma once
#include "cli/progressthrottle.h"

#include <QElapsedTimer>
#include "core/logline.h"

#include <QFile>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>

#include <functional>

// Where an unattended run writes its lines: plain text on standard output (errors on standard
// error) and, with a log file, the same lines appended there with a time stamp; in both, characters
// that are not printable are escaped (printableLogText), so every line stays one line.
// Progress goes to standard error only, never to the log: on a terminal one line redrawn in
// place and cleared before any other line; asked for on a file or a pipe, a line now and then.
class RunOutput
{
public:
    enum class Progress { Off, InPlace, Lines };
    struct Settings {
        Progress progress = Progress::Off;
        bool quiet = false;             // the console shows the error lines only; the log keeps all
        bool textOnStandardError = false; // standard output is kept for a document at the end
    };
    // Without options: the progress line when standard error is a terminal.
    static Settings defaultSettings();

    RunOutput() : RunOutput(defaultSettings()) {}
    // clock: milliseconds for the progress lines' pace; empty: the time since construction.
    explicit RunOutput(const Settings& settings, std::function<qint64()> clock = {});
    ~RunOutput() { endProgress(); }
    RunOutput(const RunOutput&) = delete;
    RunOutput& operator=(const RunOutput&) = delete;

    // false with errorText when the log file cannot be opened for appending, or is no regular
    // file (a link, a FIFO, a device, a folder).
    bool openLog(const QString& path, QString* errorText);

    void line(const QString& text);
    void errorLine(const QString& text);
    // The log of a finished step, one line per entry; its error entries as error lines.
    void log(const LogText& entries);
    // A diagnostic line (a category's warning, or a debug line that was enabled): on standard
    // error, also with --quiet, and in the log. Any thread may write one.
    void diagnostic(const QString& text);

    void progress(int value, int maximum);
    // The download the run waits for, as one text; empty once it has come.
    void download(const QString& text);
    void endProgress();

    // Every error line written so far, in order.
    const QStringList& errorLines() const { return errors; }

private:
    void write(const QString& text, bool error);
    void appendToLog(const QString& text, const char* mark);
    void showProgress();

    // Diagnostics come from any thread (Qt's network thread warns too); the run's lines from the main one.
    QRecursiveMutex mutex;
    QFile logFile;
    const Settings settings;
    std::function<qint64()> clock;
    QElapsedTimer started;
    ProgressThrottle throttle;
    QString stepText;
    QString downloadText;
    QString progressLine;   // as it stands on the terminal, or as last written; empty: none
    QStringList errors;
};
