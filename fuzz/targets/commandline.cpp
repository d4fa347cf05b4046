// The command line: the input is split at zero bytes into UTF-8 arguments after the program name.
#include "core/commandline.h"
#include "fuzzsupport.h"

#include <QStringList>

int fuzzOne(const uint8_t* data, size_t size)
{
    fuzz::setUp();
    QStringList arguments{QStringLiteral("kv_updater_2")};
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    for (const QByteArray& argument : input.split('\0'))
        arguments.append(QString::fromUtf8(argument));
    const CommandLineValues values = parseCommandLine(arguments);
    if (values.mode == 0)
        fuzz::fail("mode 0");
    (void)productNumber(values.productValue);
    (void)stripQuotes(values.configurationPath);
    return 0;
}
