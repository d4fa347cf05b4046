#pragma once
#include <QByteArray>

class QThreadPool;

// Level-9 compressed buffer of a large body, made on all cores: the body is cut into fixed 1 MB
// chunks that are deflated side by side, each primed with the 32 KB before it as dictionary and
// ended byte-aligned by a sync flush, and joined into one zlib stream (as pigz does). The bytes
// depend only on the body, never on the number of threads. false when the result would not fit
// into one buffer. The chunks run on the pool, the global one when none is given.
bool compressChunked(const QByteArray& body, QByteArray* compressed, QThreadPool* pool = nullptr);

// Bodies from this size on are worth cutting into chunks.
constexpr int chunkedCompressionThreshold = 4 << 20;
