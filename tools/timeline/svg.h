// The picture of a run that timeline --threads --svg FILE writes: one horizontal lane per
// thread, grouped by process, time from left to right. Each lane is labelled with the name a
// learner knows the thread by (main, thread 1, ..., child 1, runtime) and its kernel thread
// id, and runs from the thread's birth to its end, where a mark and a word say how it ended:
// exit, exit_group, the exit_group of another thread, killed by a signal. On the lanes: a
// tick for each write, with its first characters (the whole text as the tick's tooltip),
// sleeps as pale bands, waits for a join or a child as dashed stretches; between them,
// arrows for each creation (thread or process), join, wait and cancel.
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

// The file that --svg FILE names is never changed while the program runs: the picture goes
// into a new file beside it, ".FILE.XXXXXX", made when timeline starts and opened
// close-on-exec (the program cannot inherit it), and is renamed over FILE once it is
// written whole. A run that draws nothing leaves FILE as it was, and the new file is removed.
class PictureFile {
public:
    PictureFile() = default;
    ~PictureFile();  // removes the new file unless it became FILE
    PictureFile(const PictureFile&) = delete;
    PictureFile& operator=(const PictureFile&) = delete;

    // Makes the new file beside `path`. False, after a message on standard error, if it
    // cannot be made.
    bool open(const std::string& path);
    // Writes `picture` into the new file and renames it over FILE. False, after a message on
    // standard error, if that fails: FILE is then as it was.
    bool replace(const std::string& picture);

private:
    std::string path_;  // FILE
    std::string temp_;  // the new file, while it is not FILE yet
    int fd_ = -1;
};

}  // namespace timeline
