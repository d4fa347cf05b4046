#pragma once
#include <QByteArray>
#include <QString>

#include <functional>

// Delta payloads: a new body described against an old one, as one zstd frame made in patch-from
// mode (the old body is the frame's reference prefix). A delta file is named
// "<new sha>.from.<old sha>.bin"; its byte layout is in docs/delta-payloads.md.

QString deltaPayloadName(const QString& newHash, const QString& oldHash);

// The largest window a delta may ask of its decoder, 2^31 bytes (2 GiB): bodies further apart
// than that are matched within the last 2 GiB only.
constexpr int maxDeltaWindowLog = 31;
// The window of a delta of these bodies: from the end of the new body back to the start of the old
// one, at most 2^maxDeltaWindowLog. The builder makes deltas with it; applying refuses a larger one.
int deltaWindowLog(qint64 oldSize, qint64 newSize);

// Takes the new body piece by piece (a block of at most 128 KiB at a time) as it is rebuilt.
using DeltaOutputSink = std::function<void(const char* data, qint64 size)>;
// What the three bodies lie in: memory of the process, or memory maps of files, whose pages may be
// let go while the rebuild runs (anonymous memory must not: its pages would come back as zeros).
enum class DeltaBuffers { InMemory, FileMaps };

// Rebuilds the new body of exactly expectedSize bytes into newBody, which has room for them, block
// by block, handing each block to produced as it is decoded. With FileMaps the three are memory maps
// of files of any size, and every so often their pages are let go from the process's resident set
// (see mappedpages.h), so that its resident memory stays bounded by about 8 MiB of rebuilt body and
// what that refers to, beside zstd's small decoding context. Checks as applyDelta does; on failure
// newBody holds part of a body.
bool applyDeltaInto(const char* oldBody, qint64 oldSize, const char* delta, qint64 deltaSize, char* newBody,
                    qint64 expectedSize, DeltaBuffers buffers, const DeltaOutputSink& produced, QString* error);

// A zstd decoding context kept from one rebuild to the next (one per thread): making one for each
// of many small deltas costs more than decoding them.
class DeltaDecoder
{
public:
    DeltaDecoder();
    ~DeltaDecoder();
    DeltaDecoder(const DeltaDecoder&) = delete;
    DeltaDecoder& operator=(const DeltaDecoder&) = delete;
    struct Context;
    Context* context() const { return decoder; }

private:
    Context* decoder;
};
// applyDeltaInto with the decoder's context (null: a context of its own, as above).
bool applyDeltaInto(const char* oldBody, qint64 oldSize, const char* delta, qint64 deltaSize, char* newBody,
                    qint64 expectedSize, DeltaBuffers buffers, const DeltaOutputSink& produced, QString* error,
                    DeltaDecoder* decoder);

// Rebuilds the new body of exactly expectedSize bytes (the catalogue size, known beforehand).
// Holds the old body, the delta and the new body, nothing of their size more (decoded as
// applyDeltaInto decodes). false (and *error)
// for a damaged delta, a delta of another size or one whose window reaches further than the old
// and the new body together (or than maxDeltaWindowLog).
bool applyDelta(const QByteArray& oldBody, const QByteArray& delta, qint64 expectedSize, QByteArray* newBody,
                QString* error);
