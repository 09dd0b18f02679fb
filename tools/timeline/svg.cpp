#include "svg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace timeline {

namespace {

constexpr double label_width = 220;  // left of the lanes: their names
constexpr double right_margin = 260; // right of the lanes: how the last ones ended
constexpr double lane_height = 48;
constexpr double top = 104;          // title, time axis and the first lane's labels above the lanes
constexpr double legend_height = 70;

const char* const process_colors[] = {"#1f5fa8", "#b8480a", "#2d7d32", "#7b3fa0", "#8a6d00", "#00727a"};
const char* const runtime_color = "#8c8c8c";

// The length of the UTF-8 sequence that starts at s[i], or 0 if none does there: a byte
// that cannot start one, a sequence cut short, an overlong form, a surrogate, or a code point
// beyond U+10FFFF.
std::size_t utf8_length(const std::string& s, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    const std::size_t n = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                          : lead >= 0xf0 && lead <= 0xf4                   ? 4
                                                                           : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xc0) != 0x80)
            return 0;
    const unsigned char second = n > 1 ? byte(i + 1) : 0;
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second >= 0xa0) || (lead == 0xf0 && second < 0x90) ||
        (lead == 0xf4 && second >= 0x90))
        return 0;
    return n;
}

// Text for an XML attribute or element. XML 1.0 allows neither control characters (even as
// character references) nor bytes that are not UTF-8: such a byte is shown as \ooo, as in
// the event lines, so that the picture stays well-formed whatever it quotes.
std::string xml(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        const std::size_t n = utf8_length(s, i);
        if (n == 0 || (n == 1 && ((c >= 0 && c < 0x20 && c != '\t' && c != '\n') || c == 0x7f))) {
            char oct[8];
            std::snprintf(oct, sizeof oct, "\\%03o", static_cast<unsigned char>(c));
            out += oct;
            ++i;
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out.append(s, i, n);
        }
        i += n;
    }
    return out;
}

std::string num(double v)
{
    char s[32];
    std::snprintf(s, sizeof s, "%.1f", v);
    return s;
}

// The first characters of a write's text, for the label beside its tick.
std::string shorten(const std::string& text, std::size_t most)
{
    return text.size() <= most ? text : text.substr(0, most - 1) + "\u2026";
}

class Picture {
public:
    Picture(std::ostream& out, const std::vector<Lane>& lanes, double end, std::size_t left_out)
        : out_(out), lanes_(lanes), end_(end), left_out_(left_out)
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
                    color_.push_back(lanes[i].name.find("runtime") != std::string::npos
                                         ? runtime_color
                                         : process_colors[p % std::size(process_colors)]);
                    order_.push_back(i);
                }
        // About 900 points for the run, however long: a short one spread out, a long one
        // squeezed down to 40 points a second at least.
        scale_ = end > 0 ? std::max(900 / end, 40.0) : 900;
        width_ = label_width + std::max(end * scale_, 200.0) + right_margin;
        height_ = top + static_cast<double>(order_.size()) * lane_height + legend_height + (left_out ? 24 : 0);
    }

    void draw(const std::string& command, const std::vector<Event>& events)
    {
        // The command line as the "start" event shows it: C escapes for every byte that is not
        // printable ASCII (a file name in Latin-1, a control character in an argument).
        const std::string title = c_escape(command);
        out_ << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << num(width_) << "\" height=\"" << num(height_)
             << "\" viewBox=\"0 0 " << num(width_) << " " << num(height_)
             << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
             << "<title>" << xml(title) << "</title>\n"
             << "<defs>\n";
        for (auto [id, color] : {std::pair{"create", "#333333"}, {"join", "#1a73e8"}, {"cancel", "#c62828"}})
            out_ << "<marker id=\"" << id << "\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"7\""
                 << " markerHeight=\"7\" orient=\"auto-start-reverse\"><path d=\"M0,0 L10,5 L0,10 z\" fill=\"" << color
                 << "\"/></marker>\n";
        out_ << "</defs>\n"
             << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
             << "<text x=\"12\" y=\"26\" font-size=\"16\" font-weight=\"bold\">" << xml(title) << "</text>\n";
        axis();
        for (std::size_t r = 0; r < order_.size(); ++r)
            lane(lanes_[order_[r]], r);
        for (const Event& e : events)
            event(e);
        if (left_out_ > 0)
            out_ << "<text class=\"left-out\" x=\"12\" y=\"" << num(height_ - legend_height - 6)
                 << "\" font-size=\"12\" fill=\"#c62828\">" << left_out_
                 << (left_out_ == 1 ? " more thread or process" : " more threads and processes")
                 << " not drawn: the picture has a lane for the first " << lanes_.size()
                 << " born (every one is in the event lines).</text>\n";
        legend();
        out_ << "</svg>\n";
    }

private:
    double x(double t) const { return label_width + std::max(t, 0.0) * scale_; }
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
    double y(pid_t tid) const { return top + static_cast<double>(row(tid)) * lane_height + lane_height / 2; }
    bool known(pid_t tid) const { return row_.count(tid) != 0; }

    void axis()
    {
        // A tick each second, or each tenth of one for a short run.
        const double step = end_ > 30 ? 5 : end_ > 3 ? 1 : end_ > 0.6 ? 0.5 : end_ > 0.15 ? 0.1 : 0.01;
        const double y0 = 56;
        out_ << "<g class=\"axis\" stroke=\"#999999\">\n"
             << "<line x1=\"" << num(x(0)) << "\" y1=\"" << num(y0) << "\" x2=\"" << num(x(end_)) << "\" y2=\""
             << num(y0) << "\"/>\n";
        for (int i = 0; i * step <= end_ + 1e-9; ++i) {
            const double t = i * step;
            out_ << "<line x1=\"" << num(x(t)) << "\" y1=\"" << num(y0 - 4) << "\" x2=\"" << num(x(t)) << "\" y2=\""
                 << num(height_ - legend_height) << "\" stroke-dasharray=\"2,6\" stroke-width=\"0.5\"/>\n"
                 << "<text x=\"" << num(x(t)) << "\" y=\"" << num(y0 - 8)
                 << "\" text-anchor=\"middle\" stroke=\"none\" fill=\"#555555\">" << std::round(t * 100) / 100
                 << " s</text>\n";
        }
        out_ << "</g>\n";
    }

    void lane(const Lane& l, std::size_t row)
    {
        const double ly = top + static_cast<double>(row) * lane_height + lane_height / 2;
        const double end = l.ended >= 0 ? l.ended : end_;
        const std::string color = color_.at(row);
        // An id named by a lane before (see row) gets a second part: "lane-ID-2".
        const std::size_t before = row_ids_[l.tid]++;
        out_ << "<g class=\"lane\" id=\"lane-" << l.tid << (before ? "-" + std::to_string(before + 1) : "") << "\">\n"
             << "<text x=\"" << num(label_width - 10) << "\" y=\"" << num(ly + 4) << "\" text-anchor=\"end\" fill=\""
             << color << "\">" << xml(l.name) << " \u00b7 " << l.tid << "</text>\n"
             << "<line x1=\"" << num(x(l.born)) << "\" y1=\"" << num(ly) << "\" x2=\"" << num(std::max(x(end), x(l.born) + 1))
             << "\" y2=\"" << num(ly) << "\" stroke=\"" << color << "\" stroke-width=\"3\"/>\n";
        const double ex = x(end);
        std::string how = l.ended >= 0 ? l.end : "still running";
        if (l.ended < 0) {
            out_ << "<path d=\"M" << num(ex) << "," << num(ly - 5) << " l6,5 l-6,5\" fill=\"none\" stroke=\"" << color
                 << "\"/>\n";
        } else if (how.rfind("killed", 0) == 0) {
            cross(ex, ly, "#c62828");
        } else if (how.rfind("exit_group of", 0) == 0) {
            cross(ex, ly, color);
        } else if (how.rfind("exit_group", 0) == 0) {
            out_ << "<rect x=\"" << num(ex - 5) << "\" y=\"" << num(ly - 5) << "\" width=\"10\" height=\"10\" fill=\""
                 << color << "\"/>\n";
        } else {
            out_ << "<circle cx=\"" << num(ex) << "\" cy=\"" << num(ly) << "\" r=\"5\" fill=\"" << color << "\"/>\n";
        }
        out_ << "<text x=\"" << num(ex + 9) << "\" y=\"" << num(ly + 4) << "\" font-size=\"11\" fill=\"" << color
             << "\">" << xml(how) << "</text>\n"
             << "</g>\n";
    }

    void cross(double cx, double cy, const std::string& color)
    {
        out_ << "<path d=\"M" << num(cx - 5) << "," << num(cy - 5) << " l10,10 M" << num(cx - 5) << "," << num(cy + 5)
             << " l10,-10\" stroke=\"" << color << "\" stroke-width=\"2.5\"/>\n";
    }

    void arrow(double x1, double y1, double x2, double y2, const char* marker, const char* color, bool dashed)
    {
        out_ << "<line x1=\"" << num(x1) << "\" y1=\"" << num(y1) << "\" x2=\"" << num(x2) << "\" y2=\"" << num(y2)
             << "\" stroke=\"" << color << "\" stroke-width=\"1.3\"" << (dashed ? " stroke-dasharray=\"4,3\"" : "")
             << " marker-end=\"url(#" << marker << ")\"/>\n";
    }

    // A short text below a lane, unless the previous one there leaves no room for it.
    void note(pid_t tid, double nx, const std::string& text, const std::string& color, const std::string& tip = "")
    {
        double& free = free_x_[row(tid)];
        if (nx < free)
            return;
        free = nx + 5.6 * static_cast<double>(text.size()) + 6;
        const double ny = y(tid) + 17;
        out_ << "<text x=\"" << num(nx) << "\" y=\"" << num(ny) << "\" font-size=\"10\" fill=\"" << color << "\">"
             << xml(text);
        if (!tip.empty())
            out_ << "<title>" << xml(tip) << "</title>";
        out_ << "</text>\n";
    }

    // A dashed stretch of a lane: the thread waited there.
    void waited(pid_t tid, double from, double to)
    {
        if (from < 0 || to - from <= 0)
            return;
        out_ << "<line x1=\"" << num(x(from)) << "\" y1=\"" << num(y(tid)) << "\" x2=\"" << num(x(to)) << "\" y2=\""
             << num(y(tid)) << "\" stroke=\"white\" stroke-width=\"2\" stroke-dasharray=\"5,4\"/>\n";
    }

    const Lane& lane_of(pid_t tid) const { return lanes_[order_[row(tid)]]; }

    double end_of(pid_t tid, double otherwise) const
    {
        const Lane& l = lane_of(tid);
        return l.ended >= 0 ? l.ended : otherwise;
    }

    void event(const Event& e)
    {
        if (!known(e.tid))
            return;
        at_ = e.t;
        const double ex = x(e.t), ey = y(e.tid);
        const std::string color = color_.at(row(e.tid));
        if ((e.word == "thread" || e.word == "process") && known(e.other)) {
            arrow(ex, ey, ex, y(e.other) - (y(e.other) > ey ? 4 : -4), "create", "#333333", false);
        } else if (e.word == "write") {
            const std::string tip = (e.details[0] == '2' ? "stderr: \"" : "stdout: \"") + e.text + "\"";
            out_ << "<line x1=\"" << num(ex) << "\" y1=\"" << num(ey - 9) << "\" x2=\"" << num(ex) << "\" y2=\""
                 << num(ey + 9) << "\" stroke=\"" << (e.details[0] == '2' ? "#c62828" : "#000000")
                 << "\" stroke-width=\"1.5\"><title>" << xml(tip) << "</title></line>\n";
            // A label only where the previous one on this lane leaves room.
            auto& last = last_label_[row(e.tid)];
            if (ex - last >= 70 || last == 0) {
                last = ex;
                out_ << "<text transform=\"translate(" << num(ex + 2) << "," << num(ey - 11)
                     << ") rotate(-20)\" font-size=\"10\" font-family=\"monospace\">" << xml(shorten(e.text, 18))
                     << "<title>" << xml(tip) << "</title></text>\n";
            }
        } else if (e.word == "sleep") {
            const double until = std::min(e.t + e.length, end_of(e.tid, end_));  // a sleep cut short ends there
            out_ << "<rect x=\"" << num(ex) << "\" y=\"" << num(ey - 6) << "\" width=\"" << num(x(until) - ex)
                 << "\" height=\"12\" fill=\"" << color << "\" fill-opacity=\"0.18\"><title>sleep " << xml(e.details)
                 << "</title></rect>\n";
            note(e.tid, ex + 2, "sleep " + e.details, color);
        } else if (e.word == "join" || e.word == "wait") {
            waited(e.tid, e.began, e.t);
            if (e.other && known(e.other) && e.details.find(" = ") != std::string::npos) {  // not refused
                const double from = std::min(end_of(e.other, e.t), e.t);
                arrow(x(from), y(e.other), ex, ey + (ey > y(e.other) ? -4 : 4), "join", "#1a73e8", true);
            }
            note(e.tid, ex + 3, e.word + " " + e.details, "#1a73e8");
        } else if (e.word == "cancel" && e.other && known(e.other)) {
            arrow(ex, ey, ex, y(e.other) + (y(e.other) > ey ? -4 : 4), "cancel", "#c62828", true);
            note(e.tid, ex + 3, "cancel", "#c62828");
        } else if (e.word == "return" || e.word == "pthread_exit" || e.word == "detach" ||
                   (e.word == "start" && e.t > lane_of(e.tid).born + 0.001)) {  // the first start is the title
            note(e.tid, ex + 3, shorten(e.word + " " + e.details, 34), color, e.word + " " + e.details);
        }
    }

    void legend()
    {
        const double ly = height_ - legend_height + 24;
        double lx = 12;
        auto item = [&](const std::string& mark, const std::string& text) {
            out_ << mark << "<text x=\"" << num(lx + 16) << "\" y=\"" << num(ly + 4) << "\" font-size=\"11\">"
                 << xml(text) << "</text>\n";
            lx += 28 + 6.2 * static_cast<double>(text.size());
        };
        item("<line x1=\"" + num(lx) + "\" y1=\"" + num(ly - 6) + "\" x2=\"" + num(lx) + "\" y2=\"" + num(ly + 6) +
                 "\" stroke=\"black\" stroke-width=\"1.5\"/>",
             "write (red: stderr)");
        item("<rect x=\"" + num(lx - 2) + "\" y=\"" + num(ly - 5) + "\" width=\"12\" height=\"10\" fill=\"#1f5fa8\"" +
                 " fill-opacity=\"0.18\"/>",
             "sleep");
        item("<line x1=\"" + num(lx - 2) + "\" y1=\"" + num(ly) + "\" x2=\"" + num(lx + 10) + "\" y2=\"" + num(ly) +
                 "\" stroke=\"#1a73e8\" stroke-dasharray=\"4,3\"/>",
             "join / wait");
        item("<circle cx=\"" + num(lx + 4) + "\" cy=\"" + num(ly) + "\" r=\"5\" fill=\"#333333\"/>", "exit");
        item("<rect x=\"" + num(lx - 1) + "\" y=\"" + num(ly - 5) + "\" width=\"10\" height=\"10\" fill=\"#333333\"/>",
             "exit_group");
        item("<path d=\"M" + num(lx - 1) + "," + num(ly - 5) + " l10,10 M" + num(lx - 1) + "," + num(ly + 5) +
                 " l10,-10\" stroke=\"#333333\" stroke-width=\"2.5\"/>",
             "ended by another's exit_group (red: killed)");
        out_ << "<text x=\"12\" y=\"" << num(ly + 26) << "\" font-size=\"11\" fill=\"#555555\">"
             << "Arrows: creation (solid), join or wait (dashed, from the end waited for), cancel (red). "
             << "Hover over a mark for its full text.</text>\n";
    }

    std::ostream& out_;
    const std::vector<Lane>& lanes_;
    double end_;
    std::size_t left_out_;
    double scale_ = 1;
    double width_ = 0, height_ = 0;
    std::vector<std::size_t> order_;        // lane indices, top to bottom
    std::multimap<pid_t, std::size_t> row_; // thread id -> its rows, in the order they were born
    std::map<pid_t, std::size_t> row_ids_;  // thread id -> lanes drawn with it so far
    double at_ = 0;                         // the moment of the event being drawn
    std::vector<std::string> color_;        // row -> colour of its process
    std::map<std::size_t, double> last_label_;  // row -> x of its last write label
    std::map<std::size_t, double> free_x_;      // row -> where the next note below it may go
};

}  // namespace

void write_svg(std::ostream& out, const std::string& title, const std::vector<Lane>& lanes,
               const std::vector<Event>& events, double end, std::size_t left_out)
{
    Picture(out, lanes, end, left_out).draw(title, events);
}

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
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = folder + "." + name + ".XXXXXX";
    fd_ = mkostemp(temp.data(), O_CLOEXEC);
    if (fd_ == -1) {
        std::fprintf(stderr, "timeline: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    temp_ = temp;
    // The permissions FILE has, or those a new file gets (mkostemp makes it 0600).
    struct stat st;
    mode_t mode;
    if (stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 0777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd_, mode);
    return true;
}

bool PictureFile::replace(const std::string& picture)
{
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
    fd_ = -1;
    if (closed == -1) {
        std::fprintf(stderr, "timeline: %s: %s\n", path_.c_str(), std::strerror(errno));
        return false;
    }
    if (rename(temp_.c_str(), path_.c_str()) == -1) {
        std::fprintf(stderr, "timeline: %s: %s\n", path_.c_str(), std::strerror(errno));
        return false;
    }
    temp_.clear();
    return true;
}

}  // namespace timeline
