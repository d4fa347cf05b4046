#pragma once
#include <QTranslator>

// German for the texts of Qt's command-line parser: its errors (an unknown option, a missing or
// unexpected value) and the headings of the help. Qt has them in English only unless its own
// catalogue is installed, which the updater does not ship for a core application. Installed
// while the command line is parsed, it leaves every other text alone.
class ParserTexts final : public QTranslator
{
public:
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;
};
