/*
 * Writes UTF-8 through the C library's own streams, so that it stays in order with other stdio
 * output.
 */
#include "core/standardtext.h"

#include <cstdio>

void writeStandardText(StandardStream stream, const QString& text)
{
    FILE* file = stream == StandardStream::Output ? stdout : stderr;
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), file);
    std::fflush(file);
}
