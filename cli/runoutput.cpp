#include "cli/runoutput.h"

#include "cli/terminal.h"
#include "core/regularfile.h"
#include "core/standardtext.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMutexLocker>


RunOutput::Settings RunOutput::defaultSettings()
{
    Settings settings;
    settings.progress = standardErrorIsTerminal() ? Progress::InPlace : Progress::Off;
    return settings;
}

RunOutput::RunOutput(const Settings& settings, std::function<qint64()> clock)
    : settings(settings), clock(std::move(clock))
{
    started.start();
    // The parameter of the same name has been moved from, so the member is tested. The timer
    // already runs, as elapsed() needs.
    if (!this->clock)
        this->clock = [this] { return started.elapsed(); };
}

bool RunOutput::openLog(const QString& path, QString* errorText)
{
    // A run as root or SYSTEM must not append to what a link at the log's name points to, nor
    // wait for a FIFO there before it starts.
    return openRegularFileForAppending(logFile, path, errorText) == RegularFileStatus::Opened;
}

void RunOutput::line(const QString& text)
{
    write(text, false);
}

void RunOutput::errorLine(const QString& text)
{
    // Kept whatever the settings say and whether or not a log is open.
    errors.append(text);
    write(text, true);
}

void RunOutput::log(const LogText& entries)
{
    for (const LogEntry& entry : entries) {
        if (entry.isError())
            errorLine(entry.text());
        else
            line(entry.text());
    }
}

void RunOutput::diagnostic(const QString& rawText)
{
    QMutexLocker lock(&mutex);
    const QString text = printableLogText(rawText);
    endProgress();
    writeStandardText(StandardStream::Error, text + QLatin1Char('\n'));
    appendToLog(text, " ");
}

void RunOutput::progress(int value, int maximum)
{
    // A maximum of zero would divide by zero below.
    if (settings.progress == Progress::Off || maximum <= 0)
        return;
    // Widened before multiplying: 30,000,000 of 40,000,000 gives 75, but the product with 100 does
    // not fit a 32-bit int.
    const int percent = int(qint64(qBound(0, value, maximum)) * 100 / maximum);
    stepText = QCoreApplication::translate("Unattended", "Fortschritt: %1 von %2 (%3 %)")
                   .arg(value).arg(maximum).arg(percent);
    showProgress();
}

void RunOutput::download(const QString& text)
{
    if (settings.progress == Progress::Off)
        return;
    downloadText = text;
    showProgress();
}

void RunOutput::showProgress()
{
    QMutexLocker lock(&mutex);
    QStringList parts;
    for (const QString* part : {&stepText, &downloadText}) {
        if (!part->isEmpty())
            parts.append(*part);
    }
    // The download's name comes from the catalogue.
    const QString text = printableLogText(parts.join(QLatin1String(", ")));
    if (text == progressLine || text.isEmpty())
        return;
    if (settings.progress == Progress::Lines) {
        if (!throttle.admit(clock()))
            return;
        writeStandardText(StandardStream::Error, text + QLatin1Char('\n'));
        progressLine = text;
        return;
    }
    // Carriage return and spaces: what every terminal and console understands. The padding counts
    // characters, as the terminal's columns do.
    const QString padding(qMax(0, progressLine.size() - text.size()), QLatin1Char(' '));
    writeStandardText(StandardStream::Error, QLatin1Char('\r') + text + padding);
    progressLine = text;
}

void RunOutput::endProgress()
{
    QMutexLocker lock(&mutex);
    stepText.clear();
    downloadText.clear();
    if (settings.progress == Progress::InPlace && !progressLine.isEmpty()) {
        writeStandardText(StandardStream::Error,
                          QLatin1Char('\r') + QString(progressLine.size(), QLatin1Char(' ')) + QLatin1Char('\r'));
    }
    progressLine.clear();
}

// Lines hold file names, server texts and catalogue values: escaped, none of them can start a line
// of its own in the log or reach the terminal as a control sequence.
void RunOutput::write(const QString& rawText, bool error)
{
    QMutexLocker lock(&mutex);
    const QString text = printableLogText(rawText);
    if (error || !settings.quiet) {
        endProgress();
        writeStandardText(error || settings.textOnStandardError ? StandardStream::Error : StandardStream::Output,
                          text + QLatin1Char('\n'));
    }
    appendToLog(text, error ? " FEHLER " : " ");
}

void RunOutput::appendToLog(const QString& text, const char* mark)
{
    if (!logFile.isOpen())
        return;
    const QString stamp = QDateTime::currentDateTime().toString(Qt::ISODate);
    logFile.write(stamp.toUtf8() + mark + text.toUtf8() + '\n');
    logFile.flush();
}
