#pragma once
#include <QByteArray>
#include <QString>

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
// The SHA-256 text of the body followed by ".bin".
QString payloadName(const QByteArray& body);
