#pragma once
#include <QString>
#include <QtGlobal>

#include <memory>
#include <vector>

struct ZSTD_DCtx_s;

// The streams of the method deltas (packages/suffixdelta.h, packages/x86delta.h): each is one zstd
// frame inside the container, decoded on demand into a small buffer, so that a rebuild holds a
// window of at most 2^windowLog bytes per stream whatever the body's size.

quint64 readLittleEndian64(const char* bytes);

// A whole single frame of exactly `size` bytes that announces its content size.
bool zstdFrameContentSize(const char* frame, quint64 size, quint64* contentSize);

class ZstdFrameReader
{
public:
    ZstdFrameReader();
    ~ZstdFrameReader();
    bool open(const char* data, quint64 size, int windowLog, QString* error);
    bool read(char* target, size_t count, QString* error);
    // Everything read: the frame is complete and nothing of it is left.
    bool atEnd(QString* error);

private:
    bool refill(QString* error);

    struct ContextFree {
        void operator()(ZSTD_DCtx_s* context) const;
    };
    std::unique_ptr<ZSTD_DCtx_s, ContextFree> context;
    const char* input = nullptr;
    size_t inputSize = 0;
    size_t inputPosition = 0;
    std::vector<char> buffer;
    size_t position = 0;
    size_t filled = 0;
    bool frameDone = false;
};
