#pragma once
#include <QByteArray>
#include <QtEndian>

// The signed files of a release store their numbers big-endian at fixed offsets.

inline const uchar* bytesOf(const QByteArray& data)
{
    return reinterpret_cast<const uchar*>(data.constData());
}

template <typename T>
void appendBigEndian(QByteArray& bytes, T value)
{
    uchar buffer[sizeof(T)];
    qToBigEndian(value, buffer);
    bytes.append(reinterpret_cast<const char*>(buffer), int(sizeof(T)));
}

// The caller has checked that offset + sizeof(T) lies within bytes.
template <typename T>
T readBigEndian(const QByteArray& bytes, int offset)
{
    return qFromBigEndian<T>(bytesOf(bytes) + offset);
}
