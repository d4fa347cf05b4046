/*
 * Rebuilds a new body from an old one and a container of three zstd streams. The header is checked
 * first, which fixes the bounds of the frames and the total sizes; then the control triples are
 * run in order, each adding difference bytes to old bytes, passing extra bytes on and moving the
 * position in the old body. Output reaches the sink while later triples are still unchecked, so it
 * counts only once the call has returned true. A helper recognises native code by its file header.
 */
#include "packages/suffixdelta.h"
#include "packages/suffixdeltaformat.h"

#include "packages/zstdframereader.h"

#include <cstring>
#include <vector>

const char suffixDeltaMethod[] = "sadiff";

QString suffixDeltaName(const QString& newHash, const QString& oldHash)
{
    return newHash + QLatin1String(".sadiff.") + oldHash + QLatin1String(".bin");
}

namespace {

constexpr size_t pieceSize = 64 * 1024;

quint64 readU64(const char* bytes)
{
    return readLittleEndian64(bytes);
}

// frameSizes are the packed lengths from the container's header, contentSizes the unpacked lengths
// the frames declare. Both may be half filled when readHeader() fails.
struct Header {
    quint64 oldSize = 0;
    quint64 newSize = 0;
    quint64 frameSizes[3] = {0, 0, 0};   // control, difference, extra
    quint64 contentSizes[3] = {0, 0, 0};
};

bool readHeader(ByteView delta, qint64 oldSize, qint64 expectedSize, Header* header, QString* error)
{
    // The length comes first: the fields below are read at fixed offsets up to byte 48.
    if (delta.size < suffixDeltaHeaderSize || memcmp(delta.data, suffixDeltaMagic, suffixDeltaMagicSize) != 0) {
        *error = QStringLiteral("not a suffix-array delta");
        return false;
    }
    header->oldSize = readU64(delta.data + 8);
    header->newSize = readU64(delta.data + 16);
    // A negative expectedSize is refused before the cast, which would make it a huge unsigned
    // number.
    if (expectedSize < 0 || header->newSize != quint64(expectedSize) || header->oldSize != quint64(oldSize)) {
        *error = QStringLiteral("delta made for bodies of other sizes");
        return false;
    }
    // Each frame length is bounded by what is left, so their sum cannot overflow.
    quint64 left = quint64(delta.size) - suffixDeltaHeaderSize;
    quint64 offset = suffixDeltaHeaderSize;
    for (int i = 0; i < 3; ++i) {
        header->frameSizes[i] = readU64(delta.data + 24 + 8 * i);
        // The length is compared with what is left before the frame is looked at, so the lookup
        // stays within the delta.
        if (header->frameSizes[i] > left
            || !zstdFrameContentSize(delta.data + offset, header->frameSizes[i], &header->contentSizes[i])) {
            *error = QStringLiteral("a stream is not one whole zstd frame within the delta");
            return false;
        }
        left -= header->frameSizes[i];
        offset += header->frameSizes[i];
    }
    if (left != 0) {
        *error = QStringLiteral("bytes after the last stream");
        return false;
    }
    // For a body of 100 bytes at most 101 triples pass, and 70 difference bytes call for exactly
    // 30 extra bytes. The difference size is bounded first, so that the subtraction cannot wrap.
    const quint64 triples = header->contentSizes[0] / suffixDeltaTripleSize;
    // The first triple may be empty, every later one yields at least one byte.
    if (header->contentSizes[0] % suffixDeltaTripleSize != 0 || triples > header->newSize + 1
        || header->contentSizes[1] > header->newSize
        || header->contentSizes[2] != header->newSize - header->contentSizes[1]) {
        *error = QStringLiteral("stream sizes do not fit the body size");
        return false;
    }
    return true;
}

// Adds the difference bytes to `count` old bytes from oldPosition, or passes extra bytes on.
bool emitBytes(ZstdFrameReader& stream, const char* old, quint64 count, const BodySink& sink, QString* error)
{
    // The first piece is the largest, so the buffer fits all later ones: 150000 bytes go out as
    // 65536, 65536 and 18928. A count of 0 reads nothing and never calls the sink.
    std::vector<char> piece(size_t(qMin<quint64>(count, pieceSize)));
    while (count > 0) {
        const size_t part = size_t(qMin<quint64>(count, pieceSize));
        if (!stream.read(piece.data(), part, error))
            return false;
        // A null old marks the extra stream, whose bytes go out unchanged.
        if (old) {
            // The sum wraps at 256, which undoes the builder's subtraction: old 250 and difference
            // 10 give 4.
            for (size_t i = 0; i < part; ++i)
                piece[i] = char(quint8(piece[i]) + quint8(old[i]));
            old += part;
        }
        if (!sink(piece.data(), qint64(part), error))
            return false;
        count -= part;
    }
    return true;
}

} // namespace

bool applySuffixDelta(ByteView oldBody, ByteView delta, qint64 expectedSize, const BodySink& sink, QString* error)
{
    Header header;
    // Negative sizes are turned away before readHeader() casts them to unsigned.
    if (oldBody.size < 0 || delta.size < 0 || !readHeader(delta, oldBody.size, expectedSize, &header, error))
        return false;
    ZstdFrameReader streams[3];
    const char* frame = delta.data + suffixDeltaHeaderSize;
    // Walks the frames by the lengths readHeader() found to fill the delta exactly.
    for (int i = 0; i < 3; ++i) {
        if (!streams[i].open(frame, header.frameSizes[i], suffixDeltaWindowLog, error))
            return false;
        frame += header.frameSizes[i];
    }
    const quint64 oldSize = quint64(oldBody.size);
    quint64 oldPosition = 0;
    quint64 written = 0;
    quint64 differenceLeft = header.contentSizes[1];
    quint64 extraLeft = header.contentSizes[2];
    const quint64 triples = header.contentSizes[0] / suffixDeltaTripleSize;
    for (quint64 t = 0; t < triples; ++t) {
        char triple[suffixDeltaTripleSize];
        if (!streams[0].read(triple, sizeof triple, error))
            return false;
        const quint64 copy = readU64(triple);
        const quint64 extra = readU64(triple + 8);
        const quint64 seekBits = readU64(triple + 16);
        qint64 seek;
        // Takes the 64 bits over unchanged, so a backward move arrives as a negative number.
        memcpy(&seek, &seekBits, sizeof seek);
        // oldPosition <= oldSize holds throughout, so none of these differences wraps.
        if (copy > differenceLeft || copy > oldSize - oldPosition || extra > extraLeft
            || (t > 0 && copy == 0 && extra == 0)) {
            *error = QStringLiteral("a triple reaches beyond its streams or the old body");
            return false;
        }
        const quint64 after = oldPosition + copy;
        // Negating the lowest qint64 would overflow, so 1 is added first and given back after the
        // cast: -5 becomes 4, then 5.
        if ((seek < 0 && quint64(-(seek + 1)) + 1 > after) || (seek > 0 && quint64(seek) > oldSize - after)) {
            *error = QStringLiteral("a triple moves outside the old body");
            return false;
        }
        // Copied bytes come before extra bytes in the new body, and they are read from the
        // position before it moves.
        if (!emitBytes(streams[1], oldBody.data + oldPosition, copy, sink, error)
            || !emitBytes(streams[2], nullptr, extra, sink, error))
            return false;
        differenceLeft -= copy;
        extraLeft -= extra;
        written += copy + extra;
        // From position 100, a copy of 20 and a seek of -50 lead to 70. The test above keeps the
        // result between 0 and oldSize, on which the next round's subtraction relies.
        oldPosition = seek < 0 ? after - (quint64(-(seek + 1)) + 1) : after + quint64(seek);
    }
    // The two stream budgets add up to newSize, so written cannot exceed it; this catches triples
    // that leave bytes unused.
    if (written != header.newSize) {
        *error = QStringLiteral("the triples make a body of another size");
        return false;
    }
    return streams[0].atEnd(error) && streams[1].atEnd(error) && streams[2].atEnd(error);
}

bool looksLikeNativeCode(const QByteArray& body)
{
    if (body.startsWith("\x7f" "ELF"))
        return true;
    // 0x40 bytes are needed for the four offset bytes at 0x3c to 0x3f.
    if (!body.startsWith("MZ") || body.size() < 0x40)
        return false;
    // Little-endian; without the quint8 casts, bytes from 0x80 on could be sign-extended and spoil
    // the higher bits.
    const quint32 peOffset = quint32(quint8(body[0x3c])) | quint32(quint8(body[0x3d])) << 8
                           | quint32(quint8(body[0x3e])) << 16 | quint32(quint8(body[0x3f])) << 24;
    // Comparing with size - 4 avoids a sum that could wrap: 0xfffffffe + 4 would be 2 in 32 bits.
    return peOffset <= quint32(body.size() - 4) && memcmp(body.constData() + peOffset, "PE\0\0", 4) == 0;
}
