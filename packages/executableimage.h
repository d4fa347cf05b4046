#pragma once
#include "packages/suffixdelta.h"

#include <QtGlobal>

#include <functional>
#include <vector>

// What the x86-64 delta (packages/x86delta.h) knows of an executable or library: an ELF64 or
// PE32+ image for x86-64, the parts of its file that hold code or addresses, and where they are
// loaded. Everything here is read from the body alone and bounds-checked; a body that is not such
// an image, or whose headers do not hold, has no regions.
//
// Like the instruction decoder, this is part of the x86-64 delta's format: the builder and the
// updater must find the same references in the same old body.

enum class ImageRegionKind : quint8 {
    Code,          // x86-64 instructions, decoded from the region's start
    Data,          // loaded data: 8-byte words that hold addresses, and jump tables (below)
    Relocations,   // ELF RELA entries (24 bytes): the place and, for relative ones, the addend
    Symbols,       // ELF symbols (24 bytes): the value of a defined symbol
    FrameInfo,     // .eh_frame: each FDE's CIE pointer, start address and LSDA
    FrameIndex,    // .eh_frame_hdr: its table of addresses relative to its own start
    RvaTable,      // PE: 32-bit addresses relative to the image base (.pdata, export tables)
};

struct ImageRegion {
    qint64 start = 0;        // file offsets [start, end)
    qint64 end = 0;
    quint64 address = 0;     // the virtual address of start
    ImageRegionKind kind = ImageRegionKind::Data;
};

struct ExecutableImage {
    bool valid = false;
    quint64 lowAddress = 0;      // the loaded image [lowAddress, highAddress)
    quint64 highAddress = 0;
    quint64 imageBase = 0;       // PE: what RVAs are relative to
    // Linked to run at a fixed address (not position-independent): 32-bit displacements and
    // immediates and any data word may hold an address, which shows by its value.
    bool fixedAddresses = false;
    // Position-independent images say by their relocations which data words hold addresses: one
    // bit per 8-byte word of the file. Empty for images with fixed addresses.
    std::vector<quint64> addressWords;
    std::vector<ImageRegion> regions;   // sorted, disjoint

    bool holdsAddress(quint64 value) const { return value >= lowAddress && value < highAddress; }
    // The virtual address of a file offset inside a loaded region, or false.
    bool addressOf(qint64 offset, quint64* address) const;
};

// At most this many regions are kept of an image's sections, which bounds the work per body.
constexpr int maxImageRegions = 4096;

ExecutableImage parseExecutableImage(ByteView body);

// How a field names an address.
enum class ReferenceForm : quint8 {
    Absolute,   // the value is the address
    Relative,   // the address is base + the signed value
    Backward,   // the address is base - the value (an FDE's CIE pointer)
};

// One field of the old body that holds an address.
struct ImageReference {
    qint64 offset = 0;   // in the file
    int size = 4;        // 4 or 8 bytes, little-endian
    ReferenceForm form = ReferenceForm::Absolute;
    quint64 base = 0;
};

// The address a field names, from its value (for 4-byte fields the low 32 bits, sign-extended
// where relative).
quint64 referencedAddress(const ImageReference& reference, quint64 value);

// Finds the references of an image in any range of its file, in file order. Code is decoded from
// its region's start; restart points every 512 bytes of code and of frame information, found in
// one pass when the scan is made, let a scan begin anywhere with a few hundred bytes of decoding
// (or go on from where the last one stopped, when that is nearer), so that its memory stays at
// 16 bytes per KiB of code.
//
// The same pass finds jump tables: a RIP-relative lea (8D, with or without REX) whose target lies
// in a data region where a 4-byte value, added to that target, lands in code starts one; it runs
// over each following 4-byte value that does the same, up to 65,536 of them, the next table's
// start or the region's end. Its values are relative to its start.
class ReferenceScan
{
public:
    ReferenceScan(const ExecutableImage& image, ByteView body);

    // Every reference whose field lies wholly inside [from, to), in order, until found returns false.
    void scan(qint64 from, qint64 to, const std::function<bool(const ImageReference&)>& found);

private:
    struct RegionState {
        std::vector<qint64> restarts;   // code: instruction starts; frames: record starts
        qint64 resume = -1;             // where the last scan of the region stopped, on a boundary
    };
    struct JumpTable {
        qint64 start;   // file offsets
        qint64 end;
        quint64 address;
    };
    void findJumpTables(std::vector<qint64>& starts);
    bool scanCode(const ImageRegion& region, RegionState& state, qint64 from, qint64 to,
                  const std::function<bool(const ImageReference&)>& found);
    bool scanData(const ImageRegion& region, qint64 from, qint64 to,
                  const std::function<bool(const ImageReference&)>& found) const;
    bool scanTable(const ImageRegion& region, qint64 from, qint64 to,
                   const std::function<bool(const ImageReference&)>& found) const;
    bool scanFrames(const ImageRegion& region, RegionState& state, qint64 from, qint64 to,
                    const std::function<bool(const ImageReference&)>& found);
    bool scanFrameIndex(const ImageRegion& region, qint64 from, qint64 to,
                        const std::function<bool(const ImageReference&)>& found) const;
    qint64 restartBefore(const ImageRegion& region, RegionState& state, qint64 from) const;

    const ExecutableImage& image;
    ByteView body;
    std::vector<RegionState> states;
    std::vector<JumpTable> jumpTables;   // sorted, disjoint
};
