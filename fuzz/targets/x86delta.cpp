// An x86-64 delta as a server (or a proxy on the way) may send it, applied to an installed file,
// which may itself be any bytes: its headers and code are read to find its references. The first
// three bytes give the old body's length (little-endian, at most the rest), the next three the
// size the catalogue announces; the old body follows, then the container. A rebuilt body must
// have exactly the announced size, handed out in pieces of at most 64 KiB.
#include "packages/x86delta.h"
#include "fuzzsupport.h"

int fuzzOne(const uint8_t* data, size_t size)
{
    fuzz::setUp();
    if (size < 6)
        return 0;
    const size_t oldSize = qMin(size_t(data[0] | (data[1] << 8) | (data[2] << 16)), size - 6);
    const qint64 expectedSize = data[3] | (data[4] << 8) | (data[5] << 16);
    const char* rest = reinterpret_cast<const char*>(data) + 6;
    qint64 rebuilt = 0;
    QString error;
    const bool ok = applyX86Delta(ByteView{rest, qint64(oldSize)}, ByteView{rest + oldSize, qint64(size - 6 - oldSize)},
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
