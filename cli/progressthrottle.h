#pragma once
#include <QtGlobal>

// How often progress written line by line (to a file or a pipe) may change: a reader sees a few
// lines a second at most, however fast the entries or the bytes go by. Times in milliseconds
// from any fixed start.
class ProgressThrottle
{
public:
    static constexpr qint64 minimumGapMs = 200;

    // Whether a line may be written at nowMs; if so, it counts as written then.
    bool admit(qint64 nowMs)
    {
        if (written && nowMs - lastMs < minimumGapMs)
            return false;
        written = true;
        lastMs = nowMs;
        return true;
    }

private:
    bool written = false;
    qint64 lastMs = 0;
};
