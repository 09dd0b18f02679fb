// What the two halves of the preloaded library share: the report, the clock, the next
// definition of a function. Hidden: the program cannot see or interpose them.
#pragma once

#include "report.h"

#include <cstdint>

namespace timeline::preload {

#define TIMELINE_HIDDEN __attribute__((visibility("hidden")))

// One record to the tracer (report.h): a write to descriptor -1. errno stays as it was.
TIMELINE_HIDDEN void report(Report kind, std::uint64_t target = 0, std::int64_t value = 0, int error = 0,
                            std::uint32_t flags = 0, std::int64_t began_ns = 0);

TIMELINE_HIDDEN std::int64_t monotonic_ns();

}  // namespace timeline::preload
