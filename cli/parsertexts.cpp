/*
 * Translates the texts of QCommandLineParser into German by a linear search through a small table.
 * For another context or a text not in the table it returns a null string, on which Qt asks the
 * next installed translator and finally uses the source text.
 */
#include "cli/parsertexts.h"

#include <cstring>

QString ParserTexts::translate(const char* context, const char* sourceText, const char*, int) const
{
    if (context == nullptr || sourceText == nullptr || std::strcmp(context, "QCommandLineParser") != 0)
        return QString();
    // The English side must equal Qt's source text exactly to be found. Each %1 has to stay in the
    // German text, as it is filled in after the translation.
    static const struct {
        const char* english;
        const char* german;
    } texts[] = {
        {"Unknown option '%1'.", "Unbekannte Option: '%1'."},
        {"Unknown options: %1.", "Unbekannte Optionen: %1."},
        {"Missing value after '%1'.", "Fehlender Wert nach '%1'."},
        {"Unexpected value after '%1'.", "Unerwarteter Wert nach '%1'."},
        {"Usage: %1", "Aufruf: %1"},
        {"[options]", "[Optionen]"},
        {"Options:", "Optionen:"},
        {"Arguments:", "Argumente:"},
        {"Displays help on commandline options.", "Zeigt diese Hilfe."},
        {"Displays help including Qt specific options.", "Zeigt diese Hilfe mit den Optionen von Qt."},
        {"Displays version information.", "Zeigt die Versionsnummer."},
    };
    for (const auto& text : texts) {
        if (std::strcmp(sourceText, text.english) == 0)
            return QString::fromUtf8(text.german);
    }
    return QString();
}
