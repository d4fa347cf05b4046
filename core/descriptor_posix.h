/*
 * Ties a POSIX file descriptor to a scope, closing it on destruction or reset unless release() has
 * handed it on.
 */
#pragma once
#include <unistd.h>

// An open file descriptor, closed with its owner.
class Descriptor
{
public:
    explicit Descriptor(int descriptor = -1) : value(descriptor) {}
    // Two owners would close the same number twice, the second time perhaps another file's.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(-1); }

    void reset(int descriptor = -1)
    {
        if (value >= 0)
            ::close(value);
        value = descriptor;
    }
    int get() const { return value; }
    int release()
    {
        const int released = value;
        value = -1;
        return released;
    }
    bool isOpen() const { return value >= 0; }

private:
    int value;
};
