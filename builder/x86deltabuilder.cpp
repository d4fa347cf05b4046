#include "builder/x86deltabuilder.h"

#include "packages/executableimage.h"
#include "packages/x86delta.h"
#include "packages/x86deltaformat.h"

#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

namespace {

// A copy this short is as likely chance as a moved stretch of the image: it says nothing of where
// addresses went.
constexpr qint64 shortestTellingCopy = 32;

struct Section {
    QByteArray name;
    quint64 address = 0;
    quint64 size = 0;
};

// The loaded sections by name, uninitialised data included (it has no bytes in the file, but
// addresses in it move as well).
std::vector<Section> loadedSections(const QByteArray& body)
{
    std::vector<Section> sections;
    const uchar* data = reinterpret_cast<const uchar*>(body.constData());
    const qint64 size = body.size();
    auto has = [&](qint64 at, qint64 count) { return at >= 0 && count >= 0 && at <= size && count <= size - at; };
    auto u16 = [&](qint64 at) { return has(at, 2) ? qFromLittleEndian<quint16>(data + at) : quint16(0); };
    auto u32 = [&](qint64 at) { return has(at, 4) ? qFromLittleEndian<quint32>(data + at) : quint32(0); };
    auto u64 = [&](qint64 at) { return has(at, 8) ? qFromLittleEndian<quint64>(data + at) : quint64(0); };
    if (body.startsWith("\x7f" "ELF")) {
        const qint64 table = qint64(qMin<quint64>(u64(40), quint64(size)));
        const int count = u16(60);
        const int namesIndex = u16(62);
        if (u16(58) != 64 || !has(table, qint64(count) * 64) || namesIndex >= count)
            return sections;
        const qint64 names = qint64(qMin<quint64>(u64(table + qint64(namesIndex) * 64 + 24), quint64(size)));
        for (int i = 0; i < count; ++i) {
            const qint64 header = table + qint64(i) * 64;
            if (!(u64(header + 8) & 2 /* ALLOC */))
                continue;
            const qint64 name = names + u32(header);
            QByteArray text;
            for (qint64 at = name; has(at, 1) && data[at] != 0 && text.size() < 256; ++at)
                text.append(char(data[at]));
            sections.push_back(Section{text, u64(header + 16), u64(header + 32)});
        }
    } else if (body.startsWith("MZ")) {
        const qint64 pe = u32(0x3c);
        if (!has(pe, 24) || memcmp(data + pe, "PE\0\0", 4) != 0)
            return sections;
        const quint64 base = u64(pe + 24 + 24);
        const qint64 table = pe + 24 + u16(pe + 20);
        for (int i = 0; i < u16(pe + 6) && has(table + qint64(i) * 40, 40); ++i) {
            const qint64 header = table + qint64(i) * 40;
            sections.push_back(Section{QByteArray(reinterpret_cast<const char*>(data + header), 8), base + u32(header + 12),
                                       u32(header + 8)});
        }
    }
    return sections;
}

struct Block {
    quint64 oldAddress;
    quint64 newAddress;
    quint64 length;
};

// Where the copies took each loaded stretch of the old image, cut where a region of either image ends.
std::vector<Block> copiedBlocks(const SuffixMatch& match, const ExecutableImage& oldImage, const ExecutableImage& newImage)
{
    std::vector<Block> blocks;
    auto regionAt = [](const ExecutableImage& image, qint64 offset) -> const ImageRegion* {
        auto after = std::upper_bound(image.regions.begin(), image.regions.end(), offset,
                                      [](qint64 value, const ImageRegion& region) { return value < region.start; });
        if (after == image.regions.begin() || offset >= (after - 1)->end || !(after - 1)->address)
            return nullptr;
        return &*(after - 1);
    };
    qint64 newPosition = 0, oldPosition = 0;
    for (const SuffixDeltaTriple& triple : match.control) {
        for (qint64 at = oldPosition, end = oldPosition + triple.copy; triple.copy >= shortestTellingCopy && at < end;) {
            const qint64 newAt = newPosition + (at - oldPosition);
            const ImageRegion* oldRegion = regionAt(oldImage, at);
            const ImageRegion* newRegion = regionAt(newImage, newAt);
            if (!oldRegion || !newRegion) {
                ++at;
                continue;
            }
            const qint64 length = qMin(qMin(end, oldRegion->end) - at, newRegion->end - newAt);
            blocks.push_back(Block{oldRegion->address + quint64(at - oldRegion->start),
                                   newRegion->address + quint64(newAt - newRegion->start), quint64(length)});
            at += length;
        }
        newPosition += triple.copy + triple.extra;
        oldPosition += triple.copy + triple.seek;
    }
    return blocks;
}

std::vector<AddressMapPiece> addressMapPieces(const QByteArray& oldBody, const QByteArray& newBody,
                                              const SuffixMatch& match, const ExecutableImage& oldImage,
                                              const ExecutableImage& newImage)
{
    // The longest copy of each stretch wins; the old body may be copied from more than once.
    std::vector<Block> blocks = copiedBlocks(match, oldImage, newImage);
    std::stable_sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.length > b.length; });
    std::map<quint64, Block> kept;
    for (const Block& block : blocks) {
        auto next = kept.lower_bound(block.oldAddress);
        if (next != kept.end() && next->first < block.oldAddress + block.length)
            continue;
        if (next != kept.begin() && std::prev(next)->second.oldAddress + std::prev(next)->second.length > block.oldAddress)
            continue;
        kept.emplace(block.oldAddress, block);
    }
    auto covered = [&](quint64 address) {
        auto after = kept.upper_bound(address);
        return after != kept.begin() && std::prev(after)->second.oldAddress + std::prev(after)->second.length > address;
    };
    // A section's start where no copy says otherwise (uninitialised data, or a section whose bytes
    // all changed) moves as the section of its name did.
    std::map<quint64, quint64> pieces;
    const std::vector<Section> oldSections = loadedSections(oldBody);
    std::vector<Section> newSections = loadedSections(newBody);
    for (const Section& section : oldSections) {
        auto partner = std::find_if(newSections.begin(), newSections.end(),
                                    [&](const Section& s) { return s.name == section.name; });
        if (partner == newSections.end())
            continue;
        if (!covered(section.address))
            pieces.emplace(section.address, partner->address);
        newSections.erase(partner);
    }
    for (const auto& block : kept)
        pieces[block.first] = block.second.newAddress;
    std::vector<AddressMapPiece> merged;
    for (const auto& piece : pieces) {
        if (!merged.empty() && merged.back().newAddress - merged.back().oldAddress == piece.second - piece.first)
            continue;
        if (merged.empty() && piece.first == piece.second)
            continue;   // below the first piece nothing moves anyway
        merged.push_back(AddressMapPiece{piece.first, piece.second});
    }
    return merged;
}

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

// Work is cut into pieces of about this many bytes, whatever the number of threads.
constexpr qint64 taskSize = 1 << 20;

// Runs task(0 .. count - 1) on the threads, each thread with a scan of its own (copies of one, so
// that the decoding of the code for its restart points is done once).
void forEachTask(int count, const ReferenceScan& scan, int threads, QThreadPool* pool,
                 const std::function<void(int, ReferenceScan&)>& task)
{
    std::atomic<int> next{0};
    runOnThreads(qMax(1, qMin(threads, count)), pool, [&] {
        ReferenceScan own(scan);
        for (int i = next++; i < count; i = next++)
            task(i, own);
    });
}

// The differences of the copies, each reference of the old body's as its new value minus its
// prediction, as packages/x86delta.cpp rebuilds them.
QByteArray predictedDifferences(const QByteArray& oldBody, const QByteArray& newBody, const SuffixMatch& match,
                                const ReferenceScan& oldScan, const AddressMap& map, int threads, QThreadPool* pool)
{
    struct Copy {
        qint64 newPosition, oldPosition, done, length;
    };
    std::vector<Copy> copies;
    std::vector<size_t> taskStarts{0};
    qint64 newPosition = 0, oldPosition = 0, done = 0, taskBytes = 0;
    for (const SuffixDeltaTriple& triple : match.control) {
        copies.push_back(Copy{newPosition, oldPosition, done, triple.copy});
        done += triple.copy;
        newPosition += triple.copy + triple.extra;
        oldPosition += triple.copy + triple.seek;
        taskBytes += triple.copy;
        if (taskBytes >= taskSize) {
            taskStarts.push_back(copies.size());
            taskBytes = 0;
        }
    }
    taskStarts.push_back(copies.size());
    QByteArray difference(int(done), Qt::Uninitialized);
    char* out = difference.data();
    const char* oldBytes = oldBody.constData();
    const char* newBytes = newBody.constData();
    forEachTask(int(taskStarts.size()) - 1, oldScan, threads, pool, [&](int task, ReferenceScan& scan) {
        for (size_t c = taskStarts[size_t(task)]; c < taskStarts[size_t(task) + 1]; ++c) {
            const Copy& copy = copies[c];
            for (qint64 i = 0; i < copy.length; ++i)
                out[copy.done + i] = char(quint8(newBytes[copy.newPosition + i]) - quint8(oldBytes[copy.oldPosition + i]));
            scan.scan(copy.oldPosition, copy.oldPosition + copy.length, [&](const ImageReference& reference) {
                const qint64 into = reference.offset - copy.oldPosition;
                const quint64 prediction
                    = predictReference(reference, readField(oldBytes + reference.offset, reference.size), map);
                writeField(out + copy.done + into, reference.size,
                           readField(newBytes + copy.newPosition + into, reference.size) - prediction);
                return true;
            });
        }
    });
    return difference;
}

// The body with each field that holds an address replaced by the address itself, for the
// new body mapped back to where it lay in the old image: what the match sees, so that copies reach
// across moved addresses and line up tables of them.
QByteArray withAddressesNamed(const QByteArray& body, const ReferenceScan& bodyScan, const AddressMap* backwards,
                              int threads, QThreadPool* pool)
{
    QByteArray named = body;
    char* out = named.data();
    const qint64 size = body.size();
    // A field across the border of two pieces keeps its bytes, which costs the match nothing.
    forEachTask(int((size + taskSize - 1) / taskSize), bodyScan, threads, pool, [&](int task, ReferenceScan& scan) {
        scan.scan(qint64(task) * taskSize, qMin(size, qint64(task + 1) * taskSize), [&](const ImageReference& reference) {
            const quint64 target = referencedAddress(reference, readField(body.constData() + reference.offset, reference.size));
            writeField(out + reference.offset, reference.size, backwards ? backwards->map(target) : target);
            return true;
        });
    });
    return named;
}

// The map from new addresses back to old ones, as far as the pieces tell.
AddressMap backwardsMap(const AddressMap& forwards)
{
    std::map<quint64, quint64> pieces;
    for (const AddressMapPiece& piece : forwards.all())
        pieces.emplace(piece.newAddress, piece.oldAddress);
    std::vector<AddressMapPiece> backwards;
    for (const auto& piece : pieces)
        backwards.push_back(AddressMapPiece{piece.first, piece.second});
    return AddressMap(std::move(backwards));
}

// The extra bytes of the match's triples, from the body itself.
QByteArray extraBytes(const QByteArray& newBody, const SuffixMatch& match)
{
    QByteArray extra;
    extra.reserve(match.extra.size());
    qint64 newPosition = 0;
    for (const SuffixDeltaTriple& triple : match.control) {
        extra.append(newBody.constData() + newPosition + triple.copy, int(triple.extra));
        newPosition += triple.copy + triple.extra;
    }
    return extra;
}

void appendNumber(QByteArray& bytes, quint64 value)
{
    do {
        const char byte = char((value & 0x7f) | (value > 0x7f ? 0x80 : 0));
        bytes.append(byte);
        value >>= 7;
    } while (value);
}

quint64 zigzag(qint64 value)
{
    return (quint64(value) << 1) ^ quint64(value >> 63);
}

QByteArray encodedMap(const std::vector<AddressMapPiece>& pieces)
{
    QByteArray bytes;
    quint64 previous = 0;
    for (const AddressMapPiece& piece : pieces) {
        appendNumber(bytes, piece.oldAddress - previous);
        appendNumber(bytes, zigzag(qint64(piece.newAddress - piece.oldAddress)));
        previous = piece.oldAddress;
    }
    return bytes;
}

QByteArray encodedControl(const std::vector<SuffixDeltaTriple>& control)
{
    QByteArray bytes;
    for (const SuffixDeltaTriple& triple : control) {
        appendNumber(bytes, quint64(triple.copy));
        appendNumber(bytes, quint64(triple.extra));
        appendNumber(bytes, zigzag(triple.seek));
    }
    return bytes;
}

// Runs of zero bytes and of bytes as they are; a literal run ends where three zeros follow, as two
// cost no less to encode as a run of their own.
QByteArray encodedRuns(const QByteArray& difference)
{
    QByteArray bytes;
    const char* data = difference.constData();
    const qint64 size = difference.size();
    for (qint64 at = 0; at < size;) {
        qint64 zeros = 0;
        while (at + zeros < size && data[at + zeros] == 0)
            ++zeros;
        qint64 end = at + zeros;
        while (end < size) {
            qint64 run = 0;
            while (end + run < size && data[end + run] == 0 && run < 3)
                ++run;
            if (run == 3 || end + run == size)
                break;
            end += run + 1;
        }
        appendNumber(bytes, quint64(zeros));
        appendNumber(bytes, quint64(end - at - zeros));
        bytes.append(data + at + zeros, int(end - at - zeros));
        at = end;
    }
    return bytes;
}

void appendU64(QByteArray& bytes, quint64 value)
{
    char encoded[8];
    qToLittleEndian<quint64>(value, encoded);
    bytes.append(encoded, 8);
}

} // namespace

qint64 x86DeltaWorkingMemory(qint64 oldSize, qint64 newSize, int threads)
{
    return suffixDeltaWorkingMemory(oldSize, newSize, threads) + oldSize + 3 * newSize;
}

bool makeX86Delta(const QByteArray& oldBody, const QByteArray& newBody, const SuffixMatch& plainMatch, QByteArray* delta,
                  QString* error, int threads, QThreadPool* pool)
{
    const ByteView oldView{oldBody.constData(), oldBody.size()};
    const ByteView newView{newBody.constData(), newBody.size()};
    const ExecutableImage oldImage = parseExecutableImage(oldView);
    const ExecutableImage newImage = parseExecutableImage(newView);
    if (!oldImage.valid || !newImage.valid) {
        *error = QStringLiteral("not two x86-64 images");
        return false;
    }
    // The two scans decode their code for restart points at the same time.
    std::unique_ptr<ReferenceScan> scans[2];
    std::atomic<int> next{0};
    runOnThreads(qMin(2, threads), pool, [&] {
        for (int i = next++; i < 2; i = next++)
            scans[i] = std::make_unique<ReferenceScan>(i == 0 ? oldImage : newImage, i == 0 ? oldView : newView);
    });
    SuffixMatch match;
    {
        // The plain match tells where the old image's stretches went, well enough to name the new
        // body's addresses in the old image's terms for a second match.
        const AddressMap first(addressMapPieces(oldBody, newBody, plainMatch, oldImage, newImage));
        const AddressMap backwards = backwardsMap(first);
        if (!matchForSuffixDelta(withAddressesNamed(oldBody, *scans[0], nullptr, threads, pool),
                                 withAddressesNamed(newBody, *scans[1], &backwards, threads, pool), &match, error,
                                 threads, pool))
            return false;
    }
    std::vector<AddressMapPiece> pieces = addressMapPieces(oldBody, newBody, match, oldImage, newImage);
    if (pieces.size() > size_t(x86DeltaMaxMapEntries)) {
        *error = QStringLiteral("the address map has too many pieces");
        return false;
    }
    const QByteArray mapBytes = encodedMap(pieces);
    const AddressMap map(std::move(pieces));
    QByteArray frames[x86DeltaFrameCount];
    const QByteArray control = encodedControl(match.control);
    const QByteArray differences = encodedRuns(predictedDifferences(oldBody, newBody, match, *scans[0], map, threads, pool));
    const QByteArray extra = extraBytes(newBody, match);
    if (!compressDeltaStreams({{&mapBytes, DeltaStream::Small, &frames[0]},
                               {&control, DeltaStream::Small, &frames[1]},
                               {&differences, DeltaStream::Difference, &frames[2]},
                               {&extra, DeltaStream::Small, &frames[3]}},
                              threads, error))
        return false;
    QByteArray container(x86DeltaMagic, x86DeltaMagicSize);
    appendU64(container, quint64(oldBody.size()));
    appendU64(container, quint64(newBody.size()));
    for (const QByteArray& frame : frames)
        appendU64(container, quint64(frame.size()));
    for (const QByteArray& frame : frames)
        container.append(frame);
    *delta = container;
    return true;
}

bool makeX86Delta(const QByteArray& oldBody, const QByteArray& newBody, QByteArray* delta, QString* error, int threads)
{
    SuffixMatch plain;
    return matchForSuffixDelta(oldBody, newBody, &plain, error, threads)
        && makeX86Delta(oldBody, newBody, plain, delta, error, threads);
}
