/*
 * Turns the argument list into plain values in one pass: the options are declared, parsed and then
 * converted one by one. Parsing neither exits nor prints, so a bad argument cannot stop the run
 * here. Text that does not convert falls back to a fixed value, and the caller is not told.
 */
#include "core/commandline.h"
#include "core/coretexts.h"

#include <QCommandLineParser>
#include <QCoreApplication>

namespace {

QCommandLineOption valueOption(const char* name, const char* valueName, const char* description)
{
    QCommandLineOption option(QString::fromLatin1(name), CoreTexts::tr(description), CoreTexts::tr(valueName), QString());
    return option;
}
}

QString stripQuotes(const QString& text)
{
    // Trimming comes first, so that a quote behind outer blanks is found. Each end loses at most
    // one quote, independently of the other: a path with only a closing quote is cleaned too, and
    // a lone quote gives an empty text.
    QString result = text.trimmed();
    if (result.startsWith(QLatin1Char('"')))
        result.remove(0, 1);
    if (result.endsWith(QLatin1Char('"')))
        result.chop(1);
    return result;
}

quint32 productNumber(const QString& productValue)
{
    bool ok = false;
    // The whole text must be a decimal number within 32 bits: "12a", "-1" and "4294967296" all
    // give 0, which a caller cannot tell from a given "0".
    const quint32 value = productValue.toUInt(&ok, 10);
    return ok ? value : 0;
}

CommandLineValues parseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QCoreApplication::applicationName() + QLatin1String(" Kommandozeile"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption conf = valueOption("conf", "Konfigurationsdatei", "XML-Konfigurationsdatei");
    const QCommandLineOption offline = valueOption("offline", "Offline-Updatedatei", "Offline-Updatedatei");
    const QCommandLineOption mode = valueOption("mode", "Modus",
        "Arbeitsmodus: 1=Dateien erstellen, 2=Nach Updates suchen, 3=Neuen Updater installieren");
    const QCommandLineOption os = valueOption("os", "OS", "Betriebssystem simulieren");
    const QCommandLineOption product = valueOption("product", "Produktyp", "Produktyp");
    const QCommandLineOption processId = valueOption("processid", "Prozess-ID", "Prozess-ID Aufrufer");
    const QCommandLineOption bit = valueOption("bit", "Bit-Information", "Bit-Information");
    const QCommandLineOption debug(QStringLiteral("debug"), CoreTexts::tr("Diagnosezeilen ausgeben"));
    parser.addOptions({conf, offline, mode, os, product, processId, bit, debug});
    // A rejected command line is not reported: whatever was recognised keeps its value.
    parser.parse(arguments);

    CommandLineValues values;
    values.configurationPath = stripQuotes(parser.value(conf));

    bool ok = false;
    const QString modeText = parser.value(mode);
    const int modeValue = modeText.toInt(&ok, 10);
    // 0 and unreadable text keep the default 2. Other numbers pass without a range check, so the
    // caller must expect values outside 1 to 3.
    if (!modeText.isEmpty() && ok && modeValue != 0)
        values.mode = modeValue;

    values.simulatedOs = parser.value(os);

    const QString pidText = parser.value(processId);
    if (!pidText.isEmpty())
        values.callerProcessId = productNumber(pidText);

    const QString bitText = parser.value(bit);
    if (!bitText.isEmpty()) {
        const quint32 bits = bitText.toUInt(&ok, 10);
        // Only the number 64 selects 64 bit; "32" and "x64" both give false.
        values.bit64 = ok && bits == 64;
    }

    values.offlineArchivePath = stripQuotes(parser.value(offline));
    values.productValue = parser.value(product);
    values.debug = parser.isSet(debug);
    return values;
}
