#pragma once
#include <QByteArray>
#include <QString>

// Compressed buffer: 4-byte big-endian length, then a zlib stream (qCompress's format).
QByteArray compressBuffer(const QByteArray& data, int level = 9);
// Empty for input shorter than five bytes or a damaged stream.
QByteArray decompressBuffer(const QByteArray& compressed);
// The SHA-256 text of the body followed by ".bin".
QString payloadName(const QByteArray& body);
