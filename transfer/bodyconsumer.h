#pragma once
#include <QtGlobal>

// Takes a body piece by piece as it arrives, so that the work on it (unpacking, hashing) overlaps
// the transfer and the fetch need not hold the body itself.
class BodyConsumer
{
public:
    virtual ~BodyConsumer() = default;
    // The body comes again from its first byte (a server that answered a range with the whole).
    virtual void restart() = 0;
    virtual void consume(const char* data, qint64 size) = 0;
};
