// The file that timeline --svg FILE writes, replaced whole or not at all (picturefile.h).
#include "picturefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace timeline {

// Undoes whatever step was reached: replace() resets fd_ and temp_ as it finishes with each, so
// after a failure only what is left gets closed or removed.
PictureFile::~PictureFile()
{
    if (fd_ != -1)
        close(fd_);
    if (!temp_.empty())
        unlink(temp_.c_str());
}

bool PictureFile::open(const std::string& path)
{
    path_ = path;
    const std::size_t slash = path.rfind('/');
    // The folder keeps its slash: "out/a.svg" gives "out/.a.svg.XXXXXX". Staying in one directory
    // lets rename() work, as it cannot cross file systems.
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = folder + "." + name + ".XXXXXX";
    fd_ = mkostemp(temp.data(), O_CLOEXEC);
    if (fd_ == -1) {
        std::fprintf(stderr, "timeline: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    // Set only once the file exists, so a failed open leaves the destructor nothing to unlink.
    temp_ = temp;
    // The permissions FILE has, or those a new file gets (mkostemp makes it 0600).
    struct stat st;
    mode_t mode;
    if (stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 0777;
    } else {
        // The mask can be read only by setting it, so it is put back at once; 022 gives mode 0644.
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd_, mode);
    return true;
}

bool PictureFile::replace(const std::string& picture)
{
    // A write may take only part of the bytes; the next one resumes at done.
    for (std::size_t done = 0; done < picture.size();) {
        const ssize_t put = write(fd_, picture.data() + done, picture.size() - done);
        if (put == -1 && errno == EINTR)
            continue;
        if (put <= 0) {
            std::fprintf(stderr, "timeline: %s: %s\n", path_.c_str(), std::strerror(put == 0 ? EIO : errno));
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    const int closed = close(fd_);  // a file system may report a failed write only here
    // Reset even if close failed, so the destructor does not close the same number again.
    fd_ = -1;
    if (closed == -1) {
        std::fprintf(stderr, "timeline: %s: %s\n", path_.c_str(), std::strerror(errno));
        return false;
    }
    if (rename(temp_.c_str(), path_.c_str()) == -1) {
        std::fprintf(stderr, "timeline: %s: %s\n", path_.c_str(), std::strerror(errno));
        return false;
    }
    // The temporary name is gone now; emptying it keeps the destructor from unlinking it.
    temp_.clear();
    return true;
}

}  // namespace timeline
