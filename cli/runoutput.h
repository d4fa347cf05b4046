#pragma once
#include <QFile>
#include <QString>

// Where an unattended run writes its lines: plain text on standard output (errors on standard
// error) and, with a log file, the same lines appended there with a time stamp.
class RunOutput
{
public:
    // false with errorText when the log file cannot be opened for appending.
    bool openLog(const QString& path, QString* errorText);

    void line(const QString& text);
    void errorLine(const QString& text);
    // The HTML log of a finished step, one line per entry; its red entries as error lines.
    void logHtml(const QString& html);

private:
    void write(const QString& text, bool error);

    QFile logFile;
};

// One HTML log entry as plain text: tags dropped, escaped characters restored.
QString plainLogLine(const QString& htmlLine);
