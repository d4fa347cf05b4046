#pragma once
#include <QByteArray>
#include <QString>

#include <functional>

// Suffix-array deltas: a new body as copies from the old body with small byte differences added,
// found through a suffix array of the old body (the way bsdiff works), for native code, where a
// changed build moves addresses by a few bytes everywhere. The container holds three zstd frames:
// the control triples, the difference bytes and the extra bytes; its byte layout is in
// docs/delta-payloads.md. A delta file of this kind is named "<new sha>.sadiff.<old sha>.bin" and
// listed under the file entry's "method_deltas" with "method": "sadiff".

extern const char suffixDeltaMethod[];   // "sadiff"
QString suffixDeltaName(const QString& newHash, const QString& oldHash);

// Bytes owned elsewhere (a buffer, a read-only map of the installed file).
struct ByteView {
    const char* data = nullptr;
    qint64 size = 0;
};

// Takes the rebuilt body piece by piece, in order; false (and *error) stops the rebuild.
using BodySink = std::function<bool(const char* data, qint64 size, QString* error)>;

// Rebuilds the new body of exactly expectedSize bytes (the catalogue size) from the old body and
// the container, handing it to sink in pieces of at most 64 KiB. Every length of the container is
// checked against expectedSize and the old body's size before it is used; beside the two bodies
// the rebuild holds three zstd windows of at most 8 MiB and one piece. false (and *error) for a
// damaged container, one for another old body or another size, or when the sink fails; what the
// sink took by then is to be thrown away.
bool applySuffixDelta(ByteView oldBody, ByteView delta, qint64 expectedSize, const BodySink& sink, QString* error);

// Whether the body is an executable or a library (ELF, or PE with its "PE\0\0" header): where the
// method pays for its suffix sort.
bool looksLikeNativeCode(const QByteArray& body);
