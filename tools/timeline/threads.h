// timeline --threads: runs the program under the tracer (tracer.h) with the threads library's
// reporter preloaded (preload.cpp), prints each event as a line, and with --svg FILE draws
// the run (svg.h).
#pragma once

#include "run.h"

namespace timeline {

// Runs argv with its standard output on `terminal` and prints its events, passing on the
// signals that come from `signals`; svg_path, unless null, gets the picture. timeline's exit
// status.
int run_threads(char* argv[], const char* svg_path, const Terminal& terminal, const Signals& signals);

}  // namespace timeline
