// The layout of timeline's picture (svg.h): which band each lane takes, where a moment falls
// on the time axis, which mark each kind of event leaves and where its label goes, drawn with
// the primitives of draw.h. The marks are drawn by the same functions on the lanes and in the
// legend.
//
// The layout is made in two passes. The first finds every mark and label of each lane and
// every link between lanes (creations, joins, cancels, and the releases, barriers and
// deadlocks of synchronisation), in x alone (x is time). The second places each lane's
// labels in rows below its line (and above the top lane's), away from each other and from
// the links that cross the lane; a label with no room near its mark leaves a number there
// and is written out as a numbered note beside the lane. Only then are the lanes' heights,
// and so every y, known. Where labels find no room, the whole is done again on a wider time
// axis, and the width that saves the most of them for its cost is kept. All texts are in a
// monospace font, so the layout knows each text's width, and it writes every box it drew
// (text or mark), every link and the point each label is about into the document's
// <metadata id="layout">, where a test checks that no text overlaps another text, a mark or a
// link, and that each stands near its mark.
#include "svg.h"

#include "draw.h"

#include <algorithm>
#include <climits>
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

constexpr double char_width = 0.61;  // of a monospace font's size: a character's advance
constexpr double above_line = 16;    // of a lane's band: room for arrowheads and ticks
constexpr double first_row = 13;     // from a lane's line to the top of its first row of labels (a write's tick reaches 9)
constexpr double row_pitch = 13;
constexpr double label_size = 10;
constexpr double end_size = 11;
constexpr double small_size = 9;
constexpr double title_size = 12;
constexpr int label_rows = 3;        // rows a label may take before it becomes a note
constexpr int line_row = INT_MIN;    // the "row" of an end label on the lane's line
constexpr double most_shift = 40;    // how far right of its mark a label may be pushed
constexpr double axis_y = 56;
constexpr double top = 76;           // title and time axis above the lanes
constexpr double header = 20;        // a process's title above its lanes (more than one process)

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
const char* const quiet_color = "#666666";

std::size_t characters(const std::string& s)
{
    std::size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xc0) != 0x80;
    return n;
}

double text_width(const std::string& s, double size)
{
    return static_cast<double>(characters(s)) * size * char_width;
}

// The last `most` characters of a text, after an ellipsis: the end of a line is where its
// value is.
std::string tail(const std::string& text, std::size_t most)
{
    if (characters(text) <= most)
        return text;
    std::size_t cut = text.size();
    for (std::size_t kept = 0; kept + 1 < most && cut > 0;) {
        --cut;
        if ((static_cast<unsigned char>(text[cut]) & 0xc0) != 0x80)
            ++kept;
    }
    return "\u2026" + text.substr(cut);
}

struct Box {
    double x, y, w, h;
};

struct Segment {
    double x1, y1, x2, y2;
};

// What the layout drew, for <metadata id="layout">: "text X Y W H CONTENT", "mark X Y W H",
// "line X1 Y1 X2 Y2 KIND" (a link: create, join, cancel, release, deadlock, barrier; or one in
// the legend), or
// "anchor X Y 0 0 CONTENT", the point the text before it is about.
class Boxes {
public:
    void text(const Box& b, const std::string& s) { add("text", b, s); }
    void mark(const Box& b) { add("mark", b, ""); }
    // The point a label is about (its mark), after the label's text: "anchor X Y 0 0 CONTENT".
    void anchor(double x, double y, const std::string& s) { add("anchor", {x, y, 0, 0}, s); }
    // A line from (x1, y1) to (x2, y2), and what it shows: "line X1 Y1 X2 Y2 KIND".
    void segment(const Segment& s, const char* kind) { add("line", {s.x1, s.y1, s.x2, s.y2}, kind); }
    std::string str() const { return out_.str(); }

private:
    void add(const char* kind, const Box& b, const std::string& s)
    {
        out_ << kind << ' ' << std::lround(b.x * 10) / 10.0 << ' ' << std::lround(b.y * 10) / 10.0 << ' '
             << std::lround(b.w * 10) / 10.0 << ' ' << std::lround(b.h * 10) / 10.0;
        if (!s.empty())
            out_ << ' ' << s;
        out_ << '\n';
    }
    std::ostringstream out_;
};

// The marks. Each is drawn by one function, on a lane and in the legend alike, and says
// which box it took.

Box lane_line(Canvas& c, double x1, double x2, double y, const std::string& color)
{
    c.line(x1, y, x2, y, Pen{color, 3});
    return {x1, y - 1.5, x2 - x1, 3};
}

// A write: a tick across the lane (red for standard error), its text as the tooltip.
Box write_tick(Canvas& c, double x, double y, double half, bool to_stderr, const std::string& tip)
{
    c.line(x, y - half, x, y + half, Pen{to_stderr ? stderr_color : "#000000", 1.5}, tip);
    return {x - 0.75, y - half, 1.5, 2 * half};
}

// A sleep: a pale band over the lane.
Box sleep_band(Canvas& c, double x1, double x2, double y, double height, const std::string& color,
               const std::string& tip)
{
    c.rect(x1, y - height / 2, x2 - x1, height, color, 0.18, tip);
    return {x1, y - height / 2, x2 - x1, height};
}

// A wait for a join or a child: the lane dashed.
void wait_stretch(Canvas& c, double x1, double x2, double y)
{
    c.line(x1, y, x2, y, Pen{"white", 2, "5,4"});
}

// A wait for a lock, a condition, a barrier or a semaphore: a narrow orange band over the lane.
Box sync_wait_band(Canvas& c, double x1, double x2, double y, const std::string& tip)
{
    c.rect(x1, y - 4, std::max(x2 - x1, 1.0), 8, sync_wait_color, 0.6, tip);
    return {x1, y - 4, std::max(x2 - x1, 1.0), 8};
}

// A line between lanes, or across them: what it shows.
enum class Link {
    create,          // a thread or process made: from its maker to it
    create_runtime,  // the same, by the runtime (a sanitizer's thread)
    join,            // a join or wait: from the end of the one waited for
    cancel,          // a cancel: to the thread cancelled
    release,         // the unlock, signal, broadcast or post that ended a wait: to the wait's end
    deadlock,        // one step of a deadlock's cycle: from a thread to the holder of what it waits for
    barrier,         // the threads one barrier released: one line through their lanes
};

const char* link_word(Link kind)
{
    switch (kind) {
    case Link::create:
    case Link::create_runtime: return "create";
    case Link::join: return "join";
    case Link::cancel: return "cancel";
    case Link::release: return "release";
    case Link::deadlock: return "deadlock";
    case Link::barrier: return "barrier";
    }
    return "";
}

// A link from the line at (x1, y1) to the line at (x2, y2), the head short of that line.
Segment link_mark(Canvas& c, Link kind, double x1, double y1, double x2, double y2, const std::string& tip)
{
    const double to = y2 == y1 ? y2 : y2 + (y2 > y1 ? -4 : 4);
    switch (kind) {
    case Link::create: c.arrow(x1, y1, x2, to, Head::create, Pen{legend_color, 1.3}); break;
    case Link::create_runtime: c.arrow(x1, y1, x2, to, Head::create, Pen{runtime_color, 1.3}); break;
    case Link::join: c.arrow(x1, y1, x2, to, Head::join, Pen{join_color, 1.3, "4,3"}); break;
    case Link::cancel: c.arrow(x1, y1, x2, to, Head::cancel, Pen{cancel_color, 1.3, "4,3"}); break;
    case Link::release: c.arrow(x1, y1, x2, to, Head::release, Pen{sync_wait_color, 1.3}); break;
    case Link::deadlock:
        if (!tip.empty())
            c.line(x1, y1, x2, to, Pen{deadlock_color, 2.5}, tip);
        c.arrow(x1, y1, x2, to, Head::cancel, Pen{deadlock_color, 2.5});
        break;
    case Link::barrier: {
        const double a = std::min(y1, y2) - 7, b = std::max(y1, y2) + 7;
        c.line(x1, a, x2, b, Pen{barrier_color, 2.5}, tip);
        return {x1, a, x2, b};
    }
    }
    return {x1, y1, x2, to};
}

// A signal or broadcast nobody was waiting for: a hollow red circle on the lane.
Box lost_mark(Canvas& c, double x, double y, const std::string& tip)
{
    c.ring(x, y, deadlock_color, tip);
    return {x - 5, y - 5, 10, 10};
}

// How a lane ended, at its end.
Box end_mark(Canvas& c, End how, double x, double y, const std::string& color)
{
    switch (how) {
    case End::running: c.chevron(x, y, color); return {x, y - 5, 6, 10};
    case End::killed: c.cross(x, y, killed_color); break;
    case End::exit_group_of: c.cross(x, y, color); break;
    case End::exit_group: c.square(x, y, color); break;
    case End::exit:
    case End::execve:
    case End::by_execve:
    case End::by_execve_of: c.dot(x, y, color); break;
    }
    return {x - 5, y - 5, 10, 10};
}

// A link between lanes, by time and by row.
struct Arrow {
    double x1, x2;
    std::size_t from, to;
    Link kind;
    std::string tip;
};

// A label wanted on a lane, and where it went.
struct Label {
    double x = 0;               // where it would start: just right of its mark
    std::string text;         // as it would be shown in a row
    std::vector<std::string> shorter;  // shown instead where `text` finds no room, the first that fits
    std::size_t same = 0;     // how many of `shorter` say all that `text` says
    std::string tip;
    std::string color;
    bool mono_note = false;   // its note is the whole text (a write)
    // Placed:
    int row = -1;             // its row below the line (0, 1, ...) or above it (-1, -2, ...)
    double at = 0;            // its x
    int note = 0;             // > 0: the number that stands for it, its text a note
    std::string shown;
    int form = -1;            // which of `shorter` is shown, or -1: `text`
    bool left = false;        // ending left of its mark, not starting right of it
};

// A lane's label rows: the x-ranges taken in each, and what the rows below the line must keep
// clear of (the arrows that cross them). Rows above the line (-1, -2, ...) are the top
// lane's alone, where no arrow goes. Each row keeps its ranges merged and in order, so that
// finding room near x looks only at the ranges near x, however many labels the lane has.
class Rows {
public:
    explicit Rows(const std::vector<std::pair<double, double>>& blocked)
    {
        for (const auto& [a, b] : blocked)
            add(blocked_, a, b);
    }

    // The x where a text of `width` fits in `row` at `x` or at most `shift` right of it, or -1.
    double fit(int row, double x, double width, double shift) const
    {
        const Spans& spans = in(row);
        const double start = x;
        auto next = spans.upper_bound(x);
        if (next != spans.begin())
            x = std::max(x, std::prev(next)->second);
        for (; next != spans.end() && next->first < x + width; ++next)
            x = next->second;
        return x - start > shift ? -1 : x;
    }
    // The same to the left: the x where a text of `width` ends at `right` or at most `shift`
    // left of it, not left of `least`; or -1.
    double fit_left(int row, double right, double width, double shift, double least) const
    {
        const Spans& spans = in(row);
        double x = right - width;
        for (auto it = spans.lower_bound(x + width); it != spans.begin();) {
            --it;
            if (it->second <= x)
                break;
            x = it->first - width;
        }
        return right - width - x > shift || x < least ? -1 : x;
    }
    // Labels in a row stay two characters apart, so that two never read as one.
    void take(int row, double x, double width)
    {
        add(taken_.try_emplace(row, row >= 0 ? blocked_ : Spans{}).first->second, x - 7, x + width + 7);
    }
    int below() const { return taken_.empty() ? 0 : std::max(taken_.rbegin()->first + 1, 0); }
    int above() const { return taken_.empty() ? 0 : std::max(-taken_.begin()->first, 0); }

private:
    using Spans = std::map<double, double>;  // from -> to, apart and in order

    static void add(Spans& spans, double a, double b)
    {
        auto it = spans.upper_bound(a);
        if (it != spans.begin() && std::prev(it)->second >= a) {
            --it;
            a = it->first;
            b = std::max(b, it->second);
            it = spans.erase(it);
        }
        for (; it != spans.end() && it->first <= b; it = spans.erase(it))
            b = std::max(b, it->second);
        spans.emplace(a, b);
    }
    const Spans& in(int row) const
    {
        static const Spans none;
        const auto it = taken_.find(row);
        return it != taken_.end() ? it->second : row >= 0 ? blocked_ : none;
    }

    Spans blocked_;
    std::map<int, Spans> taken_;
};

class Picture {
public:
    Picture(const std::vector<Lane>& lanes, const std::vector<Event>& events, double end, std::size_t left_out)
        : lanes_(lanes), end_(end), left_out_(left_out)
    {
        // Lanes grouped by process, processes in the order they began, threads in the
        // order they were born.
        for (const Lane& l : lanes)
            if (std::find(processes_.begin(), processes_.end(), l.pid) == processes_.end())
                processes_.push_back(l.pid);
        for (std::size_t p = 0; p < processes_.size(); ++p)
            for (std::size_t i = 0; i < lanes.size(); ++i)
                if (lanes[i].pid == processes_[p]) {
                    row_.emplace(lanes[i].tid, order_.size());
                    color_.push_back(lanes[i].runtime ? runtime_color : process_colors[p % std::size(process_colors)]);
                    process_of_row_.push_back(p);
                    order_.push_back(i);
                }
        // The axis starts where the program did, not where timeline did.
        for (const Event& e : events)
            if (e.kind == Kind::start) {
                origin_ = std::min(e.t, end);
                break;
            }
        const double run = end - origin_;
        // About 900 points for the run, however long: a short one spread out, a long one
        // squeezed down to 40 points a second at least.
        scale_ = run > 0 ? std::max(900 / run, 40.0) : 900;
        for (std::size_t r = 0; r < order_.size(); ++r) {
            const Lane& l = lanes_[order_[r]];
            role_.push_back(role(l));
            label_width_ = std::max({label_width_, text_width(title(l), title_size) + 30,
                                     text_width(role_.back(), label_size) + 30});
        }
        // Wider where that gives labels the room they need, up to two and a half times as
        // wide: each quarter wider is worth it if it saves half a label cut short or made a
        // note more than the wider before did.
        const double base = scale_;
        double best = base, least = 1e9;
        for (double widen : {1.0, 1.25, 1.5, 1.75, 2.0, 2.25, 2.5}) {
            scale_ = base * widen;
            plan(events);
            place();
            if (const double cost = crowding() + 4 * (widen - 1); cost < least)
                least = cost, best = scale_;
            if (crowding() == 0)
                break;
        }
        if (scale_ != best) {
            scale_ = best;
            plan(events);
            place();
        }
    }

    void draw(std::ostream& out, const std::string& command, const std::vector<Event>& events)
    {
        // The command line as the "start" event shows it: C escapes for every byte that is not
        // printable ASCII (a file name in Latin-1, a control character in an argument).
        Canvas c(out, width_, height_, c_escape(command));
        c_ = &c;
        axis();
        frames();
        for (std::size_t r = 0; r < order_.size(); ++r)
            lane(lanes_[order_[r]], r);
        for (const Event& e : events)
            event_marks(e);
        sync_marks();
        for (const Arrow& a : arrows_)
            arrow(a);
        labels();
        if (left_out_ > 0)
            text(12, legend_top_ - 8,
                 std::to_string(left_out_) +
                     (left_out_ == 1 ? " more thread or process" : " more threads and processes") +
                     " not drawn: the picture has a lane for the first " + std::to_string(lanes_.size()) +
                     " born (every one is in the event lines).",
                 Font{.size = 11, .color = killed_color, .cls = "left-out"});
        legend();
        c.metadata("layout", boxes_.str());
        c.finish();
        c_ = nullptr;
    }

private:
    double x(double t) const { return label_width_ + std::max(t - origin_, 0.0) * scale_; }
    double line_y(std::size_t row) const { return band_top_.at(row) + above_line + rows_above_.at(row) * row_pitch; }
    // The top of a row of labels: below the line from 0, above it from -1.
    double row_top(std::size_t lane, int row) const
    {
        return row >= 0 ? line_y(lane) + first_row + row * row_pitch : line_y(lane) - 20 - (-row - 1) * row_pitch;
    }

    // The row of a thread id at the moment of an event: an id may have named an earlier
    // thread or process (ids are used again; the thread that runs execve takes over its
    // process's id), so the lane born last at or before that moment.
    std::size_t row(pid_t tid, double at) const
    {
        auto [first, last] = row_.equal_range(tid);
        std::size_t r = first->second;
        for (auto it = first; it != last; ++it)
            if (lanes_[order_[it->second]].born <= at + 1e-9 &&
                lanes_[order_[it->second]].born >= lanes_[order_[r]].born)
                r = it->second;
        return r;
    }
    bool known(pid_t tid) const { return row_.count(tid) != 0; }
    const Lane& lane_at(std::size_t r) const { return lanes_[order_[r]]; }
    double ended(std::size_t r) const { return lane_at(r).ended >= 0 ? lane_at(r).ended : end_; }

    static std::string title(const Lane& l) { return l.name + " \u00b7 " + std::to_string(l.tid); }

    // Under the title, the start routine a thread runs ("runs display()"), where the threads
    // the program made in its process run more than one (one not named counts as another):
    // it tells a progress thread from the workers. Empty where they all run the same one.
    std::string role(const Lane& l) const
    {
        const auto made = [](const Lane& o) { return !o.runtime && o.tid != o.pid; };
        if (l.routine.empty() || !made(l))
            return "";
        for (const Lane& o : lanes_)
            if (o.pid == l.pid && made(o) && o.routine != l.routine)
                return "runs " + l.routine + "()";
        return "";
    }

    // The name a learner knows a thread or process by, for a label: "thread 1".
    std::string name(pid_t tid, double at) const { return known(tid) ? lane_at(row(tid, at)).name : std::to_string(tid); }

    // An event's details with the id it names first put as a name: "thread 1 = 111".
    std::string named_details(const Event& e, pid_t named) const
    {
        std::string d = details(e);
        const std::string id = std::to_string(named);
        if (named > 0 && known(named) && d.compare(0, id.size(), id) == 0 && (d.size() == id.size() || d[id.size()] == ' '))
            d = name(named, e.t) + d.substr(id.size());
        return d;
    }

    // How a lane ended, in words, with names for ids.
    std::string ending(const Lane& l) const
    {
        const double at = l.ended >= 0 ? l.ended : end_;
        switch (l.end) {
        case End::exit_group_of: return "ended by " + name(l.number, at) + "'s exit_group";
        case End::execve: return "execve, goes on as " + std::to_string(l.number);
        case End::by_execve: return "ended by an execve";
        case End::by_execve_of: return "ended by " + name(l.number, at) + "'s execve";
        case End::running:
        case End::exit:
        case End::exit_group:
        case End::killed: break;
        }
        return end_text(l);
    }

    void want(std::size_t r, double at, std::string text, std::string color, std::string tip = "",
              std::vector<std::string> shorter = {}, bool whole_note = false)
    {
        Label l;
        l.x = x(at) + 4;
        l.text = std::move(text);
        l.shorter = std::move(shorter);
        l.tip = std::move(tip);
        l.color = std::move(color);
        l.mono_note = whole_note;
        labels_[r].push_back(std::move(l));
    }

    // First pass: the arrows, each lane's labels and what its lane hands back, in x.
    void plan(const std::vector<Event>& events)
    {
        arrows_.clear();
        labels_.assign(order_.size(), {});
        handed_.assign(order_.size(), {});
        released_.clear();
        open_waits_.clear();
        leaving_.clear();
        waits_.clear();
        rings_.clear();
        sync_used_ = {};
        for (const Event& e : events) {
            if (!known(e.tid))
                continue;
            const std::size_t r = row(e.tid, e.t);
            const std::string color = color_.at(r);
            const std::string line = std::string(word(e.kind)) + " " + details(e);
            plan_sync(e, r, line);
            switch (e.kind) {
            case Kind::thread:
            case Kind::process:
                if (!e.untraced && known(e.other)) {
                    const std::size_t to = row(e.other, e.t + 1e-6);
                    const bool runtime = e.origin == Origin::runtime;
                    arrows_.push_back({x(e.t), x(e.t), r, to, runtime ? Link::create_runtime : Link::create, ""});
                    // "detached" beside the arrow's head, in the rows of the lane above it.
                    if (e.origin == Origin::detached && to > 0)
                        want(to - 1, e.t, "detached", legend_color, line);
                }
                break;
            case Kind::write: {
                std::string text = c_escape(e.bytes);
                const std::string tip = (e.fd == 2 ? "stderr: \"" : "stdout: \"") + text + "\"";
                if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\\n") == 0)
                    text.resize(text.size() - 2);
                if (text.empty())
                    text = e.bytes.empty() ? "(" + std::to_string(e.total) + " bytes)" : "\\n";
                if (e.total > e.bytes.size())
                    text += "\u2026";
                // The whole line where it fits; else without the lane's own name in front
                // ("thread 1: put item 3" on thread 1's lane), else its end, where the value is.
                std::vector<std::string> shorter;
                const std::string own = lane_at(r).name + ": ";
                if (text.starts_with(own) && text.size() > own.size())
                    shorter.push_back(tail(text.substr(own.size()), 120));
                const std::size_t same = shorter.size();
                for (std::size_t most : {48, 32, 24, 16})
                    if (characters(text) > most)
                        shorter.push_back(tail(text, most));
                want(r, e.t, tail(text, 120), e.fd == 2 ? stderr_color : "#000000", tip, shorter, true);
                labels_[r].back().same = same;
                break;
            }
            case Kind::sleep:
                want(r, e.t, line, color, line);
                break;
            case Kind::join:
            case Kind::wait: {
                if (e.other && known(e.other) && !e.error) {  // from the end waited for
                    const std::size_t from = row(e.other, e.t);
                    const double at = std::min(ended(from), e.t);
                    arrows_.push_back({x(at), x(e.t), from, r, Link::join, ""});
                }
                const pid_t named = e.kind == Kind::join ? e.other : static_cast<pid_t>(e.value);
                want(r, e.t, std::string(word(e.kind)) + " " + named_details(e, named), join_color, line);
                break;
            }
            case Kind::cancel:
                if (e.other && known(e.other)) {
                    // Drawn a little after its moment: the join that follows at once keeps its own x.
                    arrows_.push_back({x(e.t) - 3, x(e.t) - 3, r, row(e.other, e.t), Link::cancel, ""});
                    want(r, e.t, "cancel " + name(e.other, e.t), cancel_color, line);
                }
                break;
            case Kind::detach:
                want(r, e.t, "detach " + named_details(e, e.other), color, line);
                break;
            case Kind::start:
                if (e.t <= lane_at(r).born + 0.001)  // the first start is the title
                    break;
                want(r, e.t, tail(line, 40), color, line);
                break;
            case Kind::returned:
            case Kind::pthread_exit:
                // What the thread hands back: said at its end, where a learner looks.
                handed_[r] = e.cancelled ? std::string("cancelled: PTHREAD_CANCELED") : line;
                break;
            case Kind::exit:
            case Kind::exit_group:
            case Kind::killed:
                break;  // drawn where the lane ends
            case Kind::output:
                break;  // its bytes are the writes' of a thread nobody can tell: not drawn
            case Kind::signal:
            case Kind::broadcast:
                if (e.count == 0 && !e.untracked)
                    want(r, e.t, e.kind == Kind::signal ? "signal to nobody" : "broadcast to nobody",
                         deadlock_color, line);
                break;
            case Kind::deadlock:
                want(r, e.t, "deadlock", deadlock_color, line);
                break;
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
                break;  // drawn as marks: bands, rings, links
            }
        }
        plan_sync_end();
    }

    // The x-ranges of the arrows that cross a lane's label rows (from <= row < to, going
    // down, or the other way), or its line (from <= row <= to), where they cross them. Before
    // the bands' heights are known, an arrow's whole x-range.
    std::vector<std::pair<double, double>> crossing(std::size_t r, bool line) const
    {
        std::vector<std::pair<double, double>> out;
        for (const Arrow& a : arrows_) {
            const std::size_t lo = std::min(a.from, a.to), hi = std::max(a.from, a.to);
            if (!(line ? (lo <= r && r <= hi) : (lo <= r && r < hi)))
                continue;
            double x1 = std::min(a.x1, a.x2), x2 = std::max(a.x1, a.x2);
            if (!band_top_.empty() && a.x1 != a.x2) {
                const double ya = line_y(a.from), yb = line_y(a.to);
                const double top = line ? line_y(r) - 10 : row_top(r, 0) - 2;
                const double bottom = line ? line_y(r) + 4 : band_top_[r] + band_height(r) + 2;
                auto at = [&](double y) { return a.x1 + (a.x2 - a.x1) * std::clamp((y - ya) / (yb - ya), 0.0, 1.0); };
                x1 = std::min(at(top), at(bottom));
                x2 = std::max(at(top), at(bottom));
            }
            out.emplace_back(x1 - 5, x2 + 5);
        }
        return out;
    }

    double band_height(std::size_t r) const
    {
        const int rows = std::max({rows_used_[r], static_cast<int>(notes_[r].size()) - 1, 1});
        return above_line + rows_above_[r] * row_pitch + first_row + rows * row_pitch + 8;
    }

    // Each lane's labels into rows or notes, and its end label, with the arrows where the
    // bands of the layout before put them; then the bands anew. Done again until the
    // bands stay as they were (they only grow: a few rounds).
    void place()
    {
        band_top_.clear();
        rows_used_.assign(order_.size(), 0);
        rows_above_.assign(order_.size(), 0);
        notes_.assign(order_.size(), {});
        for (int round = 0; round < 6; ++round) {
            place_labels();
            std::vector<double> before;
            for (std::size_t r = 0; r < band_top_.size(); ++r)
                before.push_back(line_y(r));
            bands();
            std::vector<double> after;
            for (std::size_t r = 0; r < band_top_.size(); ++r)
                after.push_back(line_y(r));
            if (after == before)
                break;
        }
    }

    // How far the labels are from what they would be with all the room they need: each
    // label cut short or made a note counts two, each left of its mark one.
    int crowding() const
    {
        int n = 0;
        for (const auto& lane : labels_)
            for (const Label& l : lane)
                n += l.note || l.form >= static_cast<int>(l.same) ? 2 : l.left ? 1 : 0;
        for (const Label& l : end_label_)
            n += l.note ? 2 : 0;
        return n;
    }

    // The rows a lane's labels may take, in the order tried: below the line, and above it
    // for the top lane, where no arrow passes.
    std::vector<int> rows_for(std::size_t r) const
    {
        std::vector<int> rows;
        for (int k = 0; k < label_rows; ++k)
            rows.push_back(k);
        if (r == 0)
            for (int k = 1; k <= label_rows; ++k)
                rows.push_back(-k);
        return rows;
    }

    void place_labels()
    {
        int number = 0;
        std::vector<int> rows_used(order_.size(), 0), rows_above(order_.size(), 0);
        std::vector<std::vector<const Label*>> notes(order_.size());
        end_label_.assign(order_.size(), {});
        end_right_ = 0;
        double rows_right = 0;
        for (std::size_t r = 0; r < order_.size(); ++r) {
            Rows rows(crossing(r, false));
            const std::vector<int> tried = rows_for(r);
            // Where a text of `width` fits in the rows tried, right of x (or, `left`, ending
            // left of its mark at x - 8): its row and x, or false.
            auto fit_width = [&](double width, double x, int& row, double& at, bool left = false, double shift = most_shift) {
                for (int k : tried) {
                    at = left ? rows.fit_left(k, x - 8, width, shift, label_width_) : rows.fit(k, x, width, shift);
                    if (at >= 0) {
                        row = k;
                        return true;
                    }
                }
                return false;
            };
            auto fit = [&](const std::string& text, double x, int& row, double& at, bool left = false) {
                return fit_width(text_width(text, label_size), x, row, at, left);
            };
            // A number near its mark for a label with no room, its text a note beside the
            // lane: right of the mark, else left of it, else in a row further down, else past
            // the arrows around the mark, where that is nearest.
            auto make_note = [&](Label& l) {
                l.note = ++number;
                l.shown = "[" + std::to_string(number) + "]";
                const double w = text_width(l.shown, label_size);
                bool placed = fit(l.shown, l.x, l.row, l.at) || fit(l.shown, l.x, l.row, l.at, true);
                double nearest = 1e12;
                for (int k = label_rows; k < 2 * label_rows && !placed; ++k)
                    for (bool left : {false, true}) {
                        const double at = left ? rows.fit_left(k, l.x - 8, w, most_shift, label_width_)
                                               : rows.fit(k, l.x, w, most_shift);
                        if (!placed && at >= 0)
                            l.row = k, l.at = at, placed = true;
                    }
                // Else past the arrows around the mark, on whichever side and in whichever
                // row it is nearest.
                for (int k : placed ? std::vector<int>{} : tried) {
                    const double right = rows.fit(k, l.x, w, 1e9);
                    if (right >= 0 && right - l.x < nearest)
                        nearest = right - l.x, l.row = k, l.at = right;
                    const double left = rows.fit_left(k, l.x - 8, w, 1e9, label_width_);
                    if (left >= 0 && l.x - 8 - (left + w) < nearest)
                        nearest = l.x - 8 - (left + w), l.row = k, l.at = left;
                }
                notes[r].push_back(&l);
            };
            for (Label& l : labels_[r]) {
                l.note = 0;
                l.form = -1;
                l.left = false;
                // Each form from the longest, right of its mark, else ending left of it.
                bool placed = false;
                for (int i = -1; i < static_cast<int>(l.shorter.size()) && !placed; ++i) {
                    const std::string& form = i < 0 ? l.text : l.shorter[static_cast<std::size_t>(i)];
                    for (bool left : {false, true})
                        if (!placed && (placed = fit(form, l.x, l.row, l.at, left)))
                            l.shown = form, l.form = i, l.left = left;
                }
                if (!placed)
                    make_note(l);
                rows.take(l.row, l.at, text_width(l.shown, label_size));
                rows_right = std::max(rows_right, l.at + text_width(l.shown, label_size));
            }
            // The end label: on the line right of the end mark, clear of the arrows across
            // the line there; else in a row near the mark, right or left of it, or further
            // down; else a note.
            const Lane& lane = lane_at(r);
            Label& end = end_label_[r];
            end.x = x(ended(r)) + 9;
            end.color = color_[r];
            const std::string big = handed_[r].empty() ? ending(lane) : handed_[r];
            const std::string small = handed_[r].empty() ? "" : ending(lane);
            end.text = small.empty() ? big : big + " (" + small + ")";
            const double w = text_width(big, end_size) + (small.empty() ? 0 : 6 + text_width(small, small_size));
            Rows line(crossing(r, true));
            end.row = -1;
            if (end.at = line.fit(0, end.x, w, 20); end.at >= 0) {
                end.row = line_row;
            } else {
                // Left of the mark, the value stands further from it by the grey status after
                // it: a shorter way to go.
                bool placed = fit_width(w, end.x - 5, end.row, end.at) ||
                              fit_width(w, end.x - 5, end.row, end.at, true, most_shift / 2);
                for (int k = label_rows; k < 2 * label_rows && !placed; ++k)  // further down
                    if (end.at = rows.fit(k, end.x - 5, w, most_shift); end.at >= 0)
                        end.row = k, placed = true;
                if (!placed)
                    make_note(end);
                rows.take(end.row, end.at, end.note ? text_width(end.shown, label_size) : w);
            }
            rows_used[r] = rows.below();
            rows_above[r] = rows.above();
            end_right_ = std::max(end_right_, end.at + (end.note ? text_width(end.shown, label_size) : w));
        }
        rows_used_ = rows_used;
        rows_above_ = rows_above;
        notes_ = notes;
        notes_x_ = std::max({end_right_, rows_right, x(end_)}) + 24;
    }

    // The bands, top to bottom: a process's header above its lanes where there are several.
    void bands()
    {
        band_top_.clear();
        double y = top;
        double notes_right = notes_x_;
        for (std::size_t r = 0; r < order_.size(); ++r) {
            if (processes_.size() > 1 && (r == 0 || process_of_row_[r] != process_of_row_[r - 1]))
                y += header + (r == 0 ? 0 : 10);
            band_top_.push_back(y);
            y += band_height(r);
            for (const Label* l : notes_[r])
                notes_right = std::max(notes_right, notes_x_ + text_width(note_text(*l), label_size));
        }
        lanes_bottom_ = y;
        width_ = std::max(notes_right + 20, 900.0);
        legend_top_ = lanes_bottom_ + 16 + (left_out_ ? 20 : 0);
        height_ = legend_top_ + legend_height() + 10;
    }

    std::string note_text(const Label& l) const
    {
        // A write's note is its whole line (its end, if very long); any other, its label.
        const std::string body = l.mono_note ? tail(l.tip.substr(l.tip.find('"')), 120) : l.text;
        return "[" + std::to_string(l.note) + "] " + body;
    }

    // A text whose box is known: monospace, left-anchored (or right, `right`).
    void text(double tx, double ty, const std::string& s, Font font, const std::string& tip = "", bool right = false)
    {
        if (font.size == 0)
            font.size = label_size;
        font.family = "monospace";
        if (right)
            font.anchor = "end";
        c_->text(tx, ty, s, font, tip);
        const double w = text_width(s, font.size);
        // The box of the glyphs: from the ascent above the baseline to the descent below it.
        boxes_.text({right ? tx - w : tx, ty - 0.8 * font.size, w, 1.05 * font.size}, s);
    }

    void axis()
    {
        // Ticks at 1, 2 or 5 times a power of ten: about eight across the run, in
        // milliseconds for a run shorter than two seconds.
        const double run = std::max(end_ - origin_, 1e-3);
        const double raw = run / 8;
        const double ten = std::pow(10, std::floor(std::log10(raw)));
        const double step = raw <= ten ? ten : raw <= 2 * ten ? 2 * ten : raw <= 5 * ten ? 5 * ten : 10 * ten;
        const bool ms = run < 2;
        const std::string grey = "#999999";
        c_->group("axis");
        c_->line(x(origin_), axis_y, x(end_), axis_y, Pen{grey});
        for (int i = 0; i * step <= run + 1e-9; ++i) {
            const double t = i * step;
            c_->line(x(origin_ + t), axis_y - 4, x(origin_ + t), lanes_bottom_, Pen{grey, 0.5, "2,6"});
            std::ostringstream label;
            label << std::round(t * (ms ? 1000 : 1) * 1000) / 1000 << (ms ? " ms" : " s");
            const double w = text_width(label.str(), 11);
            text(x(origin_ + t) - w / 2, axis_y - 8, label.str(), Font{.size = 11, .color = "#555555"});
        }
        c_->end_group();
    }

    // Each process framed and titled with its id, where there are several.
    void frames()
    {
        if (processes_.size() < 2)
            return;
        for (std::size_t r = 0; r < order_.size(); ++r) {
            if (r > 0 && process_of_row_[r] == process_of_row_[r - 1])
                continue;
            std::size_t last = r;
            while (last + 1 < order_.size() && process_of_row_[last + 1] == process_of_row_[r])
                ++last;
            const double y0 = band_top_[r] - header;
            const double y1 = last + 1 < order_.size() ? band_top_[last + 1] - header - 10 : lanes_bottom_;
            const Lane& first = lane_at(r);
            c_->frame(6, y0, width_ - 12, y1 - y0 - 2, color_[r]);
            text(14, y0 + 14, "process " + std::to_string(first.pid) + " (" + first.name + ")",
                 Font{.size = 11, .color = color_[r].c_str(), .bold = true});
        }
    }

    void lane(const Lane& l, std::size_t r)
    {
        const double ly = line_y(r);
        const double end = ended(r);
        const std::string color = color_.at(r);
        // An id named by a lane before (see row) gets a second part: "lane-ID-2".
        const std::size_t before = row_ids_[l.tid]++;
        c_->group("lane", "lane-" + std::to_string(l.tid) + (before ? "-" + std::to_string(before + 1) : ""));
        text(label_width_ - 10, ly + 4, title(l), Font{.size = title_size, .color = color.c_str()}, "", true);
        if (!role_[r].empty())
            text(label_width_ - 10, ly + 17, role_[r], Font{.size = label_size, .color = quiet_color, .cls = "role"}, "",
                 true);
        boxes_.mark(lane_line(*c_, x(std::max(l.born, origin_)), std::max(x(end), x(l.born) + 1), ly, color));
        boxes_.mark(end_mark(*c_, l.ended >= 0 ? l.end : End::running, x(end), ly, color));
        const Label& e = end_label_[r];
        const double at = e.at;
        const double ty = e.row == line_row ? ly + 4 : row_top(r, e.row) + 9;
        if (e.note) {
            text(at, row_top(r, e.row) + 8, e.shown, Font{.size = label_size, .color = color.c_str(), .bold = true}, e.text);
            boxes_.anchor(x(end) + 5, ly, e.shown);
        } else if (handed_[r].empty()) {
            text(at, ty, ending(l), Font{.size = end_size, .color = color.c_str()});
            boxes_.anchor(x(end) + 5, ly, ending(l));
        } else {
            text(at, ty, handed_[r], Font{.size = end_size, .color = color.c_str(), .bold = true});
            boxes_.anchor(x(end) + 5, ly, handed_[r]);
            text(at + text_width(handed_[r], end_size) + 6, ty, ending(l),
                 Font{.size = small_size, .color = quiet_color});
        }
        c_->end_group();
    }

    void arrow(const Arrow& a)
    {
        if (a.kind == Link::deadlock)  // a deadlock's steps, a group each
            c_->group("deadlock");
        boxes_.segment(link_mark(*c_, a.kind, a.x1, line_y(a.from), a.x2, line_y(a.to), a.tip), link_word(a.kind));
        if (a.kind == Link::deadlock)
            c_->end_group();
    }

    // The marks on the lanes (the labels come later, placed).
    void event_marks(const Event& e)
    {
        if (!known(e.tid))
            return;
        const std::size_t r = row(e.tid, e.t);
        const double ex = x(e.t), ey = line_y(r);
        const std::string line = std::string(word(e.kind)) + " " + details(e);
        switch (e.kind) {
        case Kind::write:
            boxes_.mark(write_tick(*c_, ex, ey, 9, e.fd == 2, (e.fd == 2 ? "stderr: \"" : "stdout: \"") + c_escape(e.bytes) + "\""));
            break;
        case Kind::sleep: {
            // A sleep cut short ends where its thread did.
            const double until = std::min(e.t + static_cast<double>(e.sleep_ns) / 1e9, ended(r));
            boxes_.mark(sleep_band(*c_, ex, std::max(x(until), ex + 1), ey, 12, color_.at(r), line));
            break;
        }
        case Kind::join:
        case Kind::wait:
            if (e.began >= 0 && e.t > e.began)
                wait_stretch(*c_, x(e.began), ex, ey);
            break;
        default:
            break;  // the ends, the links and the synchronisation marks are drawn elsewhere
        }
    }

    static bool ends_wait(Kind k)
    {
        return k == Kind::locked || k == Kind::lock_timeout || k == Kind::woken || k == Kind::cond_timeout ||
               k == Kind::barrier_leave || k == Kind::sem_taken || k == Kind::sem_timeout ||
               k == Kind::sem_error || k == Kind::once_wait;
    }

    // Synchronisation, planned with the other marks so that the labels keep clear of its
    // links: the waits' bands, the lost signals' rings, and the links of releases, barriers
    // and deadlocks.
    void plan_sync(const Event& e, std::size_t r, const std::string& line)
    {
        const std::string tip = e.global || e.object.empty() ? line : line + " (at " + hex(e.address) + ")";
        switch (e.kind) {
        case Kind::lock_wait:
        case Kind::cond_wait:
        case Kind::sem_blocked:
        case Kind::barrier:
            open_waits_[e.tid] = {e.t, tip};  // a band when it ends, or to the lane's end
            break;
        case Kind::unlock:
        case Kind::signal:
        case Kind::broadcast:
        case Kind::sem_post:
            released_[e.address] = {e.tid, e.t};
            if ((e.kind == Kind::signal || e.kind == Kind::broadcast) && e.count == 0 && !e.untracked) {
                rings_.push_back({r, e.t, e.t, tip});
                sync_used_.lost = true;
            }
            break;
        case Kind::barrier_leave: {
            auto& round = leaving_[e.address];
            if (!round.empty() && e.t - round.front().t > 0.1)
                barrier_round(e.address);
            round.push_back({e.tid, e.t, line});
            break;
        }
        case Kind::deadlock:
            for (std::size_t i = 0; i < e.cycle.size(); ++i) {
                const pid_t from = e.cycle[i].thread, to = e.cycle[(i + 1) % e.cycle.size()].thread;
                if (known(from) && known(to) && row(from, e.t) != row(to, e.t)) {
                    const double at = x(e.t) + 6 * static_cast<double>(i);
                    arrows_.push_back({at, at, row(from, e.t), row(to, e.t), Link::deadlock,
                                       name(from, e.t) + " waits for " + e.cycle[i].waits_for + ", held by " +
                                           name(to, e.t)});
                    sync_used_.deadlock = true;
                }
            }
            break;
        default: break;
        }
        if (!ends_wait(e.kind) || e.began < 0)
            return;
        open_waits_.erase(e.tid);
        if (e.t > e.began) {
            waits_.push_back({r, e.began, e.t, tip});
            sync_used_.wait = true;
        }
        // The release that ended it, where the facts say: for a lock the last holder's unlock,
        // for a condition variable or a semaphore the signal, broadcast or post before.
        const auto rel = released_.find(e.address);
        const bool released = rel != released_.end() && rel->second.t >= e.began - 1e-6 &&
                              rel->second.tid != e.tid && known(rel->second.tid);
        if ((e.kind == Kind::locked && e.other && released && rel->second.tid == e.other) ||
            ((e.kind == Kind::woken || e.kind == Kind::sem_taken) && released)) {
            const std::size_t from = row(rel->second.tid, rel->second.t);
            if (from != r) {
                arrows_.push_back({x(rel->second.t), x(e.t), from, r, Link::release, ""});
                sync_used_.release = true;
            }
        }
    }

    // The threads one barrier released, joined by one line where the first left.
    void barrier_round(std::uint64_t address)
    {
        auto& round = leaving_[address];
        if (round.empty())
            return;
        std::size_t top_row = order_.size(), bottom_row = 0;
        std::string tip;
        for (const Leaving& l : round) {
            top_row = std::min(top_row, row(l.tid, l.t));
            bottom_row = std::max(bottom_row, row(l.tid, l.t));
            tip += (tip.empty() ? "" : "\n") + l.line;
        }
        arrows_.push_back({x(round.front().t), x(round.front().t), top_row, bottom_row, Link::barrier, tip});
        sync_used_.barrier = true;
        round.clear();
    }

    // After the last event: the barriers' last rounds, the waits that never ended.
    void plan_sync_end()
    {
        for (auto& [address, round] : leaving_)
            barrier_round(address);
        for (const auto& [tid, wait] : open_waits_) {
            const std::size_t r = row(tid, wait.t);
            waits_.push_back({r, wait.t, std::max(ended(r), wait.t), wait.tip + " (never ended)"});
            sync_used_.wait = true;
        }
    }

    // The bands and rings on the lines.
    void sync_marks()
    {
        for (const OnLine& w : waits_)
            boxes_.mark(sync_wait_band(*c_, x(w.t1), x(w.t2), line_y(w.row), w.tip));
        for (const OnLine& l : rings_)
            boxes_.mark(lost_mark(*c_, x(l.t1), line_y(l.row), l.tip));
    }

    static std::string hex(std::uint64_t v)
    {
        char text[32];
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
        return text;
    }

    void labels()
    {
        c_->group("labels");
        for (std::size_t r = 0; r < order_.size(); ++r) {
            for (const Label& l : labels_[r]) {
                text(l.at, row_top(r, l.row) + 8, l.shown, Font{.size = label_size, .color = l.color.c_str()},
                     l.tip.empty() ? l.text : l.tip);
                boxes_.anchor(l.x - 4, line_y(r), l.shown);
            }
            for (std::size_t k = 0; k < notes_[r].size(); ++k) {
                const Label& l = *notes_[r][k];
                text(notes_x_, line_y(r) + 4 + static_cast<double>(k) * row_pitch, note_text(l),
                     Font{.size = label_size, .color = l.color.c_str()}, l.tip);
            }
        }
        c_->end_group();
    }

    // The legend's lines: each a mark and what it means, in plain words; the marks of
    // synchronisation only where the picture has them.
    static constexpr double legend_line = 18;
    enum class Key { life, write, sleep, waiting, create, join, cancel, ends, none, sync_wait, release, barrier, lost, deadlock };
    std::vector<std::pair<Key, std::string>> legend_lines() const
    {
        std::vector<std::pair<Key, std::string>> lines = {
            {Key::life, "a thread's life, from its creation to its end (one colour per process)"},
            {Key::write, "a write: a tick with the line's text (red: to standard error)"},
            {Key::sleep, "a sleep: a pale band"},
            {Key::waiting, "waiting in a join or a wait for a child: the line dashed"},
            {Key::create, "a thread made: a solid arrow from its maker (\"detached\" if made so)"},
            {Key::join, "a join or wait: a dashed arrow, drawn from the end of the thread waited for"},
            {Key::cancel, "a cancel: a red dashed arrow to the thread cancelled"},
            {Key::ends, "ended by its own exit (dot), its exit_group (square), another thread's exit_group (cross)"},
            {Key::none, "at a lane's end: what the thread handed back (return, pthread_exit), then in grey the"},
            {Key::none, "  kernel's status of the thread, always exit 0 for a thread (glibc ends each with exit(0))"},
            {Key::none, "[n]: a label with no room beside its mark, written out at the right of its lane"},
        };
        if (sync_used_.wait)
            lines.push_back({Key::sync_wait, "waiting for a lock, a condition variable, a barrier or a semaphore: an orange band"});
        if (sync_used_.release)
            lines.push_back({Key::release, "the unlock, signal, broadcast or post that ended a wait: an orange arrow to its end"});
        if (sync_used_.barrier)
            lines.push_back({Key::barrier, "the threads one barrier let go together: a purple line through their lanes"});
        if (sync_used_.lost)
            lines.push_back({Key::lost, "a signal or broadcast while nobody waited, so lost: a red ring"});
        if (sync_used_.deadlock)
            lines.push_back({Key::deadlock, "a deadlock: thick red arrows, each from a thread to the holder of what it waits for"});
        return lines;
    }
    double legend_height() const { return static_cast<double>(legend_lines().size()) * legend_line + 8; }

    void legend()
    {
        c_->group("legend");
        const double mx = 22, tx = 48;
        double ly = legend_top_ + 10;
        for (const auto& [key, words] : legend_lines()) {
            auto link = [&](Link kind) { boxes_.segment(link_mark(*c_, kind, mx - 8, ly, mx + 10, ly, ""), "legend"); };
            switch (key) {
            case Key::life: boxes_.mark(lane_line(*c_, mx - 8, mx + 10, ly, process_colors[0])); break;
            case Key::write: boxes_.mark(write_tick(*c_, mx, ly, 6, false, "")); break;
            case Key::sleep: boxes_.mark(sleep_band(*c_, mx - 8, mx + 10, ly, 10, process_colors[0], "")); break;
            case Key::waiting:
                boxes_.mark(lane_line(*c_, mx - 8, mx + 10, ly, process_colors[0]));
                wait_stretch(*c_, mx - 8, mx + 10, ly);
                break;
            case Key::create: link(Link::create); break;
            case Key::join: link(Link::join); break;
            case Key::cancel: link(Link::cancel); break;
            case Key::ends:
                boxes_.mark(end_mark(*c_, End::exit, mx - 12, ly, legend_color));
                boxes_.mark(end_mark(*c_, End::exit_group, mx, ly, legend_color));
                boxes_.mark(end_mark(*c_, End::exit_group_of, mx + 12, ly, legend_color));
                break;
            case Key::none: break;
            case Key::sync_wait:
                boxes_.mark(lane_line(*c_, mx - 8, mx + 10, ly, process_colors[0]));
                boxes_.mark(sync_wait_band(*c_, mx - 8, mx + 10, ly, ""));
                break;
            case Key::release: link(Link::release); break;
            case Key::barrier:
                boxes_.segment(link_mark(*c_, Link::barrier, mx, ly - 1, mx, ly + 1, ""), "legend");
                break;
            case Key::lost: boxes_.mark(lost_mark(*c_, mx, ly, "")); break;
            case Key::deadlock: link(Link::deadlock); break;
            }
            text(tx, ly + 4, words, Font{.size = 11, .color = legend_color});
            ly += legend_line;
        }
        c_->end_group();
    }

    const std::vector<Lane>& lanes_;
    double end_;
    double origin_ = 0;                     // the program's start: the axis's 0
    std::size_t left_out_;
    Canvas* c_ = nullptr;
    double scale_ = 1;
    double label_width_ = 160;
    double width_ = 0, height_ = 0;
    std::vector<pid_t> processes_;
    std::vector<std::size_t> order_;        // lane indices, top to bottom
    std::vector<std::size_t> process_of_row_;
    std::multimap<pid_t, std::size_t> row_; // thread id -> its rows, in the order they were born
    std::map<pid_t, std::size_t> row_ids_;  // thread id -> lanes drawn with it so far
    std::vector<std::string> color_;        // row -> colour of its process
    std::vector<std::string> role_;         // row -> its start routine, if shown (role)
    std::vector<Arrow> arrows_;
    std::vector<std::vector<Label>> labels_;  // row -> its labels, in time order
    std::vector<std::string> handed_;       // row -> what its thread handed back, in words
    std::vector<int> rows_used_;
    std::vector<std::vector<const Label*>> notes_;
    std::vector<Label> end_label_;          // row -> its end label: on the line, in a row, or a note
    std::vector<int> rows_above_;           // row -> its rows of labels above the line
    std::vector<double> band_top_;
    double end_right_ = 0, notes_x_ = 0, lanes_bottom_ = 0, legend_top_ = 0;
    Boxes boxes_;
    // Synchronisation marks.
    struct SyncUsed {
        bool wait = false, release = false, barrier = false, lost = false, deadlock = false;
        bool any() const { return wait || release || barrier || lost || deadlock; }
    } sync_used_;
    struct OnLine {
        std::size_t row;
        double t1, t2;
        std::string tip;
    };
    std::vector<OnLine> waits_;                   // the waits' bands
    std::vector<OnLine> rings_;                   // the lost signals' rings (t2 = t1)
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
    Picture(lanes, events, end, left_out).draw(out, title, events);
}

}  // namespace timeline
