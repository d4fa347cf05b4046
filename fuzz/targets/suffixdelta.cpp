// A suffix-array delta as a server (or a proxy on the way) may send it, applied to an installed
// file. The first two bytes give the old body's length (little-endian, at most the rest), the next
// two the size the catalogue announces; the old body follows, then the container. A rebuilt body
// must have exactly the announced size, handed out in pieces of at most 64 KiB.
#include "packages/suffixdelta.h"
#include "fuzzsupport.h"

int fuzzOne(const uint8_t* data, size_t size)
{
    fuzz::setUp();
    if (size < 4)
        return 0;
    const size_t oldSize = qMin(size_t(data[0] | (data[1] << 8)), size - 4);
    const qint64 expectedSize = data[2] | (data[3] << 8);
    const char* rest = reinterpret_cast<const char*>(data) + 4;
    qint64 rebuilt = 0;
    QString error;
    const bool ok = applySuffixDelta(ByteView{rest, qint64(oldSize)}, ByteView{rest + oldSize, qint64(size - 4 - oldSize)},
                                     expectedSize, [&](const char*, qint64 length, QString*) {
                                         if (length <= 0 || length > 64 * 1024)
                                             fuzz::fail("piece of a size out of bounds");
                                         rebuilt += length;
                                         if (rebuilt > expectedSize)
                                             fuzz::fail("rebuilt more than the announced size");
                                         return true;
                                     },
                                     &error);
    if (ok && rebuilt != expectedSize)
        fuzz::fail("rebuilt body differs from the announced size");
    return 0;
}
