// The picture of a run that timeline --threads --svg FILE writes: one horizontal lane per
// thread, grouped by process (framed, with its id, when there are several), time from left
// to right from the program's start. Each lane is labelled with the name a learner knows the
// thread by (main, thread 1, ..., child 1, runtime) and its kernel thread id, and runs from
// the thread's birth to its end, where a mark and words say what it handed back and how it
// ended. On the lanes: a tick for each write with its line, sleeps as pale bands, waits for
// a join or a child as dashed stretches; between them, arrows for each creation, join, wait
// and cancel; every label readable, none on another or on a mark (svg.cpp says how).
#pragma once

#include "events.h"

#include <ostream>
#include <string>
#include <vector>

namespace timeline {

// Writes the picture of a run that lasted `end` seconds; `title`, the command line as it was
// given (any bytes), heads it, escaped as the events' texts are. `left_out`: threads and
// processes of the run that have no lane in `lanes`, said below the lanes.
void write_svg(std::ostream& out, const std::string& title, const std::vector<Lane>& lanes,
               const std::vector<Event>& events, double end, std::size_t left_out = 0);

}  // namespace timeline
