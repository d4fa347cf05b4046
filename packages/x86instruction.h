#pragma once
#include <QtGlobal>

// The length of one x86-64 instruction (64-bit mode) and where its address-carrying fields lie:
// what the x86-64 delta (packages/x86delta.h) needs of machine code. Instruction lengths never
// depend on the values of displacements and immediates, only on prefixes, opcode, ModRM and SIB.
//
// The decoder is part of the x86-64 delta's format: builder and updater must find the same fields
// in the same old body, so what it decodes may never change under the method's name.

enum class X86FieldKind : quint8 {
    // The target is the end of the instruction plus the signed 32-bit value: near calls, jumps and
    // conditional jumps (rel32) and RIP-relative displacements.
    Relative,
    // The value may be an absolute address: a displacement with a base register or without any
    // (an array or jump table in code linked at a fixed address), a 32-bit or 64-bit immediate, a
    // 64-bit memory offset (moffs). Whether it is one depends on the image it lies in.
    Absolute,
};

struct X86Field {
    quint8 offset = 0;   // from the instruction's first byte
    quint8 size = 0;     // 4 or 8
    X86FieldKind kind = X86FieldKind::Relative;
};

struct X86Instruction {
    int length = 1;
    int fieldCount = 0;
    X86Field fields[2];   // displacement first, then immediate
};

// Decodes the instruction at code[0], reading at most `available` bytes (> 0). Bytes that do not
// form an instruction (an invalid opcode, more than 15 bytes, or one cut short by `available`)
// decode as one byte without fields, so a walk always moves on.
X86Instruction decodeX86Instruction(const uchar* code, qint64 available);
