// Two builds of one program, for tst_x86delta's pair of real compiler output (ELF on Linux, PE in
// the Windows build): version 2 inserts a function in the middle and changes a constant, which
// moves the code, the jump tables, the function pointers and the unwind tables after them, as a
// security update of a library does. Never run, only read.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef KV_X86PAIR_VERSION
#define KV_X86PAIR_VERSION 1
#endif

namespace {

volatile int sink;

// Each step has a switch of seven cases (a jump table), a call, a string and a global.
#define KV_STEP(n)                                                                 \
    __attribute__((noinline)) int step##n(int x)                                   \
    {                                                                              \
        switch (x % 7) {                                                           \
        case 0: return x * n + 1;                                                  \
        case 1: return x ^ (n << 3);                                               \
        case 2: return x - n * 7;                                                  \
        case 3: return x + int(std::strlen("step " #n " of the pair"));            \
        case 4: sink = x * 3 - n; return sink;                                     \
        case 5: return x / (n + 1);                                                \
        default: return int(std::strtol("12" #n, nullptr, 10)) + x;                \
        }                                                                          \
    }
#define KV_ROW(d)                                                                  \
    KV_STEP(d##0) KV_STEP(d##1) KV_STEP(d##2) KV_STEP(d##3) KV_STEP(d##4)          \
    KV_STEP(d##5) KV_STEP(d##6) KV_STEP(d##7) KV_STEP(d##8) KV_STEP(d##9)

KV_STEP(0) KV_STEP(1) KV_STEP(2) KV_STEP(3) KV_STEP(4) KV_STEP(5) KV_STEP(6) KV_STEP(7) KV_STEP(8) KV_STEP(9)
KV_ROW(1) KV_ROW(2) KV_ROW(3) KV_ROW(4)

#if KV_X86PAIR_VERSION == 2
__attribute__((noinline)) int checkedStep(int x)
{
    for (int i = 0; i < 3; ++i) {
        if (x > 1000 + i)
            return -1;
        x = x * 5 + i;
    }
    return x;
}
#endif

KV_ROW(5) KV_ROW(6) KV_ROW(7)

#if KV_X86PAIR_VERSION == 2
__attribute__((noinline)) int limit() { return 4097; }
#else
__attribute__((noinline)) int limit() { return 4096; }
#endif

KV_ROW(8) KV_ROW(9)

#define KV_ENTRY(n) step##n,
#define KV_ENTRIES(d)                                                              \
    KV_ENTRY(d##0) KV_ENTRY(d##1) KV_ENTRY(d##2) KV_ENTRY(d##3) KV_ENTRY(d##4)     \
    KV_ENTRY(d##5) KV_ENTRY(d##6) KV_ENTRY(d##7) KV_ENTRY(d##8) KV_ENTRY(d##9)

// Function pointers in data: relocated words.
int (*const steps[])(int) = {KV_ENTRY(0) KV_ENTRY(1) KV_ENTRY(2) KV_ENTRY(3) KV_ENTRY(4) KV_ENTRY(5) KV_ENTRY(6)
                                 KV_ENTRY(7) KV_ENTRY(8) KV_ENTRY(9) KV_ENTRIES(1) KV_ENTRIES(2) KV_ENTRIES(3)
                                     KV_ENTRIES(4) KV_ENTRIES(5) KV_ENTRIES(6) KV_ENTRIES(7) KV_ENTRIES(8)
                                         KV_ENTRIES(9)
#if KV_X86PAIR_VERSION == 2
                                             checkedStep,
#endif
};

} // namespace

int main(int argc, char** argv)
{
    int x = argc;
    for (unsigned i = 0; i < sizeof steps / sizeof steps[0]; ++i)
        x = steps[i](x) % limit();
    std::printf("%s: %d\n", argv[0], x);
    return 0;
}
