#pragma once
#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

// Compressed buffer: 4-byte big-endian length, then a zlib stream (qCompress's format).
QByteArray compressBuffer(const QByteArray& data, int level = 9);
// Empty for input shorter than five bytes, a damaged stream, a length prefix above maxSize or a
// stream that unpacks to more than maxSize bytes. The prefix is refused before anything is
// allocated, and the stream is inflated step by step, so that maxSize bounds the memory used.
QByteArray decompressBuffer(const QByteArray& compressed, qint64 maxSize);
// For bytes this process compressed itself: bounded only by what a byte array can hold.
QByteArray decompressBuffer(const QByteArray& compressed);
// The largest compressed buffer of a body of bodySize bytes: zlib's bound plus the prefix.
qint64 maxCompressedSize(qint64 bodySize);

// Payloads of large bodies are deflated in chunks of this many bytes, each ended by a sync flush,
// and joined into one zlib stream.
constexpr int payloadChunkSize = 1 << 20;
// The most raw deflate bytes one chunk of chunkLength bytes may take at level 9, with its flush:
// zlib's bound for a raw stream with the default window and memory, and room for the marker.
qint64 maxChunkDeflateSize(qint64 chunkLength);
// The largest payload file the builder writes for a body of bodySize bytes, however it compresses
// it: prefix, zlib header, every chunk at its own bound, checksum. The builder never writes more,
// and the updater accepts no more for an entry of that size.
qint64 maxPayloadSize(qint64 bodySize);
// The payload file name of this body (payloadFileName of its SHA-256 text).
QString payloadNameOfBody(const QByteArray& body);

// Unpacks a compressed buffer piece by piece as it arrives, to the same outcome as
// decompressBuffer(whole, maxSize), so that the unpacking overlaps the transfer.
class StreamingInflater
{
public:
    // Takes the body piece by piece in the order it is unpacked.
    using Sink = std::function<void(const char* data, qint64 size)>;

    explicit StreamingInflater(qint64 maxSize);
    // Hands the body to sink in pieces of at most sinkPieceSize bytes as it is unpacked and holds
    // no more of it than one piece: output() and finish() give nothing then, succeeded() tells.
    StreamingInflater(qint64 maxSize, Sink sink);
    ~StreamingInflater();
    StreamingInflater(const StreamingInflater&) = delete;
    StreamingInflater& operator=(const StreamingInflater&) = delete;

    // The buffer comes again from its first byte.
    void restart();
    void feed(const char* data, qint64 size);
    // What is unpacked so far; only the first produced() bytes are the body's.
    const char* output() const { return out.constData(); }
    qint64 produced() const;
    // The body, or empty as decompressBuffer gives it; the inflater is spent afterwards.
    QByteArray finish();
    // Whether the whole buffer has come and unpacked within maxSize (to the body finish() gives).
    bool succeeded() const { return phase == Phase::Ended; }

    static constexpr int sinkPieceSize = 256 << 10;

private:
    enum class Phase { Prefix, Stream, Ended, Failed };
    void startStream();
    void inflateInput(const char* data, qint64 size);
    bool makeRoom();
    void handOn();

    struct Stream;
    const qint64 maxSize;
    std::unique_ptr<Stream> stream;
    QByteArray prefix;
    QByteArray out;
    Sink sink;
    qint64 handedOn = 0; // of total_out, in sink mode
    Phase phase = Phase::Prefix;
};
