// A delta payload as a server (or a proxy on the way) may send it, applied to an installed file.
// The first two bytes give the old body's length (little-endian, at most the rest), the next two
// the size the catalogue announces; the old body follows, then the delta. A rebuilt body must
// have exactly the announced size.
#include "packages/delta.h"
#include "fuzzsupport.h"

int fuzzOne(const uint8_t* data, size_t size)
{
    fuzz::setUp();
    if (size < 4)
        return 0;
    const size_t oldSize = qMin(size_t(data[0] | (data[1] << 8)), size - 4);
    const qint64 expectedSize = data[2] | (data[3] << 8);
    const char* rest = reinterpret_cast<const char*>(data) + 4;
    const QByteArray oldBody(rest, int(oldSize));
    const QByteArray delta(rest + oldSize, int(size - 4 - oldSize));
    QByteArray rebuilt;
    QString error;
    if (applyDelta(oldBody, delta, expectedSize, &rebuilt, &error) && rebuilt.size() != expectedSize)
        fuzz::fail("rebuilt body differs from the announced size");
    return 0;
}
