/*
 * Rebuilds a new body from an old one and a delta container, streaming the result to a sink.
 * readHeader() first checks the sizes and the three frames; then each frame gets a FrameReader,
 * and the control triples say how many bytes to take from the difference stream (added to old
 * bytes), how many from the extra stream, and where to move in the old body. The sink gets bytes
 * before the frames are read to their ends, so its output counts only once applySuffixDelta() has
 * returned true.
 */
#include "packages/suffixdelta.h"
#include "packages/suffixdeltaformat.h"

#include <zstd.h>

#include <cstring>
#include <memory>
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
    quint64 value = 0;
    // Little-endian: starting at the last byte, each step shifts the earlier ones up, so 00 01
    // followed by six zeros gives 256. The quint8 cast keeps a negative char from setting the
    // higher bits.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | quint8(bytes[i]);
    return value;
}

struct DContextFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// One of the container's frames, decoded on demand into a small buffer.
class FrameReader
{
public:
    bool open(const char* data, quint64 size, QString* error)
    {
        context.reset(ZSTD_createDCtx());
        if (!context) {
            *error = QStringLiteral("out of memory");
            return false;
        }
        // zstd refuses a frame that needs a larger window, which bounds the memory a container can
        // ask for.
        const size_t set = ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, suffixDeltaWindowLog);
        if (ZSTD_isError(set)) {
            *error = QString::fromLatin1(ZSTD_getErrorName(set));
            return false;
        }
        // Only the pointer is kept, so the container's bytes must stay valid while this reader is
        // in use.
        input = ZSTD_inBuffer{data, size_t(size), 0};
        buffer.resize(pieceSize);
        return true;
    }

    bool read(char* target, size_t count, QString* error)
    {
        while (count > 0) {
            // position == filled means the buffer is used up. One read may span several refills,
            // and a count of 0 does not touch the frame.
            if (position == filled && !refill(error))
                return false;
            const size_t part = qMin(count, filled - position);
            memcpy(target, buffer.data() + position, part);
            position += part;
            target += part;
            count -= part;
        }
        return true;
    }

    // Everything read: the frame is complete and nothing of it is left.
    bool atEnd(QString* error)
    {
        // When the buffer is used up but the frame is not done, refill() is expected to fail:
        // success would mean surplus bytes. It still has to run, since zstd may have the frame's
        // end left to process after the last content byte; frameDone then tells a proper end from
        // an error.
        if (position != filled || (!frameDone && refill(error)) || !frameDone || input.pos != input.size) {
            *error = QStringLiteral("a stream holds more than its triples use");
            return false;
        }
        return true;
    }

private:
    bool refill(QString* error)
    {
        position = filled = 0;
        // A call may consume input, such as the frame header, without producing output, so this
        // repeats until there are bytes or a reason to stop.
        while (filled == 0) {
            if (frameDone) {
                *error = QStringLiteral("a stream ends early");
                return false;
            }
            ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
            const size_t inputBefore = input.pos;
            const size_t result = ZSTD_decompressStream(context.get(), &output, &input);
            if (ZSTD_isError(result)) {
                *error = QString::fromLatin1(ZSTD_getErrorName(result));
                return false;
            }
            filled = output.pos;
            frameDone = result == 0;
            // No output and no input consumed means the data ran out inside the frame; without
            // this test the loop would not end.
            if (filled == 0 && !frameDone && input.pos == inputBefore) {
                *error = QStringLiteral("a stream is cut short");
                return false;
            }
        }
        return true;
    }

    std::unique_ptr<ZSTD_DCtx, DContextFree> context;
    ZSTD_inBuffer input{nullptr, 0, 0};
    std::vector<char> buffer;
    size_t position = 0;
    size_t filled = 0;
    bool frameDone = false;
};

struct Header {
    quint64 oldSize = 0;
    quint64 newSize = 0;
    quint64 frameSizes[3] = {0, 0, 0};   // control, difference, extra
    quint64 contentSizes[3] = {0, 0, 0};
};

// A whole single frame of exactly `size` bytes that announces its content size.
bool frameContentSize(const char* frame, quint64 size, quint64* contentSize)
{
    // Unequal sizes mean that other bytes follow the first frame. An empty stream still needs a
    // frame of its own, as a length of 0 is an error here.
    const size_t whole = ZSTD_findFrameCompressedSize(frame, size_t(size));
    if (ZSTD_isError(whole) || whole != size)
        return false;
    const unsigned long long content = ZSTD_getFrameContentSize(frame, size_t(size));
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR)
        return false;
    *contentSize = content;
    return true;
}

bool readHeader(ByteView delta, qint64 oldSize, qint64 expectedSize, Header* header, QString* error)
{
    if (delta.size < suffixDeltaHeaderSize || memcmp(delta.data, suffixDeltaMagic, suffixDeltaMagicSize) != 0) {
        *error = QStringLiteral("not a suffix-array delta");
        return false;
    }
    header->oldSize = readU64(delta.data + 8);
    header->newSize = readU64(delta.data + 16);
    // The sign of expectedSize is tested before the cast, which would turn -1 into a huge size.
    if (expectedSize < 0 || header->newSize != quint64(expectedSize) || header->oldSize != quint64(oldSize)) {
        *error = QStringLiteral("delta made for bodies of other sizes");
        return false;
    }
    // Each frame length is bounded by what is left, so their sum cannot overflow.
    quint64 left = quint64(delta.size) - suffixDeltaHeaderSize;
    quint64 offset = suffixDeltaHeaderSize;
    for (int i = 0; i < 3; ++i) {
        // The three lengths lie at bytes 24, 32 and 40. Each is compared with what is left before
        // zstd looks at the frame, so the look stays within the delta.
        header->frameSizes[i] = readU64(delta.data + 24 + 8 * i);
        if (header->frameSizes[i] > left
            || !frameContentSize(delta.data + offset, header->frameSizes[i], &header->contentSizes[i])) {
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
    // For a new body of 100 bytes with 70 difference bytes, the extra stream must announce 30 and
    // there may be at most 101 triples. The difference size is compared with newSize first, so
    // that the subtraction after it cannot wrap.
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
bool emitBytes(FrameReader& stream, const char* old, quint64 count, const BodySink& sink, QString* error)
{
    std::vector<char> piece(size_t(qMin<quint64>(count, pieceSize)));
    while (count > 0) {
        const size_t part = size_t(qMin<quint64>(count, pieceSize));
        if (!stream.read(piece.data(), part, error))
            return false;
        if (old) {
            // The sum wraps modulo 256, undoing the builder's subtraction: difference 10 on old
            // byte 250 gives 4.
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

// A triple with copy 5, extra 2 and seek -3 at old position 0 writes 7 bytes and leaves the old
// position at 0 + 5 - 3 = 2. Each triple is checked in full before its bytes are read or passed to
// the sink.
bool applySuffixDelta(ByteView oldBody, ByteView delta, qint64 expectedSize, const BodySink& sink, QString* error)
{
    Header header;
    if (oldBody.size < 0 || delta.size < 0 || !readHeader(delta, oldBody.size, expectedSize, &header, error))
        return false;
    FrameReader streams[3];
    const char* frame = delta.data + suffixDeltaHeaderSize;
    for (int i = 0; i < 3; ++i) {
        if (!streams[i].open(frame, header.frameSizes[i], error))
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
        // The same 64 bits taken as a signed number; negative seeks move back in the old body.
        memcpy(&seek, &seekBits, sizeof seek);
        // oldPosition <= oldSize holds throughout, so none of these differences wraps.
        if (copy > differenceLeft || copy > oldSize - oldPosition || extra > extraLeft
            || (t > 0 && copy == 0 && extra == 0)) {
            *error = QStringLiteral("a triple reaches beyond its streams or the old body");
            return false;
        }
        // The seek counts from the end of the copied bytes. A negative one is turned into its size
        // as -(seek + 1) + 1, because negating the smallest qint64 directly would overflow: for -3
        // that is 2 + 1 = 3.
        const quint64 after = oldPosition + copy;
        if ((seek < 0 && quint64(-(seek + 1)) + 1 > after) || (seek > 0 && quint64(seek) > oldSize - after)) {
            *error = QStringLiteral("a triple moves outside the old body");
            return false;
        }
        if (!emitBytes(streams[1], oldBody.data + oldPosition, copy, sink, error)
            || !emitBytes(streams[2], nullptr, extra, sink, error))
            return false;
        differenceLeft -= copy;
        extraLeft -= extra;
        written += copy + extra;
        oldPosition = seek < 0 ? after - (quint64(-(seek + 1)) + 1) : after + quint64(seek);
    }
    // The header check only fits the announced stream sizes to newSize; this makes sure that the
    // triples used all of it.
    if (written != header.newSize) {
        *error = QStringLiteral("the triples make a body of another size");
        return false;
    }
    // Reading each frame to its end also lets zstd compare the checksum that the builder stores
    // there.
    return streams[0].atEnd(error) && streams[1].atEnd(error) && streams[2].atEnd(error);
}

bool looksLikeNativeCode(const QByteArray& body)
{
    // The literal is split because E is a hex digit and would otherwise be read as part of the \x
    // escape.
    if (body.startsWith("\x7f" "ELF"))
        return true;
    // The size test makes bytes 0x3c to 0x3f readable and keeps size - 4 below from going
    // negative.
    if (!body.startsWith("MZ") || body.size() < 0x40)
        return false;
    const quint32 peOffset = quint32(quint8(body[0x3c])) | quint32(quint8(body[0x3d])) << 8
                           | quint32(quint8(body[0x3e])) << 16 | quint32(quint8(body[0x3f])) << 24;
    // Comparing with size - 4 avoids a sum that could wrap: in a body of 64 bytes the last offset
    // allowed is 60. memcmp is given the length because the signature contains null bytes.
    return peOffset <= quint32(body.size() - 4) && memcmp(body.constData() + peOffset, "PE\0\0", 4) == 0;
}
