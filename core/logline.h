#pragma once
#include <QList>
#include <QString>

enum class LogLine { Normal, Error };

// One line of an operation's log: a label (our own text, which may hold a path or a number) and up to
// two details (outside input: paths, URLs, server texts), an error line when it reports one. All
// of it is plain text; only logHtml makes HTML of it.
struct LogEntry {
    LogLine kind = LogLine::Normal;
    QString label;
    QString detail1;
    QString detail2;

    bool isError() const { return kind == LogLine::Error; }
    // The line as plain text: the label and the details that are not empty, one space apart.
    QString text() const;

    bool operator==(const LogEntry& other) const
    {
        return kind == other.kind && label == other.label && detail1 == other.detail1 && detail2 == other.detail2;
    }
};

// The text with every character a terminal or a log reader would not show as itself written as an
// escape: "\n", "\r", "\t", "\xHH" below U+0100, "\uHHHH" and "\UHHHHHHHH" above (controls, format
// characters such as a direction override, line separators, unpaired surrogates, unassigned code
// points). A line written through it stays one line, and a file name can neither start a line of
// its own nor send escape sequences to the terminal. Backslashes stay as they are: Windows paths
// hold them.
QString printableLogText(const QString& text);

// The log an operation collects while it runs and shows when it ends; lines are only appended.
using LogText = QList<LogEntry>;

void appendLogLine(LogText& log, LogLine kind, const QString& label,
                   const QString& detail1 = QString(), const QString& detail2 = QString());

// The log as the window's log view shows it: each line as below, "<br>" between them.
QString logHtml(const LogText& log);

// Appends one HTML log line: a bold label and up to two details, red when it reports an error.
// Label and details are plain text and escaped here, the one place their HTML is made.
void appendLogLine(QString& html, LogLine kind, const QString& label,
                   const QString& detail1 = QString(), const QString& detail2 = QString());
