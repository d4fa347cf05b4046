// ELF64 (the System V ABI's object format) and PE32+ (the Portable Executable format) headers, as
// far as the x86-64 delta needs them, and the scan of an image's references.
#include "packages/executableimage.h"

#include "packages/x86instruction.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

// Bytes of a code or frame region between two recorded places where decoding may begin.
// Instructions and frame records vary in length, so a scan from the middle of a region needs a
// known boundary behind it. A smaller value costs more memory, a larger one more decoding before
// each scan.
constexpr qint64 restartInterval = 512;

// Little-endian reads from a body it points into but does not own. A read that does not fit gives
// 0, so the header parsers can read a field first and judge it afterwards; code that goes through
// data directly has to check the range itself.
class Bytes
{
public:
    explicit Bytes(ByteView body) : data(reinterpret_cast<const uchar*>(body.data)), size(body.size) {}
    // The offset is compared before the subtraction, so no sum of offset and count is formed that
    // could overflow.
    bool has(qint64 offset, qint64 count) const { return offset >= 0 && count >= 0 && offset <= size && count <= size - offset; }
    quint8 u8(qint64 offset) const { return has(offset, 1) ? data[offset] : 0; }
    quint16 u16(qint64 offset) const { return has(offset, 2) ? qFromLittleEndian<quint16>(data + offset) : 0; }
    quint32 u32(qint64 offset) const { return has(offset, 4) ? qFromLittleEndian<quint32>(data + offset) : 0; }
    quint64 u64(qint64 offset) const { return has(offset, 8) ? qFromLittleEndian<quint64>(data + offset) : 0; }

    const uchar* data;
    qint64 size;
};

// Unsigned and signed LEB128 (DWARF's variable-length numbers), up to end; false when cut short.
bool skipLeb128(const Bytes& bytes, qint64* at, qint64 end, quint64* value = nullptr)
{
    // Seven bits a byte, lowest first, the top bit saying that more follow: e5 8e 26 gives 101 +
    // (14 << 7) + (38 << 14) = 624485. A signed number is skipped correctly too, but its value is
    // not sign-extended.
    quint64 result = 0;
    for (int shift = 0; *at < end; shift += 7) {
        const quint8 byte = bytes.u8((*at)++);
        // Bits past the 64th are dropped, since a shift that wide is undefined, yet the bytes are
        // still consumed so that *at ends behind the number.
        if (shift < 64)
            result |= quint64(byte & 0x7f) << shift;
        if (!(byte & 0x80)) {
            if (value)
                *value = result;
            return true;
        }
    }
    return false;
}

// A file range to be cut out of a section under another kind. A start of -1 is how peRange says
// that it found no such range.
struct Carve {
    qint64 start;
    qint64 end;
    ImageRegionKind kind;
};

// Sections as regions, with the parts that other tables lie in carved out as regions of their own.
void addSection(ExecutableImage& image, const ImageRegion& section, const std::vector<Carve>& carves)
{
    // Everything before this offset has been handed out already. The carves must come sorted by
    // start: a section [100, 500) with a carve [200, 260) becomes [100, 200), [200, 260) and [260,
    // 500), the middle one with the carve's kind.
    qint64 at = section.start;
    // Empty pieces are dropped here, so a carve at the very edge of a section leaves no region of
    // 0 bytes.
    auto add = [&](qint64 start, qint64 end, ImageRegionKind kind) {
        if (end > start)
            image.regions.push_back(ImageRegion{start, end, section.address + quint64(start - section.start), kind});
    };
    for (const Carve& carve : carves) {
        // The same carves are passed for every section, so those outside this one, or already
        // covered by an earlier carve, are passed over.
        if (carve.end <= at || carve.start >= section.end)
            continue;
        const qint64 start = qMax(carve.start, at);
        const qint64 end = qMin(carve.end, section.end);
        add(at, start, section.kind);
        add(start, end, carve.kind);
        at = end;
    }
    add(at, section.end, section.kind);
}

// Sorted, overlaps cut off the later region, at most maxImageRegions.
void settleRegions(ExecutableImage& image)
{
    // Stable, so that of two regions with the same start the one added first keeps its bytes and
    // the other is cut.
    std::stable_sort(image.regions.begin(), image.regions.end(),
                     [](const ImageRegion& a, const ImageRegion& b) { return a.start < b.start; });
    std::vector<ImageRegion> settled;
    qint64 reached = 0;
    for (ImageRegion region : image.regions) {
        // [0, 100) followed by [60, 150) leaves [0, 100) and [100, 150), the second with its
        // address moved on by 40. The lookups by offset rely on this order without overlaps.
        if (region.start < reached) {
            // Address 0 stands for a region that is not loaded and has to stay 0.
            if (region.address)
                region.address += quint64(reached - region.start);
            region.start = reached;
        }
        if (region.end <= region.start)
            continue;
        settled.push_back(region);
        reached = region.end;
        if (int(settled.size()) == maxImageRegions)
            break;
    }
    image.regions = std::move(settled);
}

// The file offset of a loaded address in a data region, or -1.
class AddressIndex
{
public:
    // Takes copies of the regions as they are now, so it is to be built after settleRegions has
    // cut them.
    explicit AddressIndex(const ExecutableImage& image)
    {
        for (const ImageRegion& region : image.regions) {
            if (region.kind == ImageRegionKind::Data && region.address)
                loaded.push_back(region);
        }
        std::sort(loaded.begin(), loaded.end(),
                  [](const ImageRegion& a, const ImageRegion& b) { return a.address < b.address; });
    }

    qint64 offsetOf(quint64 address) const
    {
        // The last region that begins at or below the address is the only candidate. With a region
        // at address 0x4000 and file offset 0x3000, 0x4010 gives 0x3010; an address past that
        // region's end gives -1.
        auto after = std::upper_bound(loaded.begin(), loaded.end(), address,
                                      [](quint64 value, const ImageRegion& region) { return value < region.address; });
        if (after == loaded.begin())
            return -1;
        const ImageRegion& region = *(after - 1);
        const quint64 into = address - region.address;
        return into < quint64(region.end - region.start) ? region.start + qint64(into) : -1;
    }

private:
    std::vector<ImageRegion> loaded;
};

// Sets the bit of one 8-byte word of the file, counted from the file's start and not from the
// region's. scanData looks the bits up by the same numbering.
void markAddressWord(ExecutableImage& image, qint64 offset)
{
    // Takes the -1 of AddressIndex::offsetOf as it comes. A place off the 8-byte grid has no bit
    // of its own and is left out.
    if (offset < 0 || offset % 8 != 0)
        return;
    const quint64 word = quint64(offset) / 8;
    image.addressWords[word / 64] |= quint64(1) << (word % 64);
}

// ELF relocation types whose place holds an address of the image itself.
bool placeHoldsAddress(quint32 type)
{
    return type == 7 /* JUMP_SLOT */ || type == 8 /* RELATIVE */ || type == 37 /* IRELATIVE */;
}

// Narrower than placeHoldsAddress: the place of a JUMP_SLOT holds an address, but its target comes
// from a symbol, so its addend is not taken for one.
bool addendIsAddress(quint32 type)
{
    return type == 8 /* RELATIVE */ || type == 37 /* IRELATIVE */;
}

// Turns section headers into regions. When the header table cannot be used it adds nothing, which
// readElf takes as the sign to fall back on the segments.
void readElfSections(const Bytes& bytes, ExecutableImage& image)
{
    const quint64 sectionTable = bytes.u64(40);
    const quint16 entrySize = bytes.u16(58);
    const quint16 count = bytes.u16(60);
    const quint16 namesIndex = bytes.u16(62);
    // The table's offset is compared as an unsigned number before it is converted, so a huge one
    // cannot turn negative.
    if (entrySize != 64 || count == 0 || sectionTable > quint64(bytes.size)
        || !bytes.has(qint64(sectionTable), qint64(count) * 64))
        return;
    const qint64 table = qint64(sectionTable);
    qint64 namesStart = -1, namesSize = 0;
    if (namesIndex < count) {
        const qint64 header = table + qint64(namesIndex) * 64;
        const quint64 offset = bytes.u64(header + 24), size = bytes.u64(header + 32);
        if (offset <= quint64(bytes.size) && size <= quint64(bytes.size) - offset) {
            namesStart = qint64(offset);
            namesSize = qint64(size);
        }
    }
    // The closing zero is compared as well, so ".eh_frame" (10 bytes with it) does not match
    // ".eh_frame_hdr". Without a usable name table nothing matches, and the frame sections are
    // then taken as plain data.
    auto named = [&](quint32 name, const char* wanted) {
        const qint64 length = qint64(qstrlen(wanted)) + 1;
        return namesStart >= 0 && qint64(name) <= namesSize - length
            && memcmp(bytes.data + namesStart + name, wanted, size_t(length)) == 0;
    };
    for (int i = 0; i < count; ++i) {
        const qint64 header = table + qint64(i) * 64;
        const quint32 name = bytes.u32(header), type = bytes.u32(header + 4);
        const quint64 flags = bytes.u64(header + 8), address = bytes.u64(header + 16);
        const quint64 offset = bytes.u64(header + 24), size = bytes.u64(header + 32);
        const quint64 fixedEntrySize = bytes.u64(header + 56);
        const bool loaded = (flags & 2) != 0;
        // A NOBITS section takes up no bytes in the file, whatever its size field says. The offset
        // is checked first so that the subtraction after it cannot wrap.
        if (type == 8 /* NOBITS */ || size == 0 || offset > quint64(bytes.size) || size > quint64(bytes.size) - offset)
            continue;
        ImageRegion region{qint64(offset), qint64(offset + size), loaded ? address : 0, ImageRegionKind::Data};
        // Relocation and symbol tables are tested before the loaded flag, because a symbol table
        // that is never loaded still holds addresses. The entry size must be 24, the step
        // scanTable walks them with.
        if (type == 4 /* RELA */ && fixedEntrySize == 24)
            region.kind = ImageRegionKind::Relocations;
        else if ((type == 2 /* SYMTAB */ || type == 11 /* DYNSYM */) && fixedEntrySize == 24)
            region.kind = ImageRegionKind::Symbols;
        else if (!loaded)
            continue;
        else if (flags & 4 /* EXECINSTR */)
            region.kind = ImageRegionKind::Code;
        else if (named(name, ".eh_frame"))
            region.kind = ImageRegionKind::FrameInfo;
        else if (named(name, ".eh_frame_hdr"))
            region.kind = ImageRegionKind::FrameIndex;
        image.regions.push_back(region);
    }
}

// Fills the regions and the address range, then the map of address words for an image that can be
// moved. Returning early leaves image.valid unset, and parseExecutableImage then discards the
// rest.
void readElf(const Bytes& bytes, ExecutableImage& image)
{
    if (bytes.size < 64 || bytes.u8(4) != 2 /* 64-bit */ || bytes.u8(5) != 1 /* little-endian */
        || bytes.u16(18) != 62 /* x86-64 */)
        return;
    const quint64 programTable = bytes.u64(32);
    const quint16 programEntrySize = bytes.u16(54);
    const quint16 programCount = bytes.u16(56);
    std::vector<ImageRegion> segments;
    bool anyLoad = false;
    if (programEntrySize == 56 && programTable <= quint64(bytes.size)
        && bytes.has(qint64(programTable), qint64(programCount) * 56)) {
        for (int i = 0; i < programCount; ++i) {
            const qint64 header = qint64(programTable) + qint64(i) * 56;
            if (bytes.u32(header) != 1 /* LOAD */)
                continue;
            const quint32 flags = bytes.u32(header + 4);
            const quint64 offset = bytes.u64(header + 8), address = bytes.u64(header + 16);
            const quint64 fileSize = bytes.u64(header + 32), memorySize = bytes.u64(header + 40);
            // A segment whose end wraps past the top of the address space would spoil the range
            // kept below.
            if (address + memorySize < address)
                continue;
            // The range goes by the size in memory, not in the file, so that addresses of
            // zero-initialised data, which has no bytes in the file, still count as the image's
            // own.
            image.lowAddress = anyLoad ? qMin(image.lowAddress, address) : address;
            image.highAddress = anyLoad ? qMax(image.highAddress, address + memorySize) : address + memorySize;
            anyLoad = true;
            // Kept for the fallback without section headers, and so measured by the bytes present
            // in the file.
            if (offset <= quint64(bytes.size) && fileSize > 0 && fileSize <= quint64(bytes.size) - offset)
                segments.push_back(ImageRegion{qint64(offset), qint64(offset + fileSize), address,
                                               (flags & 1) ? ImageRegionKind::Code : ImageRegionKind::Data});
        }
    }
    readElfSections(bytes, image);
    // Without section headers the loaded segments are all that is known.
    if (image.regions.empty())
        image.regions = segments;
    // With no LOAD segment the address range is gathered from the regions that have an address.
    if (!anyLoad) {
        for (const ImageRegion& region : image.regions) {
            if (!region.address)
                continue;
            const quint64 end = region.address + quint64(region.end - region.start);
            image.lowAddress = anyLoad ? qMin(image.lowAddress, region.address) : region.address;
            image.highAddress = anyLoad ? qMax(image.highAddress, end) : end;
            anyLoad = true;
        }
    }
    settleRegions(image);
    image.valid = !image.regions.empty();
    // An image linked at 0x400000 counts as fixed, one linked at 0 does not. In an image that
    // begins near 0, small plain numbers would pass for addresses, so there values alone are not
    // trusted to tell.
    image.fixedAddresses = image.lowAddress >= 0x10000;
    // For a fixed image addressWords stays empty, and that is how scanData knows to go by the
    // values.
    if (!image.valid || image.fixedAddresses)
        return;
    // A position-independent image: its relocations name the words that hold addresses.
    image.addressWords.assign(size_t((bytes.size / 8 + 63) / 64), 0);
    const AddressIndex index(image);
    for (const ImageRegion& region : image.regions) {
        if (region.kind != ImageRegionKind::Relocations)
            continue;
        // An entry is 24 bytes: the address of the place, then the type in the low half of the
        // next 8 bytes, then the addend. A place outside the data regions gives -1 and is not
        // marked.
        for (qint64 entry = region.start; entry + 24 <= region.end; entry += 24) {
            if (placeHoldsAddress(bytes.u32(entry + 8)))
                markAddressWord(image, index.offsetOf(bytes.u64(entry)));
        }
    }
}

struct PeSection {
    quint32 address;   // relative to the image base
    qint64 start;
    qint64 end;
    bool code;
};

// The file range of [rva, rva + size) when one section's raw data holds it all, or start = -1.
Carve peRange(const std::vector<PeSection>& sections, quint32 rva, quint64 size, ImageRegionKind kind)
{
    // A range that runs over the end of a section's raw data is not found at all, rather than cut
    // short.
    for (const PeSection& section : sections) {
        const quint64 length = quint64(section.end - section.start);
        // Written with differences so that rva + size is never formed. For a section at address
        // 0x1000 and file offset 0x400, rva 0x1010 with size 0x20 gives the file range [0x410,
        // 0x430).
        if (rva >= section.address && rva - section.address <= length && size <= length - (rva - section.address)) {
            const qint64 start = section.start + qint64(rva - section.address);
            return Carve{start, start + qint64(size), kind};
        }
    }
    return Carve{-1, -1, kind};
}

// The PE counterpart of readElf: sections become regions, and the tables of image-relative
// addresses inside them are carved out as regions of their own. The base relocations come last,
// since looking up their places needs the settled regions.
void readPe(const Bytes& bytes, ExecutableImage& image)
{
    const qint64 pe = bytes.u32(0x3c);
    if (!bytes.has(pe, 24) || memcmp(bytes.data + pe, "PE\0\0", 4) != 0 || bytes.u16(pe + 4) != 0x8664)
        return;
    const int sectionCount = bytes.u16(pe + 6);
    const qint64 optionalSize = bytes.u16(pe + 20);
    const qint64 optional = pe + 24;
    // The fixed part of a PE32+ optional header is 112 bytes; the data directories follow it.
    if (optionalSize < 112 || !bytes.has(optional, optionalSize) || bytes.u16(optional) != 0x20b /* PE32+ */)
        return;
    image.imageBase = bytes.u64(optional + 24);
    const quint64 imageSize = bytes.u32(optional + 56);
    // The smallest of the count the header gives, 16, and what the optional header has room for. A
    // size of 240 leaves (240 - 112) / 8 = 16 entries.
    const int directoryCount = int(qMin<quint64>(qMin<quint64>(bytes.u32(optional + 108), 16), quint64(optionalSize - 112) / 8));
    const qint64 sectionTable = optional + optionalSize;
    if (!bytes.has(sectionTable, qint64(sectionCount) * 40) || image.imageBase + imageSize < image.imageBase)
        return;
    std::vector<PeSection> sections;
    for (int i = 0; i < sectionCount; ++i) {
        const qint64 header = sectionTable + qint64(i) * 40;
        const quint32 virtualSize = bytes.u32(header + 8), address = bytes.u32(header + 12);
        const quint32 rawSize = bytes.u32(header + 16), rawStart = bytes.u32(header + 20);
        const quint32 characteristics = bytes.u32(header + 36);
        // Raw data is padded to the file alignment, and the padding is left out: a raw size of
        // 0x600 with a virtual size of 0x5a4 gives 0x5a4 bytes. A virtual size of 0 leaves the raw
        // size to decide.
        const quint64 length = virtualSize ? qMin(rawSize, virtualSize) : rawSize;
        if (length == 0 || !bytes.has(rawStart, qint64(length)))
            continue;
        sections.push_back(PeSection{address, qint64(rawStart), qint64(rawStart + length),
                                     (characteristics & 0x20000020u) != 0 /* code, executable */});
    }
    // Each directory entry is an image-relative address and a size. One past the count reads as 0
    // and 0, so a missing directory and an empty one are both reported as false.
    auto directory = [&](int index, quint32* rva, quint32* size) {
        *rva = index < directoryCount ? bytes.u32(optional + 112 + 8 * index) : 0;
        *size = index < directoryCount ? bytes.u32(optional + 116 + 8 * index) : 0;
        return *rva != 0 && *size != 0;
    };
    std::vector<Carve> carves;
    quint32 rva, size;
    // On x86-64 the exception table consists of records of three image-relative addresses, so the
    // whole of it can be treated as a run of 4-byte entries. The size is rounded down to whole
    // entries.
    if (directory(3 /* exception */, &rva, &size))
        carves.push_back(peRange(sections, rva, size / 4 * 4, ImageRegionKind::RvaTable));
    if (directory(0 /* export */, &rva, &size)) {
        // The export directory itself stays ordinary data. Only the two arrays it points to are
        // carved out: the functions (address at 28, count at 20) and the names (address at 32,
        // count at 24). The ordinals are 2-byte indexes, not addresses, and are left alone.
        const Carve exports = peRange(sections, rva, 40, ImageRegionKind::Data);
        if (exports.start >= 0) {
            carves.push_back(peRange(sections, bytes.u32(exports.start + 28), quint64(bytes.u32(exports.start + 20)) * 4,
                                     ImageRegionKind::RvaTable));
            carves.push_back(peRange(sections, bytes.u32(exports.start + 32), quint64(bytes.u32(exports.start + 24)) * 4,
                                     ImageRegionKind::RvaTable));
        }
    }
    // Ranges that were not found go first; the rest are sorted because addSection walks them once,
    // from front to back.
    carves.erase(std::remove_if(carves.begin(), carves.end(), [](const Carve& c) { return c.start < 0; }), carves.end());
    std::sort(carves.begin(), carves.end(), [](const Carve& a, const Carve& b) { return a.start < b.start; });
    for (const PeSection& section : sections) {
        addSection(image,
                   ImageRegion{section.start, section.end, image.imageBase + section.address,
                               section.code ? ImageRegionKind::Code : ImageRegionKind::Data},
                   carves);
    }
    settleRegions(image);
    image.valid = !image.regions.empty();
    image.lowAddress = image.imageBase;
    image.highAddress = image.imageBase + imageSize;
    image.fixedAddresses = image.lowAddress >= 0x10000;
    // The base relocations name the words that hold addresses; without them, their values tell.
    if (!directory(5 /* base relocations */, &rva, &size))
        return;
    const Carve relocations = peRange(sections, rva, size, ImageRegionKind::Data);
    if (relocations.start < 0)
        return;
    image.addressWords.assign(size_t((bytes.size / 8 + 63) / 64), 0);
    const AddressIndex index(image);
    // A block is a page address, its own size with these 8 bytes included, and 2-byte entries. In
    // a block for page 0x3000 the entry 0xa018 has type 10 and offset 0x018, so it names the word
    // at image base + 0x3018.
    for (qint64 block = relocations.start; block + 8 <= relocations.end;) {
        const quint32 page = bytes.u32(block);
        const quint32 blockSize = bytes.u32(block + 4);
        // The sizes are what moves the loop on: a size of 0 would never leave the block. After a
        // bad one the start of the next block is unknown, so the walk ends and keeps what it has
        // marked.
        if (blockSize < 8 || blockSize % 2 != 0 || blockSize > quint64(relocations.end - block))
            break;
        for (qint64 entry = block + 8; entry + 2 <= block + blockSize; entry += 2) {
            const quint16 value = bytes.u16(entry);
            if (value >> 12 == 10 /* DIR64 */)
                markAddressWord(image, index.offsetOf(image.imageBase + page + (value & 0xfff)));
        }
        block += blockSize;
    }
}

} // namespace

// False, with *address untouched, for an offset between regions or in a region that is not loaded.
// The search needs the regions sorted and free of overlaps, as settleRegions leaves them.
bool ExecutableImage::addressOf(qint64 offset, quint64* address) const
{
    auto after = std::upper_bound(regions.begin(), regions.end(), offset,
                                  [](qint64 value, const ImageRegion& region) { return value < region.start; });
    if (after == regions.begin())
        return false;
    const ImageRegion& region = *(after - 1);
    if (offset >= region.end || !region.address)
        return false;
    *address = region.address + quint64(offset - region.start);
    return true;
}

// Picks the reader by the first bytes. A body of another format, another architecture or with
// broken headers gives an image with valid unset.
ExecutableImage parseExecutableImage(ByteView body)
{
    ExecutableImage image;
    const Bytes bytes(body);
    if (body.size >= 4 && memcmp(body.data, "\x7f" "ELF", 4) == 0)
        readElf(bytes, image);
    else if (body.size >= 0x40 && memcmp(body.data, "MZ", 2) == 0)
        readPe(bytes, image);
    // A fresh image, so that nothing a reader filled in before it gave up reaches the caller.
    if (!image.valid)
        return ExecutableImage();
    return image;
}

// Turns the raw bits stored in a reference into the address they stand for; value is the field as
// read, without sign extension.
quint64 referencedAddress(const ImageReference& reference, quint64 value)
{
    // A 4-byte distance is signed: with base 0x1005 the stored 0xfffffffb is -5 and leads to
    // 0x1000. Absolute values are not distances and are not sign-extended.
    const quint64 displacement = reference.size == 4 && reference.form != ReferenceForm::Absolute
                                     ? quint64(qint64(qint32(quint32(value))))
                                     : value;
    switch (reference.form) {
    case ReferenceForm::Absolute:
        return reference.size == 4 ? quint64(quint32(value)) : value;
    case ReferenceForm::Relative:
        return reference.base + displacement;
    // Used for the link from an FDE to its CIE, which is stored as a positive distance back from
    // the field itself.
    case ReferenceForm::Backward:
        return reference.base - displacement;
    }
    return value;
}

namespace {

// What a CIE says of the FDEs that name it.
struct CommonInformation {
    // Stays false until the augmentation is fully understood; scanFrames then reports nothing of
    // the FDE beyond its link to the CIE.
    bool ok = false;
    quint8 addressEncoding = 0;       // DW_EH_PE_* of each FDE's initial location
    quint8 lsdaEncoding = 0xff;       // of the LSDA pointer in the augmentation data; 0xff: none
    bool augmentationData = false;    // "z": FDEs carry an augmentation data length
};

// The size of a pointer of this DW_EH_PE encoding, or 0 for a variable or unknown one.
int encodedSize(quint8 encoding)
{
    // The low four bits give the format; the high ones say what the pointer is relative to and do
    // not change its size, so 0x1b is 4 bytes like 0x0b.
    switch (encoding & 0x0f) {
    case 0x00: return 8;   // absptr
    case 0x02: case 0x0a: return 2;
    case 0x03: case 0x0b: return 4;
    case 0x04: case 0x0c: return 8;
    }
    return 0;
}

// Walks the CIE's fields in order, since most have no fixed place: each one has to be skipped
// correctly for the encodings behind it to be found.
CommonInformation readCie(const Bytes& bytes, qint64 cie, qint64 regionEnd)
{
    CommonInformation info;
    const quint32 length = bytes.u32(cie);
    // Length 0 ends the section and 0xffffffff announces the 64-bit form, which is not read. A
    // second word other than 0 means that the record is an FDE and not a CIE.
    if (length == 0 || length == 0xffffffffu || qint64(length) > regionEnd - cie - 4 || bytes.u32(cie + 4) != 0)
        return info;
    const qint64 end = cie + 4 + qint64(length);
    qint64 at = cie + 8;
    const quint8 version = bytes.u8(at++);
    const qint64 augmentation = at;
    while (at < end && bytes.u8(at) != 0)
        ++at;
    if (at >= end)
        return info;
    const qint64 augmentationEnd = at++;
    const bool oldEh = augmentationEnd - augmentation >= 2 && bytes.u8(augmentation) == 'e' && bytes.u8(augmentation + 1) == 'h';
    if (oldEh)
        at += 8;
    if (!skipLeb128(bytes, &at, end) || !skipLeb128(bytes, &at, end))   // code and data alignment
        return info;
    // Version 1 stores this register as a single byte, later versions as a variable-length number.
    if (version == 1)
        ++at;
    else if (!skipLeb128(bytes, &at, end))   // return address register
        return info;
    // With no augmentation at all the defaults hold, absolute addresses and no LSDA. Any other
    // string that does not begin with "z" has no known layout here, so ok stays false.
    if (augmentationEnd == augmentation || bytes.u8(augmentation) != 'z') {
        info.ok = augmentationEnd == augmentation;
        return info;
    }
    info.augmentationData = true;
    if (!skipLeb128(bytes, &at, end))
        return info;
    // Each letter after the "z" says what comes next in the augmentation data, in the same order.
    // For "zPLR" with a 4-byte personality pointer that is 1 + 4 bytes for P, 1 for L and 1 for R.
    for (qint64 c = augmentation + 1; c < augmentationEnd; ++c) {
        switch (bytes.u8(c)) {
        case 'L':
            info.lsdaEncoding = bytes.u8(at++);
            break;
        case 'R':
            info.addressEncoding = bytes.u8(at++);
            break;
        case 'P': {
            // The personality pointer is stepped over only to reach the letters behind it. One of
            // variable size gives 0 and ends the reading, as what follows could not be found.
            const int size = encodedSize(bytes.u8(at++));
            if (size == 0)
                return info;
            at += size;
            break;
        }
        // These letters are flags and have no bytes in the augmentation data.
        case 'S': case 'B': case 'G':
            break;
        // How many bytes an unknown letter stands for is not known, so everything after it would
        // be read from the wrong place.
        default:
            return info;
        }
        if (at > end)
            return info;
    }
    info.ok = true;
    return info;
}

// The one encoding whose FDE addresses and LSDA pointers are reported as references; FDEs with
// another get only their link to the CIE.
constexpr quint8 pcRelativeData4 = 0x1b;   // DW_EH_PE_pcrel | DW_EH_PE_sdata4

} // namespace

// Walks all code and frame records once, up front, to record the restart points and collect what
// may be jump tables. states runs parallel to image.regions, one entry for each by index, so the
// regions must not be reordered afterwards.
ReferenceScan::ReferenceScan(const ExecutableImage& scanned, ByteView scannedBody)
    : image(scanned), body(scannedBody), states(scanned.regions.size())
{
    const Bytes bytes(body);
    std::vector<qint64> tableStarts;
    for (size_t i = 0; i < image.regions.size(); ++i) {
        const ImageRegion& region = image.regions[i];
        std::vector<qint64>& restarts = states[i].restarts;
        if (region.kind == ImageRegionKind::Code) {
            for (qint64 at = region.start; at < region.end;) {
                // Entry i is therefore a boundary at or past region.start + i * restartInterval,
                // never before it; restartBefore depends on that. If instructions begin at 510 and
                // 515 bytes into the region, entry 1 is 515.
                if (at >= region.start + qint64(restarts.size()) * restartInterval)
                    restarts.push_back(at);
                const X86Instruction instruction = decodeX86Instruction(bytes.data + at, region.end - at);
                // Steps over a REX prefix (0x40 to 0x4f) to the opcode; 0x8d is lea. In 48 8d 05
                // and a 4-byte displacement the opcode is the second byte.
                const qint64 opcode = at + ((bytes.u8(at) & 0xf0) == 0x40 ? 1 : 0);
                if (bytes.u8(opcode) == 0x8d && instruction.fieldCount == 1
                    && instruction.fields[0].kind == X86FieldKind::Relative) {
                    // The displacement counts from the end of the instruction: a 7-byte lea at
                    // 0x1000 with displacement 0x100 loads 0x1107.
                    const quint64 next = region.address + quint64(at - region.start) + quint64(instruction.length);
                    tableStarts.push_back(qint64(next + quint64(qint64(qint32(bytes.u32(at + instruction.fields[0].offset))))));
                }
                at += instruction.length;
            }
        } else if (region.kind == ImageRegionKind::FrameInfo) {
            for (qint64 at = region.start; at + 4 <= region.end;) {
                const quint32 length = bytes.u32(at);
                // Without a valid length the next record cannot be found, so the region's restart
                // points end here. scanFrames stops at the same place.
                if (length == 0 || length == 0xffffffffu || qint64(length) > region.end - at - 4)
                    break;
                if (at >= region.start + qint64(restarts.size()) * restartInterval)
                    restarts.push_back(at);
                at += 4 + qint64(length);
            }
        }
    }
    // Has to wait until every code region has been walked, as a table may be loaded from any of
    // them and its length depends on where the next one starts.
    findJumpTables(tableStarts);
}

// tableStarts: the addresses RIP-relative leas load.
void ReferenceScan::findJumpTables(std::vector<qint64>& tableStarts)
{
    // A jump table is taken to be a run of signed 4-byte distances from the table's own start,
    // each leading into code. In a table at 0x5000 the entry 0xffffc100 is -0x3f00 and leads to
    // 0x1100.
    const Bytes bytes(body);
    std::vector<std::pair<quint64, quint64>> code;   // address ranges
    for (const ImageRegion& region : image.regions) {
        if (region.kind == ImageRegionKind::Code)
            code.emplace_back(region.address, region.address + quint64(region.end - region.start));
    }
    std::sort(code.begin(), code.end());
    auto inCode = [&](quint64 address) {
        // The largest possible second value makes a range that starts exactly at the address sort
        // before the search point, so its first byte counts as code.
        auto after = std::upper_bound(code.begin(), code.end(), std::make_pair(address, ~quint64(0)));
        return after != code.begin() && address < (after - 1)->second;
    };
    const AddressIndex index(image);
    std::vector<std::pair<qint64, quint64>> starts;   // file offset, address
    for (qint64 address : tableStarts) {
        const qint64 offset = index.offsetOf(quint64(address));
        // Many leas load strings or variables instead; a first entry that does not lead into code
        // rules those out.
        if (offset >= 0 && inCode(quint64(address) + quint64(qint64(qint32(bytes.u32(offset))))))
            starts.emplace_back(offset, quint64(address));
    }
    // Several leas may load the same table, hence the removal of duplicates. The order by file
    // offset carries over to jumpTables, which scanData searches.
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    for (size_t i = 0; i < starts.size(); ++i) {
        const qint64 start = starts[i].first;
        const quint64 address = starts[i].second;
        // Stepping back is valid because the offset came out of one of these regions.
        auto region = std::upper_bound(image.regions.begin(), image.regions.end(), start,
                                       [](qint64 value, const ImageRegion& r) { return value < r.start; }) - 1;
        // The format stores no length, so a table is ended by its region, by the next table or by
        // the first entry that leads outside code. Tables therefore never overlap.
        qint64 stop = region->end;
        if (i + 1 < starts.size())
            stop = qMin(stop, starts[i + 1].first);
        qint64 end = start;
        for (int count = 0; end + 4 <= stop && count < 65536; end += 4, ++count) {
            if (!inCode(address + quint64(qint64(qint32(bytes.u32(end))))))
                break;
        }
        if (end > start)
            jumpTables.push_back(JumpTable{start, end, address});
    }
}

// The nearest known boundary at or before from, the region's start at worst. A result past from
// would make the scan miss references.
qint64 ReferenceScan::restartBefore(const ImageRegion& region, RegionState& state, qint64 from) const
{
    qint64 restart = region.start;
    if (!state.restarts.empty() && from > region.start) {
        // For from 1300 bytes into the region the search begins at entry 2. Later entries lie past
        // from for certain; entry 2 itself may as well, so the loop steps back until one does not.
        size_t index = size_t(qMin<qint64>((from - region.start) / restartInterval, qint64(state.restarts.size()) - 1));
        while (index > 0 && state.restarts[index] > from)
            --index;
        restart = state.restarts[index];
    }
    // Where the last scan stopped, when that is nearer.
    return state.resume > restart && state.resume <= from ? state.resume : restart;
}

// Reports the references that lie wholly inside [from, to) and ends as soon as found returns
// false. It moves the resume marks in states, so one ReferenceScan must not be used by two threads
// at once.
void ReferenceScan::scan(qint64 from, qint64 to, const std::function<bool(const ImageReference&)>& found)
{
    // The search gives the first region that begins after from; the one before it may still reach
    // into the range.
    auto region = std::upper_bound(image.regions.begin(), image.regions.end(), from,
                                   [](qint64 value, const ImageRegion& r) { return value < r.start; });
    if (region != image.regions.begin())
        --region;
    for (; region != image.regions.end() && region->start < to; ++region) {
        if (region->end <= from)
            continue;
        RegionState& state = states[size_t(region - image.regions.begin())];
        bool goOn = true;
        switch (region->kind) {
        case ImageRegionKind::Code:
            goOn = scanCode(*region, state, from, to, found);
            break;
        case ImageRegionKind::Data:
            goOn = scanData(*region, from, to, found);
            break;
        case ImageRegionKind::Relocations:
        case ImageRegionKind::Symbols:
        case ImageRegionKind::RvaTable:
            goOn = scanTable(*region, from, to, found);
            break;
        case ImageRegionKind::FrameInfo:
            goOn = scanFrames(*region, state, from, to, found);
            break;
        case ImageRegionKind::FrameIndex:
            goOn = scanFrameIndex(*region, from, to, found);
            break;
        }
        if (!goOn)
            return;
    }
}

// Decodes from a boundary at or before from, because starting at from itself could land inside an
// instruction and misread all that follows.
bool ReferenceScan::scanCode(const ImageRegion& region, RegionState& state, qint64 from, qint64 to,
                             const std::function<bool(const ImageReference&)>& found)
{
    const Bytes bytes(body);
    const qint64 stop = qMin(to, region.end);
    qint64 at = restartBefore(region, state, from);
    while (at < stop) {
        // The decoder is given the bytes up to the region's end and not up to to, so an
        // instruction across that edge decodes the same whatever range is asked for.
        const X86Instruction instruction = decodeX86Instruction(bytes.data + at, region.end - at);
        for (int i = 0; i < instruction.fieldCount; ++i) {
            const X86Field& field = instruction.fields[i];
            const qint64 offset = at + field.offset;
            // A field cut by either edge of the range is left out whole, not reported in part.
            if (offset < from || offset + field.size > to)
                continue;
            ImageReference reference{offset, field.size,
                                     field.kind == X86FieldKind::Relative ? ReferenceForm::Relative : ReferenceForm::Absolute, 0};
            if (reference.form == ReferenceForm::Relative) {
                reference.base = region.address + quint64(at - region.start) + quint64(instruction.length);
            } else {
                // An absolute operand is known by its value alone, which is done just for images
                // with fixed addresses. Elsewhere a constant could not be told from an address.
                const quint64 value = field.size == 4 ? bytes.u32(offset) : bytes.u64(offset);
                if (!image.fixedAddresses || !image.holdsAddress(value))
                    continue;
            }
            if (!found(reference)) {
                // The start of this instruction, not the next one, so that a later scan can still
                // reach its remaining fields.
                state.resume = at;
                return false;
            }
        }
        at += instruction.length;
    }
    // May lie beyond to when the last instruction crosses it. restartBefore then ignores the mark
    // for a scan that begins at to and uses a recorded boundary.
    state.resume = at;
    return true;
}

// Takes turns between stretches of plain data, tested in 8-byte words, and jump tables, whose
// entries are reported without a test because findJumpTables has checked them.
bool ReferenceScan::scanData(const ImageRegion& region, qint64 from, qint64 to,
                             const std::function<bool(const ImageReference&)>& found) const
{
    const Bytes bytes(body);
    const bool byRelocations = !image.addressWords.empty();
    // An image that can be moved and has no map of address words would give false finds by value,
    // so only its jump tables are reported.
    const bool words = byRelocations || image.fixedAddresses;
    // The 8-byte words wholly inside [at, end), at 8-byte file offsets.
    auto scanWords = [&](qint64 at, qint64 end) {
        // Rounds up to the 8-byte grid of the file, which is the grid of addressWords: 13 becomes
        // 16.
        for (at = (at + 7) / 8 * 8; words && at + 8 <= end; at += 8) {
            const quint64 word = quint64(at) / 8;
            const bool holds = byRelocations ? (image.addressWords[word / 64] >> (word % 64)) & 1
                                             : image.holdsAddress(bytes.u64(at));
            if (holds && !found(ImageReference{at, 8, ReferenceForm::Absolute, 0}))
                return false;
        }
        return true;
    };
    const qint64 stop = qMin(to, region.end);
    qint64 at = qMax(from, region.start);
    // The first table that ends after the starting point. Searching by end works because the
    // tables are sorted and do not overlap.
    auto table = std::upper_bound(jumpTables.begin(), jumpTables.end(), at,
                                  [](qint64 value, const JumpTable& t) { return value < t.end; });
    while (at < stop) {
        const qint64 tableStart = table != jumpTables.end() && table->start < stop ? qMax(table->start, at) : stop;
        if (!scanWords(at, tableStart))
            return false;
        if (tableStart >= stop)
            break;
        // Starting inside an entry moves on to the next whole one, counted from the table's start:
        // 6 bytes in becomes 8.
        const qint64 first = table->start + (tableStart - table->start + 3) / 4 * 4;
        for (qint64 entry = first; entry + 4 <= qMin(table->end, to); entry += 4) {
            // Every entry counts from the start of the table and not from its own place.
            if (!found(ImageReference{entry, 4, ReferenceForm::Relative, table->address}))
                return false;
        }
        // May pass stop when the range ends inside the table, which ends the loop.
        at = table->end;
        ++table;
    }
    return true;
}

// Walks tables with entries of a fixed size, where any entry can be reached by arithmetic, so no
// restart points are needed.
bool ReferenceScan::scanTable(const ImageRegion& region, qint64 from, qint64 to,
                              const std::function<bool(const ImageReference&)>& found) const
{
    const Bytes bytes(body);
    const qint64 stride = region.kind == ImageRegionKind::RvaTable ? 4 : 24;
    const qint64 stop = qMin(to, region.end);
    // Rounded down to the entry that from lies in, since its later fields may still be in range:
    // 50 bytes into a relocation table gives 48. inside then turns away the fields before from.
    const qint64 first = region.start + qMax<qint64>(0, from - region.start) / stride * stride;
    auto inside = [&](qint64 offset, int size) { return offset >= from && offset + size <= to; };
    for (qint64 entry = first; entry < stop && entry + stride <= region.end; entry += stride) {
        if (region.kind == ImageRegionKind::RvaTable) {
            if (inside(entry, 4) && !found(ImageReference{entry, 4, ReferenceForm::Relative, image.imageBase}))
                return false;
            continue;
        }
        if (region.kind == ImageRegionKind::Symbols) {
            // Section index 0 marks an undefined symbol and 0xfff1 an absolute one; the value of
            // neither is an address in this image.
            const quint16 section = bytes.u16(entry + 6);
            if (section != 0 && section != 0xfff1 /* ABS */ && inside(entry + 8, 8)
                && image.holdsAddress(bytes.u64(entry + 8)) && !found(ImageReference{entry + 8, 8, ReferenceForm::Absolute, 0}))
                return false;
            continue;
        }
        if (inside(entry, 8) && image.holdsAddress(bytes.u64(entry))
            && !found(ImageReference{entry, 8, ReferenceForm::Absolute, 0}))
            return false;
        // The addend is an address for some types only; for the others it is an offset to a symbol
        // and must not be reported.
        if (addendIsAddress(bytes.u32(entry + 8)) && inside(entry + 16, 8) && image.holdsAddress(bytes.u64(entry + 16))
            && !found(ImageReference{entry + 16, 8, ReferenceForm::Absolute, 0}))
            return false;
    }
    return true;
}

// Reports up to three references for each FDE: the link to its CIE, the start of the code it
// covers and its LSDA pointer. CIEs themselves give none.
bool ReferenceScan::scanFrames(const ImageRegion& region, RegionState& state, qint64 from, qint64 to,
                               const std::function<bool(const ImageReference&)>& found)
{
    const Bytes bytes(body);
    const qint64 stop = qMin(to, region.end);
    // FDEs that follow each other often share a CIE, so the last one read is kept.
    qint64 lastCie = -1;
    CommonInformation cie;
    auto pcRelative = [&](qint64 offset, ReferenceForm form = ReferenceForm::Relative) {
        // Both forms count from the address of the field itself, not from the start of the record.
        return ImageReference{offset, 4, form, region.address + quint64(offset - region.start)};
    };
    for (qint64 at = restartBefore(region, state, from); at < stop && at + 8 <= region.end;) {
        const quint32 length = bytes.u32(at);
        if (length == 0 || length == 0xffffffffu || qint64(length) > region.end - at - 4)
            break;
        const qint64 end = at + 4 + qint64(length);
        const quint32 cieDistance = bytes.u32(at + 4);
        // The distance runs back from this field, not from the record's start: a field at 0x44
        // with the value 0x44 names a CIE at offset 0. A distance of 0 marks the record itself as
        // a CIE.
        const qint64 cieAt = at + 4 - qint64(cieDistance);
        if (cieDistance != 0 && cieAt >= region.start) {
            if (at + 4 >= from && at + 8 <= to && !found(pcRelative(at + 4, ReferenceForm::Backward))) {
                state.resume = at;
                return false;
            }
            if (cieAt != lastCie) {
                cie = readCie(bytes, cieAt, region.end);
                lastCie = cieAt;
            }
            // The code's start is at 8 and its length at 12. The length is no address and is not
            // reported, but the record must be long enough to hold both.
            if (cie.ok && cie.addressEncoding == pcRelativeData4 && at + 16 <= end) {
                if (at + 8 >= from && at + 12 <= to && !found(pcRelative(at + 8))) {
                    state.resume = at;
                    return false;
                }
                qint64 data = at + 16;
                quint64 dataLength = 0;
                // The order of these tests matters: skipLeb128 moves data past the length, and
                // only then does it point at the LSDA pointer that the later tests check and
                // report.
                if (cie.augmentationData && cie.lsdaEncoding == pcRelativeData4
                    && skipLeb128(bytes, &data, end, &dataLength) && dataLength >= 4 && data + 4 <= end
                    && data >= from && data + 4 <= to && !found(pcRelative(data))) {
                    state.resume = at;
                    return false;
                }
            }
        }
        at = end;
        // Set after every whole record, so that scans going forward through the section continue
        // here.
        state.resume = at;
    }
    return true;
}

// The index begins with a version, three encoding bytes, a pointer to the frame section and a
// count, 12 bytes when the last two take 4 each.
bool ReferenceScan::scanFrameIndex(const ImageRegion& region, qint64 from, qint64 to,
                                   const std::function<bool(const ImageReference&)>& found) const
{
    const Bytes bytes(body);
    if (region.end - region.start < 12 || bytes.u8(region.start) != 1)
        return true;
    const quint8 pointerEncoding = bytes.u8(region.start + 1);
    auto inside = [&](qint64 offset) { return offset >= from && offset + 4 <= to; };
    // This pointer counts from its own place, 4 bytes into the section, while the table's entries
    // count from the section's start.
    if (pointerEncoding == pcRelativeData4 && inside(region.start + 4)
        && !found(ImageReference{region.start + 4, 4, ReferenceForm::Relative, region.address + 4}))
        return false;
    // The table: pairs of 4-byte addresses relative to the section's start, after a 4-byte pointer
    // and a 4-byte count.
    if (encodedSize(pointerEncoding) != 4 || bytes.u8(region.start + 2) != 0x03 || bytes.u8(region.start + 3) != 0x3b)
        return true;
    const quint64 count = bytes.u32(region.start + 8);
    // The count is held to the pairs that fit: a region of 100 bytes with a count of 50 has (100 -
    // 12) / 8 = 11.
    const qint64 tableEnd = region.start + 12 + qint64(qMin<quint64>(count, quint64(region.end - region.start - 12) / 8) * 8);
    // Both halves of a pair are references, so the step is 4 bytes and not 8. An entry that from
    // cuts into is rounded down to here and then turned away by inside.
    const qint64 first = region.start + 12 + qMax<qint64>(0, from - region.start - 12) / 4 * 4;
    for (qint64 at = first; at < qMin(to, tableEnd); at += 4) {
        if (inside(at) && !found(ImageReference{at, 4, ReferenceForm::Relative, region.address}))
            return false;
    }
    return true;
}
