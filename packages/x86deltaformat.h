#pragma once

// The container of an x86-64 delta (docs/delta-payloads.md): a 56-byte header, then the address
// map, the control, difference and extra streams, each one zstd frame with a window of at most
// 2^suffixDeltaWindowLog bytes (packages/suffixdeltaformat.h). Numbers inside the streams are
// LEB128 (7 bits a byte, low first, the high bit set on all but the last; at most 10 bytes).

constexpr char x86DeltaMagic[] = "KVX86DF1";
constexpr int x86DeltaMagicSize = 8;
constexpr int x86DeltaHeaderSize = 56;
constexpr int x86DeltaFrameCount = 4;   // map, control, difference, extra
// At most this many address map pieces (two numbers each), so that a rebuild holds at most 16 MiB
// of the map.
constexpr int x86DeltaMaxMapEntries = 1 << 20;
constexpr int x86DeltaMaxNumberSize = 10;
