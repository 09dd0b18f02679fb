// The file timeline --threads --svg FILE draws into: FILE itself is changed only once the
// picture is whole.
#pragma once

#include <string>

namespace timeline {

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
