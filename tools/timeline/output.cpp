// The terminal's accounting (output.h).
#include "output.h"

#include "clock.h"
#include "decode.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace timeline {

namespace {

// Bytes from the terminal held while a write to it is under way (they may be its own), at most.
constexpr std::size_t held_output = 1 << 20;

}  // namespace

bool TerminalOutput::leads_here(pid_t tid, int fd) const
{
    if (fd < 0 || device_ == 0)
        return false;
    struct stat st;
    const std::string path = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd);
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device_;
}

void TerminalOutput::write_ends()
{
    if (writes_under_way_ > 0)
        --writes_under_way_;
}

std::string TerminalOutput::returned(std::uint64_t wrote, bool want_text, std::size_t most, double wait)
{
    std::string text;
    if (want_text) {
        // Its bytes are on their way through the terminal, behind those already expected.
        const double until = now() + wait;
        while (unexplained_.size() < wrote && read_more(std::max(0.0, until - now()))) {
        }
        text = unexplained_.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(wrote, most)));
    }
    // Bytes that came before its return are its own.
    const std::uint64_t own = std::min<std::uint64_t>(unexplained_.size(), wrote);
    unexplained_.erase(0, static_cast<std::size_t>(own));
    expected_ += wrote - own;
    return text;
}

bool TerminalOutput::read_more(double wait)
{
    if (fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait * 1000)) <= 0)
        return false;
    static char buf[65536];
    const ssize_t got = read(fd_, buf, sizeof buf);
    if (got <= 0)
        return false;
    arrived(buf, static_cast<std::size_t>(got), now() - start_);
    return true;
}

void TerminalOutput::arrived(const char* data, std::size_t size, double t)
{
    const auto known = static_cast<std::size_t>(std::min<std::uint64_t>(expected_, size));
    expected_ -= known;
    unexplained_.append(data + known, size - known);
    show_unexplained(t);
}

void TerminalOutput::show_unexplained(double t)
{
    if (unexplained_.empty() || (writes_under_way_ > 0 && unexplained_.size() < held_output))
        return;
    // One event a line, as the program's.
    for (std::size_t from = 0; from < unexplained_.size();) {
        const std::size_t feed = unexplained_.find('\n', from);
        const std::size_t to = feed == std::string::npos ? unexplained_.size() : feed + 1;
        Event e(Kind::output, t, tid_);
        e.bytes = unexplained_.substr(from, std::min(to - from, shown_bytes));
        e.total = to - from;
        emit_(std::move(e));
        from = to;
    }
    unexplained_.clear();
}

}  // namespace timeline
