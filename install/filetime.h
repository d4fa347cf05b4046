#pragma once
#include <cstdint>

// Windows file time: 100-nanosecond intervals since 1601-01-01 00:00:00 UTC.
// Kept free of Qt so that the Windows system-call layer and its cross-built test share it.
constexpr std::int64_t kMsecsFrom1601To1970 = 11644473600000;

constexpr std::int64_t fileTimeFromUnixMsecs(std::int64_t msecsSinceEpoch)
{
    return (msecsSinceEpoch + kMsecsFrom1601To1970) * 10000;
}
