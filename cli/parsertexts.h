#pragma once
#include <QTranslator>

// German for the texts of Qt's command-line parser: its errors (an unknown option, a missing or
// unexpected value) and the headings of the help. Qt's own German catalogue, which the command
// line also installs, lacks most of them. Installed above it while the command line is parsed, it
// leaves every other text alone.
class ParserTexts final : public QTranslator
{
public:
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;
};
