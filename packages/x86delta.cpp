#include "packages/x86delta.h"
#include "packages/x86deltaformat.h"

#include "packages/suffixdeltaformat.h"
#include "packages/zstdframereader.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

const char x86DeltaMethod[] = "x86diff";

QString x86DeltaName(const QString& newHash, const QString& oldHash)
{
    return newHash + QLatin1String(".x86diff.") + oldHash + QLatin1String(".bin");
}

quint64 AddressMap::map(quint64 address) const
{
    auto after = std::upper_bound(pieces.begin(), pieces.end(), address,
                                  [](quint64 value, const AddressMapPiece& piece) { return value < piece.oldAddress; });
    if (after == pieces.begin())
        return address;
    const AddressMapPiece& piece = *(after - 1);
    return address - piece.oldAddress + piece.newAddress;
}

quint64 predictReference(const ImageReference& reference, quint64 oldValue, const AddressMap& map)
{
    const quint64 target = map.map(referencedAddress(reference, oldValue));
    switch (reference.form) {
    case ReferenceForm::Absolute:
        break;
    case ReferenceForm::Relative:
        return target - map.map(reference.base);
    case ReferenceForm::Backward:
        return map.map(reference.base) - target;
    }
    return target;
}

bool looksLikeX86Image(const QByteArray& body)
{
    return parseExecutableImage(ByteView{body.constData(), body.size()}).valid;
}

namespace {

constexpr qint64 pieceSize = 64 * 1024;

enum Frame { MapFrame, ControlFrame, DifferenceFrame, ExtraFrame };

struct Header {
    quint64 oldSize = 0;
    quint64 newSize = 0;
    quint64 frameSizes[x86DeltaFrameCount] = {};
    quint64 contentSizes[x86DeltaFrameCount] = {};
    quint64 copied = 0;   // the bytes the triples copy: the new size less the extra bytes
};

bool readHeader(ByteView delta, qint64 oldSize, qint64 expectedSize, Header* header, QString* error)
{
    if (delta.size < x86DeltaHeaderSize || memcmp(delta.data, x86DeltaMagic, x86DeltaMagicSize) != 0) {
        *error = QStringLiteral("not an x86-64 delta");
        return false;
    }
    header->oldSize = readLittleEndian64(delta.data + 8);
    header->newSize = readLittleEndian64(delta.data + 16);
    if (expectedSize < 0 || header->newSize != quint64(expectedSize) || header->oldSize != quint64(oldSize)) {
        *error = QStringLiteral("delta made for bodies of other sizes");
        return false;
    }
    // Each frame length is bounded by what is left, so their sum cannot overflow.
    quint64 left = quint64(delta.size) - x86DeltaHeaderSize;
    quint64 offset = x86DeltaHeaderSize;
    for (int i = 0; i < x86DeltaFrameCount; ++i) {
        header->frameSizes[i] = readLittleEndian64(delta.data + 24 + 8 * i);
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
    const quint64 newSize = header->newSize;
    const quint64 extra = header->contentSizes[ExtraFrame];
    header->copied = newSize - qMin(extra, newSize);
    // Each number takes at least one byte and a map piece two; a run of differences encodes at
    // least two bytes (else it would be part of the run before it) in at most three bytes more.
    if (header->contentSizes[MapFrame] > quint64(x86DeltaMaxMapEntries) * 2 * x86DeltaMaxNumberSize
        || header->contentSizes[ControlFrame] > (newSize + 1) * 3 * x86DeltaMaxNumberSize || extra > newSize
        || header->contentSizes[DifferenceFrame] > 2 * header->copied + 2 * x86DeltaMaxNumberSize) {
        *error = QStringLiteral("stream sizes do not fit the body size");
        return false;
    }
    return true;
}

// A stream of the container with the count of its content bytes still to read.
class Stream
{
public:
    bool open(const char* frame, quint64 frameSize, quint64 contentSize, QString* error)
    {
        left = contentSize;
        return reader.open(frame, frameSize, suffixDeltaWindowLog, error);
    }

    quint64 remaining() const { return left; }

    bool read(char* target, quint64 count, QString* error)
    {
        if (count > left) {
            *error = QStringLiteral("a stream ends early");
            return false;
        }
        left -= count;
        return reader.read(target, size_t(count), error);
    }

    bool number(quint64* value, QString* error)
    {
        *value = 0;
        for (int i = 0; i < x86DeltaMaxNumberSize; ++i) {
            char byte;
            if (!read(&byte, 1, error))
                return false;
            const quint64 bits = quint64(quint8(byte) & 0x7f);
            // The tenth byte holds the 64th bit alone.
            if (i == x86DeltaMaxNumberSize - 1 && bits > 1)
                break;
            *value |= bits << (7 * i);
            if (!(quint8(byte) & 0x80))
                return true;
        }
        *error = QStringLiteral("a number in a stream is too long");
        return false;
    }

    bool atEnd(QString* error)
    {
        if (left != 0) {
            *error = QStringLiteral("a stream holds more than its triples use");
            return false;
        }
        return reader.atEnd(error);
    }

private:
    ZstdFrameReader reader;
    quint64 left = 0;
};

qint64 unzigzag(quint64 value)
{
    return qint64(value >> 1) ^ -qint64(value & 1);
}

// Pieces: the old address's distance from the piece before (for the first, the address itself;
// at least 1 for the others), then how far the piece moves, zigzag-encoded.
bool readMap(Stream& stream, AddressMap* map, QString* error)
{
    std::vector<AddressMapPiece> pieces;
    quint64 oldAddress = 0;
    while (stream.remaining() > 0) {
        quint64 distance, move;
        if (pieces.size() == size_t(x86DeltaMaxMapEntries)) {
            *error = QStringLiteral("the address map has too many pieces");
            return false;
        }
        if (!stream.number(&distance, error) || !stream.number(&move, error))
            return false;
        if (!pieces.empty() && (distance == 0 || oldAddress + distance < oldAddress)) {
            *error = QStringLiteral("the address map is not in ascending order");
            return false;
        }
        oldAddress += distance;
        pieces.push_back(AddressMapPiece{oldAddress, oldAddress + quint64(unzigzag(move))});
    }
    if (!stream.atEnd(error))
        return false;
    *map = AddressMap(std::move(pieces));
    return true;
}

// The differences of the copies, run by run: so many zero bytes, then so many bytes as they are.
class DifferenceRuns
{
public:
    DifferenceRuns(Stream& runs, quint64 total) : stream(runs), left(total) {}

    bool read(char* target, quint64 count, QString* error)
    {
        while (count > 0) {
            if (zeros == 0 && literals == 0) {
                if (!stream.number(&zeros, error) || !stream.number(&literals, error))
                    return false;
                if ((zeros == 0 && literals == 0) || zeros > left || literals > left - zeros) {
                    *error = QStringLiteral("a run of differences is empty or too long");
                    return false;
                }
                left -= zeros + literals;
            }
            const quint64 zeroPart = qMin(zeros, count);
            memset(target, 0, size_t(zeroPart));
            zeros -= zeroPart;
            target += zeroPart;
            count -= zeroPart;
            const quint64 literalPart = qMin(literals, count);
            if (!stream.read(target, literalPart, error))
                return false;
            literals -= literalPart;
            target += literalPart;
            count -= literalPart;
        }
        return true;
    }

    bool atEnd(QString* error)
    {
        if (zeros != 0 || literals != 0 || left != 0) {
            *error = QStringLiteral("a stream holds more than its triples use");
            return false;
        }
        return stream.atEnd(error);
    }

private:
    Stream& stream;
    quint64 left;   // of all the copies' bytes, not yet in a run
    quint64 zeros = 0;
    quint64 literals = 0;
};

quint64 readField(const char* at, int size)
{
    return size == 4 ? qFromLittleEndian<quint32>(at) : qFromLittleEndian<quint64>(at);
}

void writeField(char* at, int size, quint64 value)
{
    if (size == 4)
        qToLittleEndian<quint32>(quint32(value), at);
    else
        qToLittleEndian<quint64>(value, at);
}

// Rebuilds copied bytes: each the next difference byte plus the old byte, and each reference of
// the old body inside the copy its prediction plus the difference's field.
class CopyRebuilder
{
public:
    CopyRebuilder(ByteView oldBody, const ExecutableImage& image, const AddressMap& map)
        : old(oldBody), scan(image, oldBody), addresses(map), difference(size_t(pieceSize)), piece(size_t(pieceSize))
    {
    }

    bool copy(DifferenceRuns& stream, qint64 from, qint64 count, const BodySink& sink, QString* error)
    {
        const qint64 end = from + count;
        for (qint64 at = from; at < end;) {
            qint64 pieceEnd = qMin(at + pieceSize, end);
            references.clear();
            // A piece never splits a field: it ends before one that would reach past it. Fields are
            // at most 8 bytes, so the scan need not look further; looking on to the copy's end made
            // every piece of a long copy without references scan the rest of it.
            scan.scan(at, qMin(end, pieceEnd + 7), [&](const ImageReference& reference) {
                if (reference.offset + reference.size > pieceEnd) {
                    if (reference.offset < pieceEnd)
                        pieceEnd = reference.offset;
                    return false;
                }
                references.push_back(reference);
                return true;
            });
            const qint64 length = pieceEnd - at;
            if (!stream.read(difference.data(), quint64(length), error))
                return false;
            const char* oldBytes = old.data + at;
            for (qint64 i = 0; i < length; ++i)
                piece[size_t(i)] = char(quint8(difference[size_t(i)]) + quint8(oldBytes[i]));
            for (const ImageReference& reference : references) {
                const qint64 into = reference.offset - at;
                const quint64 prediction = predictReference(reference, readField(oldBytes + into, reference.size), addresses);
                writeField(piece.data() + into, reference.size,
                           prediction + readField(difference.data() + into, reference.size));
            }
            if (!sink(piece.data(), length, error))
                return false;
            at = pieceEnd;
        }
        return true;
    }

private:
    ByteView old;
    ReferenceScan scan;
    const AddressMap& addresses;
    std::vector<ImageReference> references;
    std::vector<char> difference;
    std::vector<char> piece;
};

bool emitExtra(Stream& stream, quint64 count, std::vector<char>& piece, const BodySink& sink, QString* error)
{
    while (count > 0) {
        const size_t part = size_t(qMin<quint64>(count, quint64(pieceSize)));
        if (!stream.read(piece.data(), part, error) || !sink(piece.data(), qint64(part), error))
            return false;
        count -= part;
    }
    return true;
}

} // namespace

bool applyX86Delta(ByteView oldBody, ByteView delta, qint64 expectedSize, const BodySink& sink, QString* error)
{
    Header header;
    if (oldBody.size < 0 || delta.size < 0 || !readHeader(delta, oldBody.size, expectedSize, &header, error))
        return false;
    Stream streams[x86DeltaFrameCount];
    const char* frame = delta.data + x86DeltaHeaderSize;
    for (int i = 0; i < x86DeltaFrameCount; ++i) {
        if (!streams[i].open(frame, header.frameSizes[i], header.contentSizes[i], error))
            return false;
        frame += header.frameSizes[i];
    }
    AddressMap map;
    if (!readMap(streams[MapFrame], &map, error))
        return false;
    const ExecutableImage image = parseExecutableImage(oldBody);
    CopyRebuilder rebuilder(oldBody, image, map);
    DifferenceRuns differences(streams[DifferenceFrame], header.copied);
    std::vector<char> piece(static_cast<size_t>(pieceSize));
    const quint64 oldSize = quint64(oldBody.size);
    quint64 oldPosition = 0;
    quint64 written = 0;
    quint64 copyLeft = header.copied;
    quint64 extraLeft = header.contentSizes[ExtraFrame];
    for (quint64 t = 0; streams[ControlFrame].remaining() > 0; ++t) {
        quint64 copy, extra, seekBits;
        if (!streams[ControlFrame].number(&copy, error) || !streams[ControlFrame].number(&extra, error)
            || !streams[ControlFrame].number(&seekBits, error))
            return false;
        const qint64 seek = unzigzag(seekBits);
        // oldPosition <= oldSize holds throughout, so none of these differences wraps.
        if (copy > copyLeft || copy > oldSize - oldPosition || extra > extraLeft || (t > 0 && copy == 0 && extra == 0)) {
            *error = QStringLiteral("a triple reaches beyond its streams or the old body");
            return false;
        }
        const quint64 after = oldPosition + copy;
        if ((seek < 0 && quint64(-(seek + 1)) + 1 > after) || (seek > 0 && quint64(seek) > oldSize - after)) {
            *error = QStringLiteral("a triple moves outside the old body");
            return false;
        }
        if (!rebuilder.copy(differences, qint64(oldPosition), qint64(copy), sink, error)
            || !emitExtra(streams[ExtraFrame], extra, piece, sink, error))
            return false;
        copyLeft -= copy;
        extraLeft -= extra;
        written += copy + extra;
        oldPosition = seek < 0 ? after - (quint64(-(seek + 1)) + 1) : after + quint64(seek);
    }
    if (written != header.newSize) {
        *error = QStringLiteral("the triples make a body of another size");
        return false;
    }
    return streams[ControlFrame].atEnd(error) && differences.atEnd(error) && streams[ExtraFrame].atEnd(error);
}
