// The layout of timeline's picture (svg.h): which band each lane takes, where a moment falls
// on the time axis, which mark each kind of event leaves and where its label goes, drawn with
// the primitives of draw.h. The marks are drawn by the same functions on the lanes and in the
// legend.
//
// The layout is made in two passes. The first finds every mark and label of each lane and
// every arrow between lanes, in x alone (x is time). The second places each lane's labels in
// rows below its line, away from each other and from the arrows that cross the lane; a label
// with no room near its mark leaves a number there and is written out as a numbered note
// beside the lane. Only then are the lanes' heights, and so every y, known. All texts are in
// a monospace font, so the layout knows each text's width, and it writes every box it drew
// (text or mark) into the document's <metadata id="layout">, where a test checks that no text
// overlaps another text or a mark.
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

constexpr double char_width = 0.61;  // of a monospace font's size: a character's advance
constexpr double above_line = 16;    // of a lane's band: room for arrowheads and ticks
constexpr double first_row = 11;     // from a lane's line to the top of its first row of labels
constexpr double row_pitch = 13;
constexpr double label_size = 10;
constexpr double end_size = 11;
constexpr double small_size = 9;
constexpr double title_size = 12;
constexpr int label_rows = 3;        // rows a label may take before it becomes a note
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

// What the layout drew, for <metadata id="layout">: "text X Y W H CONTENT", "mark X Y W H" or
// "line X1 Y1 X2 Y2".
class Boxes {
public:
    void text(const Box& b, const std::string& s) { add("text", b, s); }
    void mark(const Box& b) { add("mark", b, ""); }
    // A line from (x1, y1) to (x2, y2): "line X1 Y1 X2 Y2".
    void segment(double x1, double y1, double x2, double y2) { add("line", {x1, y1, x2, y2}, ""); }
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

// An arrow between lanes, by time and by row.
struct Arrow {
    double x1, x2;
    std::size_t from, to;
    Head head;
    const char* color;
    bool dashed;
};

// A label wanted on a lane, and where it went.
struct Label {
    double x = 0;               // where it would start: just right of its mark
    std::string text;         // as it would be shown in a row
    std::string shorter;      // if not empty: shown instead where `text` finds no room
    std::string tip;
    std::string color;
    bool mono_note = false;   // its note is the whole text (a write)
    // Placed:
    int row = -1;             // its row below the line
    double at = 0;            // its x
    int note = 0;             // > 0: the number that stands for it, its text a note
    std::string shown;
};

// A lane's label rows: the x-ranges taken in each, and what it must keep clear of.
class Rows {
public:
    explicit Rows(std::vector<std::pair<double, double>> blocked) : blocked_(std::move(blocked)) {}

    // The x where a text of `width` fits in `row` at `x` or a little right of it, or -1.
    double fit(int row, double x, double width, double shift) const
    {
        if (static_cast<std::size_t>(row) >= taken_.size())
            return fits_clear(x, width, shift, {});
        return fits_clear(x, width, shift, taken_[static_cast<std::size_t>(row)]);
    }
    void take(int row, double x, double width)
    {
        if (static_cast<std::size_t>(row) >= taken_.size())
            taken_.resize(static_cast<std::size_t>(row) + 1);
        taken_[static_cast<std::size_t>(row)].emplace_back(x - 3, x + width + 3);
    }
    int used() const { return static_cast<int>(taken_.size()); }

private:
    double fits_clear(double x, double width, double shift, std::vector<std::pair<double, double>> taken) const
    {
        taken.insert(taken.end(), blocked_.begin(), blocked_.end());
        const double start = x;
        for (bool moved = true; moved;) {
            moved = false;
            for (const auto& [a, b] : taken)
                if (x < b && x + width > a) {
                    x = b;
                    moved = true;
                }
            if (x - start > shift)
                return -1;
        }
        return x;
    }
    std::vector<std::pair<double, double>> blocked_;
    std::vector<std::vector<std::pair<double, double>>> taken_;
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
        plan(events);
        place();
    }

    void draw(std::ostream& out, const std::string& command, const std::vector<Event>& events)
    {
        // The command line as the "start" event shows it: C escapes for every byte that is not
        // printable ASCII (a file name in Latin-1, a control character in an argument).
        sync_scan(events);
        Canvas c(out, width_, height_ + below_, c_escape(command));
        c_ = &c;
        axis();
        frames();
        for (std::size_t r = 0; r < order_.size(); ++r)
            lane(lanes_[order_[r]], r);
        for (const Event& e : events)
            event_marks(e);
        sync_finish();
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
    double line_y(std::size_t row) const { return band_top_.at(row) + above_line; }
    double row_top(std::size_t lane, int row) const { return line_y(lane) + first_row + row * row_pitch; }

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
    // The line of a thread's lane at the moment being drawn (at_), for the synchronisation marks.
    double y(pid_t tid) const { return line_y(row(tid, at_)); }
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
              std::string shorter = "", bool whole_note = false)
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
        labels_.resize(order_.size());
        handed_.resize(order_.size());
        for (const Event& e : events) {
            if (!known(e.tid))
                continue;
            const std::size_t r = row(e.tid, e.t);
            const std::string color = color_.at(r);
            const std::string line = std::string(word(e.kind)) + " " + details(e);
            switch (e.kind) {
            case Kind::thread:
            case Kind::process:
                if (!e.untraced && known(e.other)) {
                    const std::size_t to = row(e.other, e.t + 1e-6);
                    const bool runtime = e.origin == Origin::runtime;
                    arrows_.push_back({x(e.t), x(e.t), r, to, Head::create, runtime ? runtime_color : legend_color, false});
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
                want(r, e.t, tail(text, 48), e.fd == 2 ? stderr_color : "#000000", tip, tail(text, 16), true);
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
                    arrows_.push_back({x(at), x(e.t), from, r, Head::join, join_color, true});
                }
                const pid_t named = e.kind == Kind::join ? e.other : static_cast<pid_t>(e.value);
                want(r, e.t, std::string(word(e.kind)) + " " + named_details(e, named), join_color, line);
                break;
            }
            case Kind::cancel:
                if (e.other && known(e.other)) {
                    // Drawn a little after its moment: the join that follows at once keeps its own x.
                    arrows_.push_back({x(e.t) - 3, x(e.t) - 3, r, row(e.other, e.t), Head::cancel, cancel_color, true});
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
                break;  // drawn as marks: bands, arrows, lines
            }
        }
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
        return above_line + first_row + rows * row_pitch + 8;
    }

    // Each lane's labels into rows or notes, and its end label, with the arrows where the
    // bands of the layout before put them; then the bands anew. Done again until the
    // bands stay as they were (they only grow: a few rounds).
    void place()
    {
        rows_used_.assign(order_.size(), 0);
        notes_.assign(order_.size(), {});
        for (int round = 0; round < 6; ++round) {
            place_labels();
            const std::vector<double> before = band_top_;
            bands();
            if (band_top_ == before)
                break;
        }
    }

    void place_labels()
    {
        int number = 0;
        std::vector<int> rows_used(order_.size(), 0);
        std::vector<std::vector<const Label*>> notes(order_.size());
        end_at_.clear();
        end_row_.clear();
        end_right_ = 0;
        double rows_right = 0;
        for (std::size_t r = 0; r < order_.size(); ++r) {
            Rows rows(crossing(r, false));
            for (Label& l : labels_[r]) {
                l.row = -1, l.note = 0;
                const double w = text_width(l.text, label_size);
                for (int k = 0; k < label_rows && l.row < 0; ++k)
                    if (const double at = rows.fit(k, l.x, w, most_shift); at >= 0)
                        l.row = k, l.at = at, l.shown = l.text;
                if (l.row < 0 && !l.shorter.empty())
                    for (int k = 0; k < label_rows && l.row < 0; ++k)
                        if (const double at = rows.fit(k, l.x, text_width(l.shorter, label_size), most_shift); at >= 0)
                            l.row = k, l.at = at, l.shown = l.shorter;
                if (l.row < 0) {  // a number here, the text as a note beside the lane
                    l.note = ++number;
                    l.shown = "[" + std::to_string(number) + "]";
                    for (int k = 0; l.row < 0; ++k)
                        if (const double at = rows.fit(k, l.x, text_width(l.shown, label_size), k < label_rows ? most_shift : 1e9); at >= 0)
                            l.row = k, l.at = at;
                    notes[r].push_back(&l);
                }
                rows.take(l.row, l.at, text_width(l.shown, label_size));
                rows_right = std::max(rows_right, l.at + text_width(l.shown, label_size));
            }
            rows_used[r] = rows.used();
            // The end label on the line, right of the end mark, clear of arrows across the line.
            const Lane& lane = lane_at(r);
            const double ex = x(ended(r)) + 9;
            const std::string big = handed_[r].empty() ? ending(lane) : handed_[r];
            const std::string small = handed_[r].empty() ? "" : ending(lane);
            const double w = text_width(big, end_size) + (small.empty() ? 0 : 6 + text_width(small, small_size));
            // Where arrows cross the line there, in the first row below with room.
            Rows line(crossing(r, true));
            double at = line.fit(0, ex, w, 20);
            int end_row = -1;
            for (int k = 0; at < 0; ++k)
                if (at = rows.fit(k, ex - 5, w, k < label_rows ? most_shift : 1e9); at >= 0) {
                    end_row = k;
                    rows.take(k, at, w);
                }
            rows_used[r] = rows.used();
            end_at_.push_back(at);
            end_row_.push_back(end_row);
            end_right_ = std::max(end_right_, at + w);
        }
        rows_used_ = rows_used;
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
        const std::string body = l.mono_note ? tail(l.tip.substr(l.tip.find('"')), 90) : l.text;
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
        const double at = end_at_[r];
        const double ty = end_row_[r] < 0 ? ly + 4 : row_top(r, end_row_[r]) + 9;
        if (handed_[r].empty()) {
            text(at, ty, ending(l), Font{.size = end_size, .color = color.c_str()});
        } else {
            text(at, ty, handed_[r], Font{.size = end_size, .color = color.c_str(), .bold = true});
            text(at + text_width(handed_[r], end_size) + 6, ty, ending(l),
                 Font{.size = small_size, .color = quiet_color});
        }
        c_->end_group();
    }

    void arrow(const Arrow& a)
    {
        const double y1 = line_y(a.from), y2 = line_y(a.to);
        const double to = y2 + (y2 > y1 ? -4 : 4);
        c_->arrow(a.x1, y1, a.x2, to, a.head, Pen{a.color, 1.3, a.dashed ? "4,3" : nullptr});
        boxes_.segment(a.x1, y1, a.x2, to);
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
        case Kind::start:
        case Kind::thread:
        case Kind::process:
        case Kind::output:
        case Kind::cancel:
        case Kind::returned:
        case Kind::pthread_exit:
        case Kind::detach:
        case Kind::exit:
        case Kind::exit_group:
        case Kind::killed:
            break;  // drawn where the lane ends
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
        case Kind::deadlock:
            at_ = e.t;
            sync_event(e, line);
            break;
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
            sync_wait_band(*c_, x(wait.t), x(ended(row(tid, wait.t))), y(tid), wait.tip + " (never ended)");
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

    void labels()
    {
        c_->group("labels");
        for (std::size_t r = 0; r < order_.size(); ++r) {
            for (const Label& l : labels_[r])
                text(l.at, row_top(r, l.row) + 8, l.shown, Font{.size = label_size, .color = l.color.c_str()},
                     l.tip.empty() ? l.text : l.tip);
            for (std::size_t k = 0; k < notes_[r].size(); ++k) {
                const Label& l = *notes_[r][k];
                text(notes_x_, line_y(r) + 4 + static_cast<double>(k) * row_pitch, note_text(l),
                     Font{.size = label_size, .color = l.color.c_str()}, l.tip);
            }
        }
        c_->end_group();
    }

    // The legend's lines: each a mark and what it means, in plain words.
    static constexpr double legend_line = 18;
    static std::vector<std::string> legend_words()
    {
        return {
            "a thread's life, from its creation to its end (one colour per process)",
            "a write: a tick with the line's text (red: to standard error)",
            "a sleep: a pale band",
            "waiting in a join or a wait for a child: the line dashed",
            "a thread made: a solid arrow from its maker (\"detached\" if made so)",
            "a join or wait: a dashed arrow, drawn from the end of the thread waited for",
            "a cancel: a red dashed arrow to the thread cancelled",
            "ended by its own exit (dot), its exit_group (square), another thread's exit_group (cross)",
            "at a lane's end: what the thread handed back (return, pthread_exit), then in grey the",
            "  kernel's status of the thread, always exit 0 for a thread (glibc ends each with exit(0))",
            "[n]: a label with no room beside its mark, written out at the right of its lane",
        };
    }
    double legend_height() const { return static_cast<double>(legend_words().size()) * legend_line + 8; }

    void legend()
    {
        sync_legend();
        c_->group("legend");
        const auto words = legend_words();
        const double mx = 22, tx = 48;
        for (std::size_t i = 0; i < words.size(); ++i) {
            const double ly = legend_top_ + 10 + static_cast<double>(i) * legend_line;
            switch (i) {
            case 0: boxes_.mark(lane_line(*c_, mx - 8, mx + 10, ly, process_colors[0])); break;
            case 1: boxes_.mark(write_tick(*c_, mx, ly, 6, false, "")); break;
            case 2: boxes_.mark(sleep_band(*c_, mx - 8, mx + 10, ly, 10, process_colors[0], "")); break;
            case 3:
                boxes_.mark(lane_line(*c_, mx - 8, mx + 10, ly, process_colors[0]));
                wait_stretch(*c_, mx - 8, mx + 10, ly);
                break;
            case 4:
                c_->arrow(mx - 8, ly, mx + 10, ly, Head::create, Pen{legend_color, 1.3});
                boxes_.mark({mx - 8, ly - 4, 18, 8});
                break;
            case 5:
                c_->arrow(mx - 8, ly, mx + 10, ly, Head::join, Pen{join_color, 1.3, "4,3"});
                boxes_.mark({mx - 8, ly - 4, 18, 8});
                break;
            case 6:
                c_->arrow(mx - 8, ly, mx + 10, ly, Head::cancel, Pen{cancel_color, 1.3, "4,3"});
                boxes_.mark({mx - 8, ly - 4, 18, 8});
                break;
            case 7:
                boxes_.mark(end_mark(*c_, End::exit, mx - 12, ly, legend_color));
                boxes_.mark(end_mark(*c_, End::exit_group, mx, ly, legend_color));
                boxes_.mark(end_mark(*c_, End::exit_group_of, mx + 12, ly, legend_color));
                break;
            default: break;
            }
            text(tx, ly + 4, words[i], Font{.size = 11, .color = legend_color});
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
    std::vector<double> end_at_;            // row -> x of its end label
    std::vector<int> end_row_;              // row -> the row of labels it is in (-1: on the line)
    std::vector<double> band_top_;
    double end_right_ = 0, notes_x_ = 0, lanes_bottom_ = 0, legend_top_ = 0;
    Boxes boxes_;
    // Synchronisation marks.
    struct SyncUsed {
        bool wait = false, release = false, barrier = false, lost = false, deadlock = false;
        bool any() const { return wait || release || barrier || lost || deadlock; }
    } sync_used_;
    double sync_legend_y_ = 0;
    double at_ = 0;                               // the moment of the mark being drawn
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
    Picture(lanes, events, end, left_out).draw(out, title, events);
}

}  // namespace timeline
