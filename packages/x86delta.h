#pragma once
#include "packages/executableimage.h"
#include "packages/suffixdelta.h"

#include <QByteArray>
#include <QString>

#include <vector>

// x86-64 deltas: the suffix-array delta's copies, differences and extra bytes (packages/suffixdelta.h),
// for executables and libraries (ELF64 and PE32+ for x86-64), with every address the old body holds
// predicted. A build that inserts a few bytes of code moves everything after them, and with it the
// targets of calls, jumps and RIP-relative operands, the pointers in data, the relocations, symbol
// values and unwind tables: in a plain difference each of them is a changed field. Here the old
// body's references are found (packages/executableimage.h: x86-64 code is decoded, the image's
// tables are read), each is mapped through an address map the delta carries (where each stretch of
// the old image lies in the new one), and the difference stream holds, for each such field, the
// new value minus that prediction: zero where the reference still names what it named. The
// container layout is in docs/delta-payloads.md. A delta file of this kind is named
// "<new sha>.x86diff.<old sha>.bin" and listed under the file entry's "method_deltas" with
// "method": "x86diff".

extern const char x86DeltaMethod[];   // "x86diff"
QString x86DeltaName(const QString& newHash, const QString& oldHash);

// Where the old image's addresses lie in the new one: piecewise, each piece from its old address
// up to the next piece's moved by (new address - old address); below the first piece nothing
// moves. Pieces are sorted by old address, each higher than the one before.
struct AddressMapPiece {
    quint64 oldAddress = 0;
    quint64 newAddress = 0;
};

class AddressMap
{
public:
    AddressMap() = default;
    explicit AddressMap(std::vector<AddressMapPiece> pieces) : pieces(std::move(pieces)) {}
    quint64 map(quint64 address) const;
    const std::vector<AddressMapPiece>& all() const { return pieces; }

private:
    std::vector<AddressMapPiece> pieces;
};

// What a reference of the old body holds in the new one when it still names what it named: its
// old value, read as an address (relative ones from their base) and mapped. Arithmetic is modulo
// 2^64; a 4-byte field takes the low 32 bits.
quint64 predictReference(const ImageReference& reference, quint64 oldValue, const AddressMap& map);

// Rebuilds the new body of exactly expectedSize bytes (the catalogue size) from the old body and
// the container, handing it to sink in pieces of at most 64 KiB. Every length of the container
// is checked against expectedSize and the old body's size before it is used. Beside the two
// bodies the rebuild holds four zstd windows of at most 8 MiB, the address map (at most 16 MiB),
// one bit per 8 bytes of the old body (its relocations' words) and a restart point per 512 bytes
// of its code, and one piece. false (and *error) for a damaged container, one for another old body
// or another size, or when the sink fails; what the sink took by then is to be thrown away.
bool applyX86Delta(ByteView oldBody, ByteView delta, qint64 expectedSize, const BodySink& sink, QString* error);

// Whether the body is an x86-64 ELF64 or PE32+ image, where the method pays.
bool looksLikeX86Image(const QByteArray& body);
