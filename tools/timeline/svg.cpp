// The layout of timeline's picture (svg.h): which row each lane takes, where a moment falls
// on the time axis, and which mark each kind of event leaves, drawn with the primitives of
// draw.h. The marks are drawn by the same functions on the lanes and in the legend.
#include "svg.h"

#include "draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

namespace timeline {

namespace {

using draw::Canvas;
using draw::Font;
using draw::Head;
using draw::Pen;

constexpr double label_width = 220;  // left of the lanes: their names
constexpr double right_margin = 260; // right of the lanes: how the last ones ended
constexpr double lane_height = 48;
constexpr double top = 104;          // title, time axis and the first lane's labels above the lanes
constexpr double legend_height = 70;

const char* const process_colors[] = {"#1f5fa8", "#b8480a", "#2d7d32", "#7b3fa0", "#8a6d00", "#00727a"};
const char* const runtime_color = "#8c8c8c";
const char* const join_color = "#1a73e8";
const char* const cancel_color = "#c62828";
const char* const killed_color = "#c62828";
const char* const stderr_color = "#c62828";
const char* const legend_color = "#333333";
const char* const sync_wait_color = "#e65100";   // a wait for a lock, condition, barrier, semaphore
const char* const barrier_color = "#6a1b9a";
const char* const deadlock_color = "#d50000";
constexpr double sync_legend_height = 26;        // the legend's row of the synchronisation marks

// The first characters of a text, for a label that must stay short.
std::string shorten(const std::string& text, std::size_t most)
{
    return text.size() <= most ? text : text.substr(0, most - 1) + "\u2026";
}

// The marks. Each is drawn by one function, on a lane and in the legend alike.

// A thread's life: a thick line of its process's colour.
void lane_line(Canvas& c, double x1, double x2, double y, const std::string& color)
{
    c.line(x1, y, x2, y, Pen{color, 3});
}

// A write: a tick across the lane (red for standard error), its text as the tooltip.
void write_tick(Canvas& c, double x, double y, double half, bool to_stderr, const std::string& tip)
{
    c.line(x, y - half, x, y + half, Pen{to_stderr ? stderr_color : "#000000", 1.5}, tip);
}

// A sleep: a pale band over the lane.
void sleep_band(Canvas& c, double x1, double x2, double y, double height, const std::string& color,
                const std::string& tip)
{
    c.rect(x1, y - height / 2, x2 - x1, height, color, 0.18, tip);
}

// A wait for a join or a child: the lane dashed.
void wait_stretch(Canvas& c, double x1, double x2, double y)
{
    c.line(x1, y, x2, y, Pen{"white", 2, "5,4"});
}

// A wait for a lock, a condition, a barrier or a semaphore: a narrow orange band over the lane.
void sync_wait_band(Canvas& c, double x1, double x2, double y, const std::string& tip)
{
    c.rect(x1, y - 4, std::max(x2 - x1, 1.0), 8, sync_wait_color, 0.6, tip);
}

// The unlock, signal, broadcast or post that ended a wait: an orange arrow to the wait's end.
void release_arrow(Canvas& c, double x1, double y1, double x2, double y2)
{
    c.arrow(x1, y1, x2, y2 + (y2 > y1 ? -5 : 5), Head::release, Pen{sync_wait_color, 1.3});
}

// The threads one barrier released: one vertical line through their lanes.
void barrier_line(Canvas& c, double x, double y1, double y2, const std::string& tip)
{
    c.line(x, y1 - 7, x, y2 + 7, Pen{barrier_color, 2.5}, tip);
}

// A signal or broadcast nobody was waiting for: a hollow red circle on the lane.
void lost_mark(Canvas& c, double x, double y, const std::string& tip)
{
    c.ring(x, y, deadlock_color, tip);
}

// One step of a deadlock's cycle: from a thread to the one holding what it waits for.
void deadlock_arrow(Canvas& c, double x, double y1, double y2, const std::string& tip)
{
    c.line(x, y1, x, y2, Pen{deadlock_color, 2.5}, tip);
    c.arrow(x, y1, x, y2 + (y2 > y1 ? -5 : 5), Head::cancel, Pen{deadlock_color, 2.5});
}

// How a lane ended, at its end.
void end_mark(Canvas& c, End how, double x, double y, const std::string& color)
{
    switch (how) {
    case End::running: c.chevron(x, y, color); break;
    case End::killed: c.cross(x, y, killed_color); break;
    case End::exit_group_of: c.cross(x, y, color); break;
    case End::exit_group: c.square(x, y, color); break;
    case End::exit:
    case End::execve:
    case End::by_execve:
    case End::by_execve_of: c.dot(x, y, color); break;
    }
}

class Picture {
public:
    Picture(const std::vector<Lane>& lanes, double end, std::size_t left_out)
        : lanes_(lanes), end_(end), left_out_(left_out)
    {
        // Lanes grouped by process, processes in the order they began, threads in the
        // order they were born.
        std::vector<pid_t> processes;
        for (const Lane& l : lanes)
            if (std::find(processes.begin(), processes.end(), l.pid) == processes.end())
                processes.push_back(l.pid);
        for (std::size_t p = 0; p < processes.size(); ++p)
            for (std::size_t i = 0; i < lanes.size(); ++i)
                if (lanes[i].pid == processes[p]) {
                    row_.emplace(lanes[i].tid, order_.size());
                    color_.push_back(lanes[i].runtime ? runtime_color : process_colors[p % std::size(process_colors)]);
                    order_.push_back(i);
                }
        // About 900 points for the run, however long: a short one spread out, a long one
        // squeezed down to 40 points a second at least.
        scale_ = end > 0 ? std::max(900 / end, 40.0) : 900;
        width_ = label_width + std::max(end * scale_, 200.0) + right_margin;
        height_ = top + static_cast<double>(order_.size()) * lane_height + legend_height + (left_out ? 24 : 0);
    }

    void draw(std::ostream& out, const std::string& command, const std::vector<Event>& events)
    {
        // The command line as the "start" event shows it: C escapes for every byte that is not
        // printable ASCII (a file name in Latin-1, a control character in an argument).
        sync_scan(events);
        Canvas c(out, width_, height_ + below_, c_escape(command));
        c_ = &c;
        axis();
        for (std::size_t r = 0; r < order_.size(); ++r)
            lane(lanes_[order_[r]], r);
        for (const Event& e : events)
            event(e);
        sync_finish();
        if (left_out_ > 0)
            c.text(12, height_ - legend_height - 6,
                   std::to_string(left_out_) +
                       (left_out_ == 1 ? " more thread or process" : " more threads and processes") +
                       " not drawn: the picture has a lane for the first " + std::to_string(lanes_.size()) +
                       " born (every one is in the event lines).",
                   Font{.size = 12, .color = killed_color, .cls = "left-out"});
        legend();
        c.finish();
        c_ = nullptr;
    }

private:
    double x(double t) const { return label_width + std::max(t, 0.0) * scale_; }
    double row_y(std::size_t row) const { return top + static_cast<double>(row) * lane_height + lane_height / 2; }
    // The row of a thread id at the moment of the event being drawn: an id may have named an
    // earlier thread or process (ids are used again; the thread that runs execve takes over
    // its process's id), so the lane born last at or before that moment.
    std::size_t row(pid_t tid) const
    {
        auto [first, last] = row_.equal_range(tid);
        std::size_t r = first->second;
        for (auto it = first; it != last; ++it)
            if (lanes_[order_[it->second]].born <= at_ + 1e-9 &&
                lanes_[order_[it->second]].born >= lanes_[order_[r]].born)
                r = it->second;
        return r;
    }
    double y(pid_t tid) const { return row_y(row(tid)); }
    bool known(pid_t tid) const { return row_.count(tid) != 0; }
    const Lane& lane_of(pid_t tid) const { return lanes_[order_[row(tid)]]; }

    double end_of(pid_t tid, double otherwise) const
    {
        const Lane& l = lane_of(tid);
        return l.ended >= 0 ? l.ended : otherwise;
    }

    void axis()
    {
        // A tick each second, or each tenth of one for a short run.
        const double step = end_ > 30 ? 5 : end_ > 3 ? 1 : end_ > 0.6 ? 0.5 : end_ > 0.15 ? 0.1 : 0.01;
        const double y0 = 56;
        const std::string grey = "#999999";
        c_->group("axis");
        c_->line(x(0), y0, x(end_), y0, Pen{grey});
        for (int i = 0; i * step <= end_ + 1e-9; ++i) {
            const double t = i * step;
            c_->line(x(t), y0 - 4, x(t), height_ - legend_height, Pen{grey, 0.5, "2,6"});
            std::ostringstream label;
            label << std::round(t * 100) / 100 << " s";
            c_->text(x(t), y0 - 8, label.str(), Font{.color = "#555555", .anchor = "middle"});
        }
        c_->end_group();
    }

    void lane(const Lane& l, std::size_t row)
    {
        const double ly = row_y(row);
        const double end = l.ended >= 0 ? l.ended : end_;
        const std::string color = color_.at(row);
        // An id named by a lane before (see row) gets a second part: "lane-ID-2".
        const std::size_t before = row_ids_[l.tid]++;
        c_->group("lane", "lane-" + std::to_string(l.tid) + (before ? "-" + std::to_string(before + 1) : ""));
        c_->text(label_width - 10, ly + 4, l.name + " \u00b7 " + std::to_string(l.tid),
                 Font{.color = color.c_str(), .anchor = "end"});
        lane_line(*c_, x(l.born), std::max(x(end), x(l.born) + 1), ly, color);
        end_mark(*c_, l.ended >= 0 ? l.end : End::running, x(end), ly, color);
        c_->text(x(end) + 9, ly + 4, end_text(l), Font{.size = 11, .color = color.c_str()});
        c_->end_group();
    }

    void arrow(double x1, double y1, double x2, double y2, Head head, const char* color, bool dashed)
    {
        c_->arrow(x1, y1, x2, y2, head, Pen{color, 1.3, dashed ? "4,3" : nullptr});
    }

    // A short text below a lane, unless the previous one there leaves no room for it.
    void note(pid_t tid, double nx, const std::string& text, const std::string& color, const std::string& tip = "")
    {
        double& free = free_x_[row(tid)];
        if (nx < free)
            return;
        free = nx + 5.6 * static_cast<double>(text.size()) + 6;
        c_->text(nx, y(tid) + 17, text, Font{.size = 10, .color = color.c_str()}, tip);
    }

    void event(const Event& e)
    {
        if (!known(e.tid))
            return;
        at_ = e.t;
        const double ex = x(e.t), ey = y(e.tid);
        const std::string color = color_.at(row(e.tid));
        const std::string line = std::string(word(e.kind)) + " " + details(e);
        switch (e.kind) {
        case Kind::thread:
        case Kind::process:
            if (!e.untraced && known(e.other))
                arrow(ex, ey, ex, y(e.other) - (y(e.other) > ey ? 4 : -4), Head::create, legend_color, false);
            break;
        case Kind::write: {
            const std::string text = c_escape(e.bytes);
            const std::string tip = (e.fd == 2 ? "stderr: \"" : "stdout: \"") + text + "\"";
            write_tick(*c_, ex, ey, 9, e.fd == 2, tip);
            // A label only where the previous one on this lane leaves room.
            auto& last = last_label_[row(e.tid)];
            if (ex - last >= 70 || last == 0) {
                last = ex;
                c_->text(ex + 2, ey - 11, shorten(text, 18), Font{.size = 10, .family = "monospace", .rotate = -20}, tip);
            }
            break;
        }
        case Kind::sleep: {
            // A sleep cut short ends where its thread did.
            const double until = std::min(e.t + static_cast<double>(e.sleep_ns) / 1e9, end_of(e.tid, end_));
            sleep_band(*c_, ex, x(until), ey, 12, color, line);
            note(e.tid, ex + 2, line, color);
            break;
        }
        case Kind::join:
        case Kind::wait:
            if (e.began >= 0 && e.t > e.began)
                wait_stretch(*c_, x(e.began), ex, ey);
            if (e.other && known(e.other) && !e.error) {  // from the end waited for
                const double from = std::min(end_of(e.other, e.t), e.t);
                arrow(x(from), y(e.other), ex, ey + (ey > y(e.other) ? -4 : 4), Head::join, join_color, true);
            }
            note(e.tid, ex + 3, line, join_color);
            break;
        case Kind::cancel:
            if (e.other && known(e.other)) {
                arrow(ex, ey, ex, y(e.other) + (y(e.other) > ey ? -4 : 4), Head::cancel, cancel_color, true);
                note(e.tid, ex + 3, "cancel", cancel_color);
            }
            break;
        case Kind::start:
            if (e.t <= lane_of(e.tid).born + 0.001)  // the first start is the title
                break;
            [[fallthrough]];
        case Kind::returned:
        case Kind::pthread_exit:
        case Kind::detach:
            note(e.tid, ex + 3, shorten(line, 34), color, line);
            break;
        case Kind::exit:
        case Kind::exit_group:
        case Kind::killed:
            break;  // drawn where the lane ends
        case Kind::output:
            break;  // its bytes are the writes' of a thread nobody can tell: not drawn
        case Kind::lock:
        case Kind::lock_wait:
        case Kind::locked:
        case Kind::lock_timeout:
        case Kind::trylock_busy:
        case Kind::lock_error:
        case Kind::unlock:
        case Kind::cond_wait:
        case Kind::woken:
        case Kind::cond_timeout:
        case Kind::signal:
        case Kind::broadcast:
        case Kind::barrier_init:
        case Kind::barrier:
        case Kind::barrier_leave:
        case Kind::sem_wait:
        case Kind::sem_blocked:
        case Kind::sem_taken:
        case Kind::sem_busy:
        case Kind::sem_timeout:
        case Kind::sem_error:
        case Kind::sem_post:
        case Kind::once_run:
        case Kind::once_wait:
        case Kind::once_done:
        case Kind::calls:
        case Kind::deadlock: sync_event(e, line); break;
        }
    }

    // Synchronisation. Which marks the events will need, before drawing: the legend shows
    // those, in a row of its own below the others.
    void sync_scan(const std::vector<Event>& events)
    {
        for (const Event& e : events) {
            if (!known(e.tid))
                continue;
            if (e.began >= 0 && e.t > e.began && ends_wait(e.kind))
                sync_used_.wait = true;
            if ((e.kind == Kind::locked && e.other) || e.kind == Kind::woken || e.kind == Kind::sem_taken)
                sync_used_.release = true;
            if (e.kind == Kind::barrier_leave)
                sync_used_.barrier = true;
            if ((e.kind == Kind::signal || e.kind == Kind::broadcast) && e.count == 0 && !e.untracked)
                sync_used_.lost = true;
            if (e.kind == Kind::deadlock)
                sync_used_.deadlock = true;
        }
        if (sync_used_.any()) {  // a row below the legend
            sync_legend_y_ = height_ + 6;
            below_ = sync_legend_height;
        }
    }

    static bool ends_wait(Kind k)
    {
        return k == Kind::locked || k == Kind::lock_timeout || k == Kind::woken || k == Kind::cond_timeout ||
               k == Kind::barrier_leave || k == Kind::sem_taken || k == Kind::sem_timeout ||
               k == Kind::sem_error || k == Kind::once_wait;
    }

    void sync_event(const Event& e, const std::string& line)
    {
        const double ex = x(e.t), ey = y(e.tid);
        const std::string tip = e.global || e.object.empty() ? line : line + " (at " + hex(e.address) + ")";
        switch (e.kind) {
        case Kind::lock_wait:
        case Kind::cond_wait:
        case Kind::sem_blocked:
        case Kind::barrier:
            open_waits_[e.tid] = {e.t, tip};  // drawn when it ends, or to the lane's end
            break;
        case Kind::unlock:
        case Kind::signal:
        case Kind::broadcast:
        case Kind::sem_post:
            released_[e.address] = {e.tid, e.t};
            if ((e.kind == Kind::signal || e.kind == Kind::broadcast) && e.count == 0 && !e.untracked) {
                lost_mark(*c_, ex, ey, tip);
                note(e.tid, ex + 7, e.kind == Kind::signal ? "signal to nobody" : "broadcast to nobody",
                     deadlock_color, tip);
            }
            break;
        case Kind::barrier_leave: {
            auto& round = leaving_[e.address];
            if (!round.empty() && e.t - round.front().t > 0.1)
                barrier_round(e.address);
            round.push_back({e.tid, e.t, line});
            break;
        }
        case Kind::deadlock: {
            c_->group("deadlock");
            for (std::size_t i = 0; i < e.cycle.size(); ++i) {
                const pid_t from = e.cycle[i].thread, to = e.cycle[(i + 1) % e.cycle.size()].thread;
                if (known(from) && known(to))
                    deadlock_arrow(*c_, ex + 6 * static_cast<double>(i), y(from), y(to),
                                   std::to_string(from) + " waits for " + e.cycle[i].waits_for + ", held by " +
                                       std::to_string(to));
            }
            c_->end_group();
            note(e.tid, ex + 3, "deadlock", deadlock_color, line);
            break;
        }
        default: break;
        }
        if (!ends_wait(e.kind) || e.began < 0)
            return;
        open_waits_.erase(e.tid);
        sync_wait_band(*c_, x(e.began), ex, ey, tip);
        // The release that ended it, where the facts say: for a lock the last holder's unlock,
        // for a condition variable or a semaphore the signal, broadcast or post before.
        const auto r = released_.find(e.address);
        const bool released = r != released_.end() && r->second.t >= e.began - 1e-6 && r->second.tid != e.tid &&
                              known(r->second.tid);
        if ((e.kind == Kind::locked && e.other && released && r->second.tid == e.other) ||
            ((e.kind == Kind::woken || e.kind == Kind::sem_taken) && released))
            release_arrow(*c_, x(r->second.t), y(r->second.tid), ex, ey);
    }

    // The threads one barrier released, joined by one line where the first left.
    void barrier_round(std::uint64_t address)
    {
        auto& round = leaving_[address];
        if (round.empty())
            return;
        double top_y = 1e9, bottom_y = -1e9;
        std::string tip;
        for (const Leaving& l : round) {
            at_ = l.t;
            top_y = std::min(top_y, y(l.tid));
            bottom_y = std::max(bottom_y, y(l.tid));
            tip += (tip.empty() ? "" : "\n") + l.line;
        }
        barrier_line(*c_, x(round.front().t), top_y, bottom_y, tip);
        round.clear();
    }

    // After the last event: the barriers' last rounds, the waits that never ended.
    void sync_finish()
    {
        for (auto& [address, round] : leaving_)
            barrier_round(address);
        for (const auto& [tid, wait] : open_waits_) {
            at_ = wait.t;
            sync_wait_band(*c_, x(wait.t), x(end_of(tid, end_)), y(tid), wait.tip + " (never ended)");
        }
    }

    void sync_legend()
    {
        if (!sync_used_.any())
            return;
        const double ly = sync_legend_y_;
        double lx = 12;
        auto label = [&](const std::string& text) {
            c_->text(lx + 16, ly + 4, text, Font{.size = 11});
            lx += 28 + 6.2 * static_cast<double>(text.size());
        };
        if (sync_used_.wait) {
            sync_wait_band(*c_, lx - 2, lx + 12, ly, "");
            label("wait for a lock, condition, barrier, semaphore");
        }
        if (sync_used_.release) {
            release_arrow(*c_, lx - 2, ly, lx + 14, ly);
            label("unlock / signal / post that ended it");
        }
        if (sync_used_.barrier) {
            barrier_line(*c_, lx + 4, ly - 1, ly + 1, "");
            label("released by one barrier");
        }
        if (sync_used_.lost) {
            lost_mark(*c_, lx + 4, ly, "");
            label("signal to nobody (lost)");
        }
        if (sync_used_.deadlock) {
            c_->line(lx - 2, ly, lx + 12, ly, Pen{deadlock_color, 2.5});
            label("deadlock: waits for the holder");
        }
    }

    static std::string hex(std::uint64_t v)
    {
        char text[32];
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
        return text;
    }

    void legend()
    {
        sync_legend();
        const double ly = height_ - legend_height + 24;
        double lx = 12;
        auto label = [&](const std::string& text) {
            c_->text(lx + 16, ly + 4, text, Font{.size = 11});
            lx += 28 + 6.2 * static_cast<double>(text.size());
        };
        write_tick(*c_, lx, ly, 6, false, "");
        label("write (red: stderr)");
        sleep_band(*c_, lx - 2, lx + 10, ly, 10, process_colors[0], "");
        label("sleep");
        lane_line(*c_, lx - 2, lx + 12, ly, process_colors[0]);
        wait_stretch(*c_, lx - 2, lx + 12, ly);
        label("join / wait");
        end_mark(*c_, End::exit, lx + 4, ly, legend_color);
        label("exit");
        end_mark(*c_, End::exit_group, lx + 4, ly, legend_color);
        label("exit_group");
        end_mark(*c_, End::exit_group_of, lx + 4, ly, legend_color);
        label("ended by another's exit_group (red: killed)");
        c_->text(12, ly + 26,
                 "Arrows: creation (solid), join or wait (dashed, from the end waited for), cancel (red). "
                 "Hover over a mark for its full text.",
                 Font{.size = 11, .color = "#555555"});
    }

    const std::vector<Lane>& lanes_;
    double end_;
    std::size_t left_out_;
    Canvas* c_ = nullptr;
    double scale_ = 1;
    double width_ = 0, height_ = 0;
    std::vector<std::size_t> order_;        // lane indices, top to bottom
    std::multimap<pid_t, std::size_t> row_; // thread id -> its rows, in the order they were born
    std::map<pid_t, std::size_t> row_ids_;  // thread id -> lanes drawn with it so far
    double at_ = 0;                         // the moment of the event being drawn
    std::vector<std::string> color_;        // row -> colour of its process
    std::map<std::size_t, double> last_label_;  // row -> x of its last write label
    std::map<std::size_t, double> free_x_;      // row -> where the next note below it may go

    // Synchronisation marks.
    struct SyncUsed {
        bool wait = false, release = false, barrier = false, lost = false, deadlock = false;
        bool any() const { return wait || release || barrier || lost || deadlock; }
    } sync_used_;
    double sync_legend_y_ = 0;
    double below_ = 0;                            // the picture's height below the legend
    struct Released {
        pid_t tid;
        double t;
    };
    std::map<std::uint64_t, Released> released_;  // object -> its last unlock, signal, post
    struct OpenWait {
        double t;
        std::string tip;
    };
    std::map<pid_t, OpenWait> open_waits_;        // thread -> the wait it is in
    struct Leaving {
        pid_t tid;
        double t;
        std::string line;
    };
    std::map<std::uint64_t, std::vector<Leaving>> leaving_;  // barrier -> its round's leaves
};

}  // namespace

void write_svg(std::ostream& out, const std::string& title, const std::vector<Lane>& lanes,
               const std::vector<Event>& events, double end, std::size_t left_out)
{
    Picture(lanes, end, left_out).draw(out, title, events);
}

}  // namespace timeline
