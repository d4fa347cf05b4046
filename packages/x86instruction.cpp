// An x86-64 instruction length decoder after the opcode maps of the processor manuals: legacy
// prefixes, REX, the one-byte map, the 0F, 0F38 and 0F3A maps, VEX and EVEX; ModRM, SIB,
// displacements and immediates.
#include "packages/x86instruction.h"

namespace {

// What follows an opcode of the one-byte map:
//   n nothing            m ModRM                 b imm8            w imm16
//   z imm16/32 (66)      Z ModRM + imm16/32      B ModRM + imm8    r rel32 (call, jmp)
//   v imm16/32/64 (mov r, imm: 66, REX.W)        o moffs (32/64 by 67)
//   e imm16 + imm8 (enter)   g ModRM + imm8 when the ModRM reg is 0 or 1 (test)
//   G ModRM + imm16/32 when reg is 0 or 1        x ModRM + imm16/32, or rel32 for C7 F8 (xbegin)
//   X the 0F maps        V VEX (C4, C5)          E EVEX (62)
//   P pop r/m (8F /0), or AMD's XOP prefix when the ModRM reg would not be 0
//   p a prefix, R REX (consumed before the opcode)
// Opcodes invalid in 64-bit mode are one byte ('n').
constexpr char oneByteMap[] =
    "mmmmbznnmmmmbznX"   // 00
    "mmmmbznnmmmmbznn"   // 10
    "mmmmbzpnmmmmbzpn"   // 20
    "mmmmbzpnmmmmbzpn"   // 30
    "RRRRRRRRRRRRRRRR"   // 40
    "nnnnnnnnnnnnnnnn"   // 50
    "nnEmppppzZbBnnnn"   // 60
    "bbbbbbbbbbbbbbbb"   // 70
    "BZBBmmmmmmmmmmmP"   // 80
    "nnnnnnnnnnnnnnnn"   // 90
    "oooonnnnbznnnnnn"   // A0
    "bbbbbbbbvvvvvvvv"   // B0
    "BBwnVVBxenwnnbnn"   // C0
    "mmmmnnnnmmmmmmmm"   // D0
    "bbbbbbbbrrnbnnnn"   // E0
    "pnppnngGnnnnnnmm";  // F0

// After 0F: n nothing, m ModRM, B ModRM + imm8, J rel32 (jcc), 3 the 0F38 map, A the 0F3A map.
constexpr char twoByteMap[] =
    "mmmmnnnnnnnnnmnB"   // 00
    "mmmmmmmmmmmmmmmm"   // 10
    "mmmmmmmmmmmmmmmm"   // 20
    "nnnnnnnn3nAnnnnn"   // 30
    "mmmmmmmmmmmmmmmm"   // 40
    "mmmmmmmmmmmmmmmm"   // 50
    "mmmmmmmmmmmmmmmm"   // 60
    "BBBBmmmnmmmmmmmm"   // 70
    "JJJJJJJJJJJJJJJJ"   // 80
    "mmmmmmmmmmmmmmmm"   // 90
    "nnnmBmmmnnnmBmmm"   // A0
    "mmmmmmmmmmBmmmmm"   // B0
    "mmBmBBBmnnnnnnnn"   // C0
    "mmmmmmmmmmmmmmmm"   // D0
    "mmmmmmmmmmmmmmmm"   // E0
    "mmmmmmmmmmmmmmmm";  // F0

struct Decoder {
    const uchar* code;
    qint64 limit;
    qint64 at = 0;
    X86Instruction result;

    bool has(qint64 count) const { return at + count <= limit; }

    void field(qint64 offset, int size, X86FieldKind kind)
    {
        if (size != 4 && size != 8)
            return;
        X86Field& f = result.fields[result.fieldCount++];
        f.offset = quint8(offset);
        f.size = quint8(size);
        f.kind = kind;
    }

    // ModRM, SIB and displacement; the ModRM byte in *modrm.
    bool modrm(uchar* modrm)
    {
        if (!has(1))
            return false;
        const uchar m = code[at++];
        *modrm = m;
        const int mod = m >> 6;
        const int rm = m & 7;
        if (mod == 3)
            return true;
        int displacement = mod == 1 ? 1 : mod == 2 ? 4 : 0;
        X86FieldKind kind = X86FieldKind::Absolute;
        if (rm == 4) {
            if (!has(1))
                return false;
            const uchar sib = code[at++];
            if (mod == 0 && (sib & 7) == 5)
                displacement = 4;   // no base register: [index * scale + disp32]
        } else if (mod == 0 && rm == 5) {
            displacement = 4;
            kind = X86FieldKind::Relative;   // [rip + disp32]
        }
        if (!has(displacement))
            return false;
        if (displacement == 4)
            field(at, 4, kind);
        at += displacement;
        return true;
    }

    bool immediate(int size, X86FieldKind kind = X86FieldKind::Absolute)
    {
        if (!has(size))
            return false;
        field(at, size, kind);
        at += size;
        return true;
    }

    // VEX and EVEX instructions: every one has ModRM but vzeroupper/vzeroall; imm8 in the 0F3A
    // map and for the 0F map's shuffles and compares.
    bool vectorInstruction(int map, bool vex)
    {
        if (!has(1))
            return false;
        const uchar opcode = code[at++];
        const bool valid = map == 1 || map == 2 || map == 3 || (!vex && (map == 5 || map == 6));
        if (!valid)
            return false;
        if (vex && map == 1 && opcode == 0x77)
            return true;
        uchar m;
        if (!modrm(&m))
            return false;
        const bool imm8 = map == 3
                       || (map == 1 && ((opcode >= 0x70 && opcode <= 0x73) || opcode == 0xC2
                                        || (opcode >= 0xC4 && opcode <= 0xC6)));
        return !imm8 || immediate(1);
    }

    // XOP (8F): map 8 with imm8, map 9 without, map 10 with imm32.
    bool xopInstruction(int map)
    {
        uchar m;
        if (map < 8 || map > 10 || !has(1))
            return false;
        ++at;
        return modrm(&m) && (map == 9 || immediate(map == 8 ? 1 : 4));
    }

    bool twoByteOpcode()
    {
        if (!has(1))
            return false;
        const uchar opcode = code[at++];
        uchar m;
        switch (twoByteMap[opcode]) {
        case 'n':
            return true;
        case 'm':
            return modrm(&m);
        case 'B':
            return modrm(&m) && immediate(1);
        case 'J':
            return immediate(4, X86FieldKind::Relative);
        case '3':
            return has(1) && (++at, modrm(&m));
        case 'A':
            return has(1) && (++at, modrm(&m)) && immediate(1);
        }
        return false;
    }

    bool decode()
    {
        bool operand16 = false;
        bool address32 = false;
        bool rexW = false;
        uchar opcode = 0;
        for (;;) {
            if (!has(1))
                return false;
            opcode = code[at];
            const char kind = oneByteMap[opcode];
            if (kind != 'p' && kind != 'R')
                break;
            ++at;
            if (kind == 'R') {
                rexW = (opcode & 8) != 0;
                continue;
            }
            // A REX prefix counts only right before the opcode.
            rexW = false;
            operand16 = operand16 || opcode == 0x66;
            address32 = address32 || opcode == 0x67;
        }
        ++at;
        const int immediateZ = operand16 && !rexW ? 2 : 4;
        uchar m = 0;
        switch (oneByteMap[opcode]) {
        case 'n':
            return true;
        case 'm':
            return modrm(&m);
        case 'b':
            return immediate(1);
        case 'w':
            return immediate(2);
        case 'z':
            return immediate(immediateZ);
        case 'Z':
            return modrm(&m) && immediate(immediateZ);
        case 'B':
            return modrm(&m) && immediate(1);
        case 'r':
            return immediate(4, X86FieldKind::Relative);
        case 'v':
            return immediate(rexW ? 8 : operand16 ? 2 : 4);
        case 'o':
            return immediate(address32 ? 4 : 8);
        case 'e':
            return immediate(2) && immediate(1);
        case 'g':
            return modrm(&m) && (((m >> 3) & 7) > 1 || immediate(1));
        case 'G':
            return modrm(&m) && (((m >> 3) & 7) > 1 || immediate(immediateZ));
        case 'x':
            if (has(1) && code[at] == 0xF8) {   // xbegin rel16/32
                ++at;
                return immediate(operand16 ? 2 : 4, X86FieldKind::Relative);
            }
            return modrm(&m) && immediate(immediateZ);
        case 'X':
            return twoByteOpcode();
        case 'V':
            if (opcode == 0xC5)
                return has(1) && (++at, vectorInstruction(1, true));
            return has(2) && (at += 2, vectorInstruction(code[at - 2] & 0x1F, true));
        case 'E':
            return has(3) && (at += 3, vectorInstruction(code[at - 3] & 0x07, false));
        case 'P':
            if (has(1) && ((code[at] >> 3) & 7) != 0)
                return has(2) && (at += 2, xopInstruction(code[at - 2] & 0x1F));
            return modrm(&m);
        }
        return false;
    }
};

} // namespace

X86Instruction decodeX86Instruction(const uchar* code, qint64 available)
{
    Decoder decoder{code, qMin<qint64>(available, 15), 0, X86Instruction()};
    if (available <= 0 || !decoder.decode())
        return X86Instruction();
    decoder.result.length = int(decoder.at);
    return decoder.result;
}
