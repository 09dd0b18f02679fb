// timeline's one clock: seconds on CLOCK_MONOTONIC, which only goes forward whatever happens
// to the time of day. The preloaded library stamps its reports with the same clock
// (report.h), so a stamp of its and a moment of the tracer's can be compared.
#pragma once

#include <time.h>

#include <cstdint>

namespace timeline {

inline double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A stamp of the library's, nanoseconds of CLOCK_MONOTONIC, on now()'s scale.
inline double seconds(std::int64_t monotonic_ns)
{
    return static_cast<double>(monotonic_ns) / 1e9;
}

}  // namespace timeline
