// A compressed buffer as a server or an archive may send it, unpacked with a limit: the first
// two bytes give the limit (0 to 65535), the rest is the buffer.
#include "packages/compression.h"
#include "fuzzsupport.h"

#include <QtEndian>

int fuzzOne(const uint8_t* data, size_t size)
{
    fuzz::setUp();
    if (size < 2)
        return 0;
    const qint64 limit = qFromBigEndian<quint16>(data);
    const QByteArray input(reinterpret_cast<const char*>(data) + 2, int(size - 2));
    const QByteArray output = decompressBuffer(input, limit);
    if (output.size() > limit)
        fuzz::fail("more than the limit");
    // Within the limit the result is what qUncompress reads; its prefix is checked first so
    // that qUncompress itself cannot be driven to a large allocation.
    if (input.size() >= 5 && qFromBigEndian<quint32>(input.constData()) <= quint32(limit)) {
        const QByteArray reference = qUncompress(input);
        if (reference.size() <= limit && output != reference)
            fuzz::fail("differs from qUncompress");
    }
    return 0;
}
