#include "cli/runoutput.h"

#include "cli/terminal.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>

RunOutput::RunOutput() : progressShown(standardErrorIsTerminal())
{
}

bool RunOutput::openLog(const QString& path, QString* errorText)
{
    logFile.setFileName(path);
    if (logFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return true;
    *errorText = logFile.errorString();
    return false;
}

void RunOutput::line(const QString& text)
{
    write(text, false);
}

void RunOutput::errorLine(const QString& text)
{
    write(text, true);
}

void RunOutput::log(const LogText& entries)
{
    for (const LogEntry& entry : entries)
        write(entry.text(), entry.isError());
}

void RunOutput::progress(int value, int maximum)
{
    if (!progressShown || maximum <= 0)
        return;
    const int percent = int(qint64(qBound(0, value, maximum)) * 100 / maximum);
    const QByteArray text = QCoreApplication::translate("Unattended", "Fortschritt: %1 von %2 (%3 %)")
                                .arg(value).arg(maximum).arg(percent).toUtf8();
    if (text == progressLine)
        return;
    // Carriage return and spaces: what every terminal and console understands.
    const QByteArray padding(qMax(0, progressLine.size() - text.size()), ' ');
    const QByteArray bytes = '\r' + text + padding;
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
    progressLine = text;
}

void RunOutput::endProgress()
{
    if (progressLine.isEmpty())
        return;
    const QByteArray bytes = '\r' + QByteArray(progressLine.size(), ' ') + '\r';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
    progressLine.clear();
}

void RunOutput::write(const QString& text, bool error)
{
    endProgress();
    const QByteArray bytes = text.toUtf8() + '\n';
    FILE* stream = error ? stderr : stdout;
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
    if (logFile.isOpen()) {
        const QString stamp = QDateTime::currentDateTime().toString(Qt::ISODate);
        logFile.write(stamp.toUtf8() + (error ? " FEHLER " : " ") + bytes);
        logFile.flush();
    }
}
