// timeline --threads as a learner meets it: one event a line, "+S.SSS TID EVENT [DETAILS]",
// for each demonstration the events that make its point, in the order they happened and a
// second apart where the program sleeps a second; and --svg FILE, a picture with a lane for
// every thread. Under ThreadSanitizer the sanitizer's own thread is there too, labelled
// "runtime": the checks pass it by.
#include "harness.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace harness;

namespace {

// Writes of one thread to descriptor 1, their texts joined, C escapes left as they are.
std::string written(const Trace& t, int tid, int fd = 1)
{
    std::string text;
    const std::string head = std::to_string(fd) + " \"";
    for (const auto& e : t.of(tid))
        if (e.word == "write" && e.details.rfind(head, 0) == 0 && e.details.back() == '"')
            text += e.details.substr(head.size(), e.details.size() - head.size() - 1);
    return text;
}

struct Row {
    const char* name;
    std::vector<std::string> args;  // after timeline --threads; "@name" is a built program
    int status;
    std::function<void(const Trace&)> check;
};

void PrintTo(const Row& r, std::ostream* os)
{
    *os << r.name;
}

void firstspawn(const Trace& t)
{
    auto threads = t.threads();
    ASSERT_EQ(threads.size(), 1u) << t.r.out;
    const int th = threads[0];
    EXPECT_LT(t.find(t.pid, "thread"), t.find(th, "write")) << "the thread wrote before it was born";
    EXPECT_TRUE(std::regex_match(written(t, th), std::regex(R"(I'm thread, Thread_ID = \d+\\n)"))) << t.r.out;
    ASSERT_NE(t.find(th, "exit", "0"), std::string::npos) << t.r.out;
    EXPECT_LT(t.find(th, "write"), t.find(th, "exit"));
    EXPECT_EQ(written(t, t.pid), "I am main, my pid = " + std::to_string(t.pid) + "\\n");
    const double apart = t.events[t.find(t.pid, "write")].t - t.events[t.find(th, "write")].t;
    EXPECT_GE(apart, 0.95) << t.r.out;  // main sleeps a second after the thread's line
    EXPECT_LE(apart, 1.6) << t.r.out;
    EXPECT_NE(t.find(t.pid, "sleep", "1"), std::string::npos) << t.r.out;
    ASSERT_FALSE(t.events.empty());
    EXPECT_EQ(t.events.back().tid, t.pid);
    EXPECT_EQ(t.events.back().word, "exit_group");
    // Alone by then, but for a sanitizer's own thread.
    EXPECT_TRUE(std::regex_match(t.events.back().details, std::regex(R"(0( \(also ends \d+\))?)")))
        << t.events.back().details;
}

void earlyleave(const Trace& t)
{
    auto threads = t.threads();
    ASSERT_EQ(threads.size(), 5u) << t.r.out;
    const int third = threads[2];
    auto own = t.of(third);
    ASSERT_EQ(own.size(), 2u) << t.r.out;  // nothing but its pthread_exit and its end
    EXPECT_EQ(own[0].word, "pthread_exit");
    EXPECT_EQ(own[0].details, "0");
    EXPECT_EQ(own[1].word, "exit");
    EXPECT_LE(own[1].t, 1.0);  // at once
    // The others go on: thread 5 writes its line about 4 s later, and returns.
    EXPECT_GT(t.events[t.find(threads[4], "write")].t, own[1].t + 3.0) << t.r.out;
    EXPECT_NE(t.find(threads[4], "return", "0"), std::string::npos);
    const auto end = t.events[t.find(t.pid, "exit_group", "0")];
    EXPECT_GE(end.t, 4.8) << t.r.out;
    EXPECT_LE(end.t, 6.5) << t.r.out;
}

void suddenstop(const Trace& t)
{
    auto threads = t.threads();
    ASSERT_EQ(threads.size(), 5u) << t.r.out;
    EXPECT_NE(t.find(t.pid, "pthread_exit", "0"), std::string::npos) << "main leaves with pthread_exit";
    EXPECT_NE(t.find(t.pid, "exit", "0"), std::string::npos);
    auto groups = t.named("exit_group");
    ASSERT_EQ(groups.size(), 1u) << t.r.out;
    const Ev& end = groups[0];
    EXPECT_EQ(end.tid, threads[2]) << "thread 3 ends the process";
    EXPECT_NE(end.tid, t.pid);
    // The threads still asleep end with it, and do nothing more.
    EXPECT_TRUE(std::regex_match(end.details, std::regex(R"(1 \(also ends( \d+)+\))"))) << end.details;
    for (int k : {3, 4}) {
        EXPECT_NE(end.details.find(" " + std::to_string(threads[k])), std::string::npos) << end.details;
        for (const auto& e : t.of(threads[k]))
            EXPECT_EQ(e.word, "sleep") << "thread " << k + 1 << " did more than sleep";
    }
    EXPECT_GE(end.t, 1.8);
    EXPECT_LE(end.t, 3.5);
    EXPECT_EQ(&end, &groups.back());
    EXPECT_EQ(t.events.back().word, "exit_group");
}

void finishkinds(const Trace& t)
{
    auto threads = t.threads();
    ASSERT_EQ(threads.size(), 3u) << t.r.out;
    const int third = threads[2];
    const std::size_t cancel = t.find(t.pid, "cancel", std::to_string(third));
    ASSERT_NE(cancel, std::string::npos) << t.r.out;
    EXPECT_GE(t.events[cancel].t, 2.8);
    const std::size_t acted = t.find(third, "pthread_exit", "PTHREAD_CANCELED");
    const std::size_t ended = t.find(third, "exit", "0");
    ASSERT_NE(acted, std::string::npos) << t.r.out;
    ASSERT_NE(ended, std::string::npos) << t.r.out;
    EXPECT_LT(cancel, acted);
    EXPECT_LT(acted, ended);
    const std::size_t joined = t.find(t.pid, "join", std::to_string(third) + " = PTHREAD_CANCELED");
    ASSERT_NE(joined, std::string::npos) << t.r.out;
    EXPECT_LT(ended, joined);
    // The other two ways, for contrast: a return and a pthread_exit, joined with their values.
    EXPECT_NE(t.find(threads[0], "return", "111"), std::string::npos) << t.r.out;
    EXPECT_NE(t.find(threads[1], "pthread_exit", "222"), std::string::npos) << t.r.out;
    EXPECT_NE(t.find(t.pid, "join", std::to_string(threads[0]) + " = 111"), std::string::npos) << t.r.out;
    EXPECT_NE(t.find(t.pid, "join", std::to_string(threads[1]) + " = 222"), std::string::npos) << t.r.out;
}

void reapfive(const Trace& t)
{
    auto threads = t.threads();
    ASSERT_EQ(threads.size(), 5u) << t.r.out;
    const char* values[] = {"100", "333", "333", "777", "777"};
    std::size_t last = 0;
    for (std::size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE("thread " + std::to_string(k + 1));
        const std::size_t join = t.find(t.pid, "join", std::to_string(threads[k]) + " = ");
        ASSERT_NE(join, std::string::npos) << t.r.out;
        EXPECT_EQ(t.events[join].details, std::to_string(threads[k]) + " = " + values[k]);
        EXPECT_GT(join, last) << "joins out of order";
        EXPECT_LT(t.find(threads[k], "exit"), join) << "joined before it ended";
        // A second after the one before (bounds loose enough for a loaded machine, still
        // far from "at once").
        if (k > 0) {
            EXPECT_GE(t.events[join].t - t.events[last].t, 0.6) << t.r.out;
            EXPECT_LE(t.events[join].t - t.events[last].t, 2.2) << t.r.out;
        }
        last = join;
    }
}

void freespawn(const Trace& t)
{
    auto threads = t.threads();
    ASSERT_EQ(threads.size(), 1u) << t.r.out;
    EXPECT_NE(t.find(t.pid, "thread", std::to_string(threads[0]) + " detached"), std::string::npos) << t.r.out;
    const std::size_t join = t.find(t.pid, "join");
    ASSERT_NE(join, std::string::npos) << t.r.out;
    EXPECT_EQ(t.events[join].details, std::to_string(threads[0]) + " error Invalid argument");
    EXPECT_EQ(written(t, t.pid, 2), "pthread_join error:Invalid argument\\n");
    EXPECT_LT(join, t.find(t.pid, "write"));
    EXPECT_NE(t.find(t.pid, "exit_group", "1"), std::string::npos);
}

void mapclone(const Trace& t)
{
    auto threads = t.threads();
    ASSERT_EQ(threads.size(), 6u) << t.r.out;  // five workers, then the progress thread
    const int progress = threads[5];
    EXPECT_EQ(written(t, progress), std::string(50, '=') + "\\n");
    int bars = 0;
    double first = -1, last = -1;
    for (const auto& e : t.named("write")) {
        EXPECT_EQ(e.tid, progress) << "a write by another thread: " << e.details;
        if (e.details == "1 \"=\"") {
            ++bars;
            if (first < 0)
                first = e.t;
            last = e.t;
        }
    }
    EXPECT_EQ(bars, 50) << "each \"=\" is a write of its own";
    // The bar grows as the copy goes: its writes spread over most of the workers' time.
    double copied = 0;
    for (int worker : std::vector<int>(threads.begin(), threads.begin() + 5))
        copied = std::max(copied, t.events[t.find(worker, "exit")].t);
    const double began = t.events[t.find(t.pid, "thread")].t;
    EXPECT_GT(last - first, 0.5 * (copied - began)) << t.r.out;
    for (int worker : std::vector<int>(threads.begin(), threads.begin() + 5))
        EXPECT_NE(t.find(t.pid, "join", std::to_string(worker) + " = 0"), std::string::npos) << t.r.out;
}

class ThreadsOf : public testing::TestWithParam<Row> {};

TEST_P(ThreadsOf, EventsShowTheLesson)
{
    const Row& row = GetParam();
    TempDir dir;
    std::vector<std::string> args;
    for (const auto& a : row.args)
        args.push_back(a.starts_with("@") ? program(a.substr(1)).string() : a);
    write_file(dir / "in.bin", pattern(30000));
    Trace t = traced(args, in(dir.path(), {}));
    ASSERT_FALSE(t.r.timed_out) << t.r.out;
    ASSERT_TRUE(t.r.exited) << "signal " << t.r.signal;
    EXPECT_EQ(t.r.status, row.status) << t.r.err;
    ASSERT_FALSE(t.events.empty());
    EXPECT_EQ(t.events[0].word, "start");
    row.check(t);
}

const Row rows[] = {
    {"firstspawn", {"@firstspawn"}, 0, firstspawn},
    {"earlyleave", {"@earlyleave"}, 0, earlyleave},
    {"suddenstop", {"@suddenstop"}, 1, suddenstop},
    {"finishkinds", {"@finishkinds"}, 0, finishkinds},
    {"reapfive", {"@reapfive"}, 0, reapfive},
    {"freespawn", {"@freespawn"}, 1, freespawn},
    {"mapclone", {"@mapclone", "in.bin", "out.bin"}, 0, mapclone},
};

INSTANTIATE_TEST_SUITE_P(, ThreadsOf, testing::ValuesIn(rows), ByName());

// The tracer sees each thread's stops in its own order, not one global order: freespawn's
// thread may be at its pthread_exit or its exit while main makes its exit_group. Run after
// run, the lines tell a story that could have happened: no event of a thread after the one
// that says it ended (its exit, its exit_group, or an exit_group that "also ends" it), and
// "also ends" only of a thread that had not ended.
TEST(ThreadsOrder, NoEventOfAThreadAfterItsEnd)
{
    int also = 0, own = 0;
    for (int run = 0; run < 50; ++run) {
        Trace t = traced({program("freespawn").string()});
        ASSERT_TRUE(t.r.exited) << t.r.out;
        ASSERT_EQ(t.r.status, 1) << t.r.err;
        std::map<int, std::string> ended;  // thread -> the line that ended it
        for (const auto& e : t.events) {
            const std::string line = std::to_string(e.tid) + " " + e.word + " " + e.details;
            ASSERT_EQ(ended.count(e.tid), 0u) << "run " << run << ": \"" << line << "\" after \"" << ended[e.tid]
                                              << "\"\n" << t.r.out;
            if (e.word == "exit" || e.word == "exit_group")
                ended[e.tid] = line;
            const auto at = e.details.find("(also ends ");
            if (e.word == "exit_group" && at != std::string::npos) {
                ++also;
                std::istringstream named(e.details.substr(at + 11));
                for (int tid; named >> tid; named.ignore(2)) {
                    ASSERT_EQ(ended.count(tid), 0u) << "run " << run << ": ends " << tid << " again\n" << t.r.out;
                    ended[tid] = line;
                }
            }
        }
        auto threads = t.threads();
        ASSERT_EQ(threads.size(), 1u) << t.r.out;
        if (t.find(threads[0], "exit") != std::string::npos)
            ++own;
    }
    // Both endings are possible; which one a run shows is the scheduler's choice.
    std::printf("thread's own exit in %d of 50 runs, ended by main's exit_group in %d\n", own, also);
}

// On a terminal, the program's standard error is shown once, as its "write 2" event, not
// also as a raw line among the events (stdout and stderr are the same terminal here).
TEST(ThreadsOnATerminal, StandardErrorShownOnceAsAnEvent)
{
    const Command c = command("script -qec '" + program("timeline").string() + " --threads " +
                              program("freespawn").string() + "' /dev/null < /dev/null");
    EXPECT_EQ(c.status, 1 << 8) << c.out;
    const std::string text = "pthread_join error:Invalid argument";
    std::size_t count = 0;
    for (std::size_t at = c.out.find(text); at != std::string::npos; at = c.out.find(text, at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << c.out;
    EXPECT_NE(c.out.find("write 2 \"" + text + "\\n\""), std::string::npos) << c.out;
}

// The picture's labels, measured from the layout itself: every text box, mark box and link
// the layout drew is in the picture's <metadata id="layout">, with the point each label is
// about; no text may overlap another text, a mark or a link (the synchronisation marks too),
// leave the picture, or stand far from its mark. And the labels that make each program's
// point are there, readable, with names rather than ids.
struct PictureRow {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> labels;  // each shown, in a text of its own (a note's number aside)
    bool ends_by_main_pthread_exit = false;
    std::vector<std::string> beside = {};  // each shown beside its mark, not as a numbered note
    std::vector<std::string> links = {};   // kinds of link drawn at least once: "release", "deadlock"
    std::vector<std::string> absent = {};  // no text begins with one of these
    std::string not_under_tsan = {};       // why the row is left out under ThreadSanitizer
    int far_across = 80;                   // points across beyond which a label is far from its mark
};

// A row by its program's name in the test's output.
void PrintTo(const PictureRow& row, std::ostream* os) { *os << row.name; }

class PictureOf : public testing::TestWithParam<PictureRow> {};

TEST_P(PictureOf, EveryLabelShownAndNoTextOverlaps)
{
    const PictureRow& row = GetParam();
    if (row.ends_by_main_pthread_exit && sanitizer() == "thread")
        GTEST_SKIP() << "main ends with pthread_exit: under TSan the process never ends";
    if (!row.not_under_tsan.empty() && sanitizer() == "thread")
        GTEST_SKIP() << row.not_under_tsan;
    TempDir dir;
    write_file(dir / "in.bin", pattern(20000));
    std::vector<std::string> args = {"--svg", "run.svg"};
    for (const auto& a : row.args)
        args.push_back(a.starts_with("@") ? program(a.substr(1)).string() : a);
    Trace t = traced(args, in(dir.path(), {}));
    ASSERT_FALSE(t.r.timed_out) << t.r.out;
    const std::string script =
        "import sys, xml.etree.ElementTree as ET\n"
        "ns = '{http://www.w3.org/2000/svg}'\n"
        "root = ET.parse(sys.argv[1]).getroot()\n"
        "W, H = float(root.get('width')), float(root.get('height'))\n"
        "layout = [m for m in root.iter(ns + 'metadata') if m.get('id') == 'layout'][0].text\n"
        "texts, marks, lines, anchors = [], [], [], []\n"
        "for entry in layout.splitlines():\n"
        "    p = entry.split(' ', 5)\n"
        "    b = tuple(map(float, p[1:5]))\n"
        "    if p[0] == 'anchor': anchors.append((b, p[5], texts[-1]))\n"
        "    else: {'text': texts, 'mark': marks, 'line': lines}[p[0]].append((b, p[5] if len(p) > 5 else ''))\n"
        "def over(a, b):\n"
        "    return a[0] < b[0] + b[2] - 0.01 and b[0] < a[0] + a[2] - 0.01 and a[1] < b[1] + b[3] - 0.01 and b[1] < a[1] + a[3] - 0.01\n"
        "def crosses(a, l):\n"
        "    x1, y1, x2, y2 = l\n"
        "    n = int(max(abs(x2 - x1), abs(y2 - y1)) * 2) + 1\n"
        "    return any(a[0] < x1 + (x2 - x1) * k / n < a[0] + a[2] and a[1] < y1 + (y2 - y1) * k / n < a[1] + a[3] for k in range(n + 1))\n"
        "shown = set(x.text or '' for x in root.iter(ns + 'text'))  # the text itself, not its tooltip\n"
        "for i, (a, s) in enumerate(texts):\n"
        "    assert s in shown, 'a box without its text: ' + s\n"
        "    if a[0] < 0 or a[1] < 0 or a[0] + a[2] > W or a[1] + a[3] > H: print('OUTSIDE', s)\n"
        "    for b, u in texts[i + 1:]:\n"
        "        if over(a, b): print('TEXT ON TEXT', repr(s), repr(u))\n"
        "    for b, _ in marks:\n"
        "        if over(a, b): print('TEXT ON MARK', repr(s), b)\n"
        "    for l, _ in lines:\n"
        "        if crosses(a, l): print('TEXT ON ARROW', repr(s), l)\n"
        "for (ax, ay, _, _), s, (b, u) in anchors:\n"
        "    assert s == u, 'an anchor after another text: ' + s\n"
        "    dx, dy = max(b[0] - ax, ax - b[0] - b[2], 0), b[1] + b[3] / 2 - ay\n"
        "    if dx > " + std::to_string(row.far_across) +
        " or abs(dy) > 90: print('FAR FROM ITS MARK', repr(s), round(dx), round(dy))\n"
        "for _, s in texts:\n"
        "    body = s.split('] ', 1)[1] if s.startswith('[') and '] ' in s else s\n"
        "    print('LABEL', body)\n"
        "    print('LABEL', body.split(' (exit ', 1)[0])  # an end's note: the value, the kernel's status aside\n"
        "    print('BESIDE', s)\n"
        "for _, kind in lines:\n"
        "    print('LINK', kind)\n";
    write_file(dir / "boxes.py", script);
    const auto [out, status] =
        harness::command("python3 '" + (dir / "boxes.py").string() + "' '" + (dir / "run.svg").string() + "' 2>&1");
    ASSERT_EQ(status, 0) << out;
    std::set<std::string> labels, beside, links;
    for (const auto& line : split_lines(out)) {
        if (line.starts_with("LABEL "))
            labels.insert(line.substr(6));
        else if (line.starts_with("BESIDE "))
            beside.insert(line.substr(7));
        else if (line.starts_with("LINK "))
            links.insert(line.substr(5));
        else
            ADD_FAILURE() << line;
    }
    ASSERT_GT(labels.size(), 3u) << out;
    for (const auto& want : row.labels)
        EXPECT_TRUE(labels.count(want)) << "no label \"" << want << "\" in:\n" << out << "\n" << t.r.out;
    for (const auto& want : row.beside)
        EXPECT_TRUE(beside.count(want)) << "\"" << want << "\" not beside its mark:\n" << out << "\n" << t.r.out;
    for (const auto& want : row.links)
        EXPECT_TRUE(links.count(want)) << "no " << want << " link drawn:\n" << out << "\n" << t.r.out;
    for (const auto& unwanted : row.absent)
        for (const auto& label : labels)
            EXPECT_FALSE(label.starts_with(unwanted)) << "a label \"" << label << "\" in:\n" << out;
}

// A program whose default run races on purpose: ThreadSanitizer reports it, dozens of lines
// to standard error in one moment, and then those are what the picture has to place.
const std::string racy = "its race is the lesson: ThreadSanitizer's report of it fills the picture";

const PictureRow picture_rows[] = {
    // Three joins, each with its value; the cancel beside its join; the values handed back.
    // Each thread's start routine under its title: they differ.
    {"finishkinds", {"@finishkinds"},
     {"join thread 1 = 111", "join thread 2 = 222", "join thread 3 = PTHREAD_CANCELED", "cancel thread 3",
      "return 111", "pthread_exit 222", "cancelled: PTHREAD_CANCELED", "thread 3 exit code = -1", "runs tfn1()",
      "runs tfn2()", "runs tfn3()"}},
    // The progress thread told from the workers by its start routine.
    {"mapclone", {"@mapclone", "in.bin", "out.bin", "3"},
     {"runs display()", "runs tfn()", "join thread 1 = 0", "join thread 4 = 0"}},
    // main's pthread_exit 1 is what it hands back; the other thread's record, joined.
    {"fillrecord", {"@fillrecord"}, {"pthread_exit 1", "ch = m, var = 200, str = my thread"}, true},
    // Ended by another's exit_group, by name.
    {"suddenstop", {"@suddenstop"}, {"ended by thread 3's exit_group", "exit_group 1"}},
    // The refused join and its error; "detached" on the creation arrow.
    {"freespawn", {"@freespawn"}, {"join thread 1 error Invalid argument", "detached", "pthread_join error:Invalid argument"}},
    // Processes: each waited for by name.
    {"forkclone", {"@forkclone", "in.bin", "out.bin", "3"},
     {"wait child 1 = exit 0", "wait child 2 = exit 0", "wait child 3 = exit 0"}},
    // A join a second: each of main's joins and lines beside its mark (above main's line, where
    // the join arrows from below leave room), and each thread's value at its end. Five threads
    // of one start routine: no routine shown, it would tell nothing.
    {"reapfive", {"@reapfive"},
     {"pthread_exit 100", "return 333", "pthread_exit 333", "pthread_exit 777"}, false,
     {"join thread 1 = 100", "join thread 2 = 333", "join thread 3 = 333", "join thread 4 = 777",
      "join thread 5 = 777", "-------0 's ret = 100", "-------3 's ret = 777", "return 333"}, {}, {"runs "}},
    // The deadlock's cycle and the waits, clear of every label; the verdict whole.
    {"crosslock", {"@crosslock"},
     {"deadlock"}, false,
     {"deadlock: thread 1 holds a and waits for b, thread 2 holds b and waits for a"}, {"deadlock"}},
    // The take that freed a slot, an arrow to the put that waited for it, clear of the labels.
    {"slotqueue", {"@slotqueue"}, {"join thread 1 = 0", "join thread 2 = 0"}, false, {}, {"release"}},
    // A barrier's round: one line through the lanes it let go.
    {"startline", {"@startline"}, {"join thread 1 = 0"}, false, {}, {"barrier"}},
    // The other programs that end by themselves: every label clear and near its mark, each
    // join there; the roles where a program gives its threads more than one.
    {"firstspawn", {"@firstspawn"}, {"return 0", "exit_group 0"}},
    {"earlyleave", {"@earlyleave"}, {"pthread_exit 0"}},
    {"heapreply", {"@heapreply"}, {"exit_group 0"}},
    {"sharedcell", {"@sharedcell"}, {"return 0", "exit_group 0"}},
    {"lostcount", {"@lostcount"}, {"join thread 1 = 0", "join thread 2 = 0"}, false, {}, {}, {}, racy},
    // The writer's wait for the readers, ended by the last reader's unlock.
    {"readshare", {"@readshare"}, {"join thread 1 = 0", "join thread 6 = 0", "runs reader()", "runs writer_thread()"},
     false, {}, {"release"}},
    {"onceonly", {"@onceonly"}, {"join thread 1 = 0", "join thread 2 = 0", "join thread 3 = 0"}, false, {}, {}, {},
     racy},
    {"ownbuffer", {"@ownbuffer"}, {"join thread 1 = 0", "join thread 2 = 0"}, false, {}, {}, {}, racy},
    // The signal sent before anyone waits: lost.
    {"missedwake", {"@missedwake"}, {"join thread 1 = 0", "signal to nobody", "runs signaller()", "runs waiter()"}},
    {"wakeall", {"@wakeall"}, {"join thread 1 = 0", "join thread 2 = 0"}},
    {"signalsink", {"@signalsink"}, {"join thread 1 = 0", "join thread 4 = 0", "runs sink()", "runs worker()"}},
    // Twelve threads, most of them in the last tenth of the run.
    // Its last 0.2 s hold the creation and join arrows of twelve threads: a note's number
    // there goes past them, which took it 88 points from its mark in one ASan run.
    {"costcount", {"@costcount"}, {"join thread 1 = 0", "join thread 12 = 0"}, false, {}, {}, {},
     "a run takes about 35 s under ThreadSanitizer alone", 100},
};

INSTANTIATE_TEST_SUITE_P(, PictureOf, testing::ValuesIn(picture_rows),
                         [](const testing::TestParamInfo<PictureRow>& info) { return info.param.name; });

// forkclone's children are processes: each made, waited for, and the copy exact.
TEST(ThreadsOfForkclone, ThreeChildrenMadeAndWaitedFor)
{
    TempDir dir;
    write_file(dir / "in.bin", pattern(30000));
    Trace t = traced({program("forkclone").string(), "in.bin", "out.bin", "3"}, in(dir.path(), {}));
    ASSERT_TRUE(t.r.exited);
    EXPECT_EQ(t.r.status, 0) << t.r.err;
    EXPECT_EQ(read_file(dir / "out.bin"), read_file(dir / "in.bin"));
    std::set<int> made;
    for (const auto& e : t.named("process")) {
        EXPECT_EQ(e.tid, t.pid);
        made.insert(std::stoi(e.details));
    }
    ASSERT_EQ(made.size(), 3u) << t.r.out;
    std::set<int> waited;
    for (const auto& e : t.named("wait")) {
        EXPECT_EQ(e.tid, t.pid);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(e.details, m, std::regex(R"((\d+) = exit 0)"))) << e.details;
        waited.insert(std::stoi(m[1]));
        EXPECT_NE(t.find(std::stoi(m[1]), "exit_group", "0"), std::string::npos) << "a child's end: " << m[1];
    }
    EXPECT_EQ(waited, made) << t.r.out;
    EXPECT_EQ(t.events.back().word, "exit_group");
    EXPECT_EQ(t.events.back().tid, t.pid);
}

// The picture: well-formed SVG (read by python3's XML parser) with a lane for every thread,
// named as the learner knows it, and how each ended.
TEST(ThreadsPicture, LaneForEveryThreadNamedAndEnded)
{
    TempDir dir;
    Trace t = traced({"--svg", (dir / "run.svg").string(), program("suddenstop").string()});
    ASSERT_TRUE(t.r.exited);
    EXPECT_EQ(t.r.status, 1);
    const std::string script =
        "import sys, xml.etree.ElementTree as ET\n"
        "ns = '{http://www.w3.org/2000/svg}'\n"
        "root = ET.parse(sys.argv[1]).getroot()\n"
        "assert root.tag == ns + 'svg', root.tag\n"
        "for g in root.iter(ns + 'g'):\n"
        "    if g.get('class') == 'lane':\n"
        "        print(g.get('id') + '|' + '|'.join(''.join(x.itertext()) for x in g.findall(ns + 'text') if x.get('class') != 'role'))\n";
    write_file(dir / "lanes.py", script);
    const std::string command = "python3 '" + (dir / "lanes.py").string() + "' '" + (dir / "run.svg").string() + "'";
    const auto [out, status] = harness::command(command);
    ASSERT_EQ(status, 0) << "python3 cannot read the picture:\n" << out;

    std::map<int, std::vector<std::string>> lanes;  // thread id -> its label and its end
    for (const auto& line : split_lines(out)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(lane-(\d+)\|(.*) )" "\u00b7" R"( (\d+)\|(.*))"))) << line;
        EXPECT_EQ(m[1], m[3]);
        // The end: what the thread handed back, if anything, then how it ended (the last text).
        const std::string end = m[4];
        lanes[std::stoi(m[1])] = {m[2], end.substr(end.rfind('|') + 1)};
    }
    auto threads = t.threads();
    ASSERT_EQ(threads.size(), 5u) << t.r.out;
    ASSERT_TRUE(lanes.count(t.pid)) << out;
    EXPECT_EQ(lanes[t.pid][0], "main");
    EXPECT_EQ(lanes[t.pid][1], "exit 0");
    for (std::size_t k = 0; k < 5; ++k) {
        ASSERT_TRUE(lanes.count(threads[k])) << "no lane for thread " << k + 1 << "\n" << out;
        EXPECT_EQ(lanes[threads[k]][0], "thread " + std::to_string(k + 1));
    }
    EXPECT_EQ(lanes[threads[2]][1], "exit_group 1");
    EXPECT_EQ(lanes[threads[3]][1], "ended by thread 3's exit_group");
    EXPECT_EQ(lanes[threads[4]][1], "ended by thread 3's exit_group");
    // Every thread of the run has its lane, the runtime's own included, and no other.
    std::set<int> all = {t.pid};
    for (const auto& e : t.named("thread"))
        all.insert(std::stoi(e.details));
    std::set<int> drawn;
    for (const auto& [tid, lane] : lanes) {
        drawn.insert(tid);
        if (!std::count(threads.begin(), threads.end(), tid) && tid != t.pid) {
            EXPECT_EQ(lane[0], "runtime");
        }
    }
    EXPECT_EQ(drawn, all);
}

}  // namespace

namespace {

// The rules of plain timeline hold with --threads: the program's status (or 128 + the signal
// that killed it), signals passed on, 127 for no such program, 125 for lost output, the
// caller's LD_PRELOAD kept.
struct Rule {
    const char* name;
    std::vector<std::string> args;      // after timeline --threads; "@name" is a built program
    int status;
    std::string err;                    // timeline's standard error, exactly, or, if it
                                        // starts with "*", a line that comes once or more
    std::function<void(Options&)> set;  // how the run differs from a plain one
    std::function<void(const Trace&)> check;
};

void PrintTo(const Rule& r, std::ostream* os)
{
    *os << r.name;
}

class ThreadsRule : public testing::TestWithParam<Rule> {};

TEST_P(ThreadsRule, HoldsAsWithoutThreads)
{
    const Rule& rule = GetParam();
    Options o;
    o.timeout = 30;
    for (const auto& a : rule.args)
        o.args.push_back(a.starts_with("@") ? program(a.substr(1)).string() : a);
    if (rule.set)
        rule.set(o);
    std::vector<std::string> args = o.args;
    Trace t = traced(args, o);
    ASSERT_FALSE(t.r.timed_out) << t.r.out;
    ASSERT_TRUE(t.r.exited) << "signal " << t.r.signal;
    EXPECT_EQ(t.r.status, rule.status);
    if (rule.err.starts_with("*")) {
        // How often a line a second comes before the signal depends on the machine's speed.
        const std::string line = rule.err.substr(1);
        EXPECT_FALSE(t.r.err.empty());
        for (const auto& l : split_lines(t.r.err))
            EXPECT_EQ(l + "\n", line);
    } else {
        EXPECT_EQ(t.r.err, rule.err);
    }
    if (rule.check)
        rule.check(t);
}

const Rule rules[] = {
    // SIGINT to timeline reaches the program, which dies of it: its last event says so.
    {"SignalPassedOn", {"@orphanwatch"}, 128 + SIGINT,
     "*thread_join error: Invalid argument\n",
     [](Options& o) { o.stop_after = 2.5; },
     [](const Trace& t) {
         ASSERT_FALSE(t.events.empty());
         EXPECT_EQ(t.events.back().word, "killed");
         EXPECT_EQ(t.events.back().details, "SIGINT");
         EXPECT_EQ(t.events.back().tid, t.pid);
         // Every real join is refused while the detached worker lives.
         auto joins = t.named("join");
         ASSERT_FALSE(joins.empty());
         for (const auto& j : joins)
             EXPECT_NE(j.details.find(" error Invalid argument"), std::string::npos) << j.details;
     }},
    // A program that stops itself: the signal passed on, with SIGCONT after it, ends it.
    {"StoppedProgramEndsOnSignal", {"sh", "-c", "echo a; kill -STOP $$; echo b"}, 128 + SIGTERM, "",
     [](Options& o) {
         o.stop_after = 1.5;
         o.stop_signal = SIGTERM;
     },
     [](const Trace& t) {
         EXPECT_EQ(written(t, t.pid), "a\\n");
         ASSERT_FALSE(t.events.empty());
         EXPECT_EQ(t.events.back().word + " " + t.events.back().details, "killed SIGTERM");
     }},
    // A write of more than 200 bytes: its first 200, and how long it was.
    {"LongWriteShownInPart", {"sh", "-c", "printf '%0300d\\n' 0"}, 0, "", nullptr,
     [](const Trace& t) {
         auto writes = t.named("write");
         ASSERT_EQ(writes.size(), 1u) << t.r.out;
         EXPECT_EQ(writes[0].details, "1 \"" + std::string(200, '0') + "\" \u2026 (301 bytes)");
     }},
    // A background process that holds no longer the output is not waited for, as without
    // --threads: timeline ends with the program (here long before the sleep's 8 seconds).
    {"BackgroundNotWaitedFor", {"sh", "-c", "sleep 8 >/dev/null 2>&1 & echo started"}, 0, "", nullptr,
     [](const Trace& t) {
         EXPECT_LT(t.r.elapsed, 4.0) << t.r.out;
         EXPECT_EQ(written(t, t.pid), "started\\n");
     }},
    // Nothing of timeline's own start-up shows as the program's events.
    {"NoSuchProgram", {"timeline-no-such-program"}, 127,
     "timeline: timeline-no-such-program: No such file or directory\n", nullptr,
     [](const Trace& t) { EXPECT_EQ(t.r.out, ""); }},
    // The events cannot be written: said once, the program still runs to its end, 125.
    {"LostOutput", {"@firstspawn"}, 125, "timeline: write error: No space left on device\n",
     [](Options& o) { o.launcher = {"-o", "/dev/full"}; },
     [](const Trace& t) { EXPECT_GE(t.r.elapsed, 0.9) << "timeline did not wait for the program"; }},
    // The fault library stays loaded, ahead of timeline's: the creation fails, so no thread
    // event, but the sleep (reported by timeline's library) is there.
    {"CallersPreloadKept", {"@firstspawn"}, 0, "",
     [](Options& o) { o.faults = {"FAULT_PTHREAD_CREATE=1"}; },
     [](const Trace& t) {
         EXPECT_TRUE(t.named("thread").empty()) << t.r.out;
         EXPECT_NE(t.find(t.pid, "sleep", "1"), std::string::npos) << t.r.out;
         EXPECT_EQ(written(t, t.pid), "I am main, my pid = " + std::to_string(t.pid) + "\\n");
     }},
};

INSTANTIATE_TEST_SUITE_P(, ThreadsRule, testing::ValuesIn(rules), ByName());

// Every byte that reaches the program's terminal shows: as the write event of the call that
// wrote it, whatever the call and whatever descriptor led there, with its length and its
// error; bytes no traced call wrote, as an "output" event. `writes` are the details of the
// write events expected, in order ("N" for a descriptor other than 1 and 2: the number the
// program got), `output` the text of the output events.
struct Output {
    const char* name;
    std::vector<std::string> args;  // after outputcalls
    std::vector<std::string> writes;
    std::string output;
    // The kernel may lack the call: int $0x80 needs 32-bit emulation, which a kernel may be
    // built or booted without, or a guest lack, and the call then ends the program with
    // SIGSEGV. A plain run first says whether it is here; the row is skipped if not.
    bool kernel_may_lack = false;
};

void PrintTo(const Output& o, std::ostream* os)
{
    *os << o.name;
}

class ThreadsOutput : public testing::TestWithParam<Output> {};

TEST_P(ThreadsOutput, EveryByteOnTheTerminalShows)
{
    const Output& row = GetParam();
    if (row.kernel_may_lack) {
        harness::Options plain;
        plain.args = row.args;
        harness::Result r = harness::run(OUTPUTCALLS, plain);
        if (!r.exited && r.signal == SIGSEGV)
            GTEST_SKIP() << "outputcalls " << row.args[0] << " dies of SIGSEGV here untraced: this kernel lacks the call";
        ASSERT_TRUE(r.exited && r.status == 0) << "untraced: signal " << r.signal << ", status " << r.status << ": " << r.err;
    }
    std::vector<std::string> args = {OUTPUTCALLS};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Trace t = traced(args);
    ASSERT_FALSE(t.r.timed_out) << t.r.out;
    ASSERT_TRUE(t.r.exited) << "signal " << t.r.signal;
    EXPECT_EQ(t.r.status, 0) << t.r.err;
    EXPECT_EQ(t.r.err, "");
    std::vector<std::string> writes;
    for (const auto& e : t.named("write")) {
        writes.push_back(e.details);
        const int fd = std::atoi(e.details.c_str());
        if (fd > 2)
            writes.back().replace(0, std::to_string(fd).size(), "N");
    }
    EXPECT_EQ(writes, row.writes) << t.r.out;
    std::string output;
    for (const auto& e : t.named("output")) {
        EXPECT_EQ(e.tid, t.pid);
        output += e.details;
    }
    EXPECT_EQ(output, row.output) << t.r.out;
}

const Output outputs[] = {
    // More pieces than are read at once: the first 200 bytes and the total, as for write.
    {"WritevOfManyPieces", {"writev"}, {"1 \"" + [] {
                                            std::string abc;
                                            for (int i = 0; i < 66; ++i)
                                                abc += "abc";
                                            return abc + "ab";
                                        }() + "\" \u2026 (300 bytes)"}, ""},
    {"Pwritev2", {"pwritev2"}, {"1 \"by pwritev2\\n\" by pwritev2"}, ""},
    {"Sendfile", {"sendfile"}, {"1 \"by sendfile\\n\" by sendfile"}, ""},
    {"Splice", {"splice"}, {"1 \"by splice\\n\" by splice"}, ""},
    {"DupOfStdout", {"dup"}, {"N \"by a dup of 1\\n\""}, ""},
    {"DevStdoutOpened", {"devstdout"}, {"N \"by /dev/stdout\\n\""}, ""},
    {"ClosedStdout", {"closed"}, {"1 \"lost\\n\" error Bad file descriptor"}, ""},
#if defined(__x86_64__)
    // A 32-bit system call, which the filter lets by unseen.
    {"UntracedCall", {"int80"}, {}, "\"by int 0x80\\n\"", true},
#endif
};

INSTANTIATE_TEST_SUITE_P(, ThreadsOutput, testing::ValuesIn(outputs), ByName());

// Tracing needs no privilege: the same run as an ordinary user, where the test may become
// one (setpriv(1), as root).
TEST(ThreadsUnprivileged, RunsAsAnOrdinaryUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: every other test already runs without privilege";
    const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups '" +
                                program("timeline").string() + "' --threads '" + program("finishkinds").string() +
                                "' 2>&1";
    const auto [out, status] = harness::command(command);
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))
        GTEST_SKIP() << "the build cannot be run as user 65534 here: " << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find(" cancel "), std::string::npos) << out;
    EXPECT_NE(out.find(" = PTHREAD_CANCELED\n"), std::string::npos) << out;
}


// As an ordinary user, a program whose memory the tracer may not read (its file is
// execute-only, or it made itself not dumpable): said once on standard error, and its lines
// still shown, from the terminal.
struct Unreadable {
    const char* name;
    const char* way;  // outputcalls' argument
    bool execute_only;
    const char* why;
};

void PrintTo(const Unreadable& u, std::ostream* os)
{
    *os << u.name;
}

class ThreadsUnreadable : public testing::TestWithParam<Unreadable> {};

TEST_P(ThreadsUnreadable, SaidOnceAndLinesShownFromTheTerminal)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: cannot become the ordinary user 65534 here";
    const Unreadable& row = GetParam();
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::path prog = OUTPUTCALLS;
    if (row.execute_only) {
        std::filesystem::copy_file(prog, dir / "xonly");
        std::filesystem::permissions(dir / "xonly", std::filesystem::perms(0711));
        prog = dir / "xonly";
    }
    const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups '" +
                                program("timeline").string() + "' --threads '" + prog.string() + "' " + row.way +
                                " 2>'" + (dir / "err").string() + "'";
    const auto [out, status] = harness::command(command);
    const std::string err = read_file(dir / "err");
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))
        GTEST_SKIP() << "the build cannot be run as user 65534 here: " << err;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << err;
    const std::regex said("timeline: \\d+: the program's memory cannot be read: (.*); its writes show no text, what it "
                          "writes to the terminal comes as output events, and the library's events are lost\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, said)) << err;
    EXPECT_NE(m[1].str().find(row.why), std::string::npos) << err;
    std::string lines;
    for (const auto& line : split_lines(out)) {
        const auto at = line.find(" output \"");
        if (at != std::string::npos)
            lines += line.substr(at + 8) + "|";
    }
    EXPECT_EQ(lines, "\"line 1 of 3\\n\"|\"line 2 of 3\\n\"|\"line 3 of 3\\n\"|") << out;
}

const Unreadable unreadable[] = {
    {"ExecuteOnlyFile", "lines", true, "its file cannot be read by this user"},
    {"NotDumpable", "undumpable", false, "PR_SET_DUMPABLE 0"},
};

INSTANTIATE_TEST_SUITE_P(, ThreadsUnreadable, testing::ValuesIn(unreadable), ByName());

// A timeline moved away from its library: it says so and shows the system calls' events
// alone (firstspawn's sleep is the library's, its thread and writes are system calls).
TEST(ThreadsLibrary, MissingLibraryIsSaidAndSystemCallsStillShown)
{
    TempDir dir;
    std::filesystem::copy_file(program("timeline"), dir / "timeline");
    std::filesystem::permissions(dir / "timeline", std::filesystem::perms(0755));
    // firstspawn never joins its thread: under ThreadSanitizer that is no leak to report here.
    const std::string command = "TSAN_OPTIONS=report_thread_leaks=0:atexit_sleep_ms=0 '" +
                                (dir / "timeline").string() + "' --threads '" +
                                program("firstspawn").string() + "' 2>'" + (dir / "err").string() + "'";
    const auto [out, status] = harness::command(command);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    const std::string err = read_file(dir / "err");
    EXPECT_EQ(err.rfind("timeline: " + dir.path().string() + "/", 0), 0u) << err;  // looked for beside it
    EXPECT_TRUE(err.ends_with("/libtimeline-threads.so: No such file or directory: no sleep, join, detach, "
                              "cancel, return or pthread_exit events\n"))
        << err;
    EXPECT_NE(out.find(" thread "), std::string::npos) << out;
    EXPECT_NE(out.find(" write 1 \"I am main"), std::string::npos) << out;
    EXPECT_EQ(out.find(" sleep "), std::string::npos) << out;
}

}  // namespace

namespace {

// ---------------------------------------------------------------- the picture's file

// What python3's XML parser makes of a picture: "title|" and the <title> of the picture, or
// why it cannot read it. The status is 0 only for a well-formed file of SVG.
Command picture_title(const std::filesystem::path& dir, const std::filesystem::path& svg)
{
    write_file(dir / "title.py",
               "import sys, xml.etree.ElementTree as ET\n"
               "ns = '{http://www.w3.org/2000/svg}'\n"
               "root = ET.parse(sys.argv[1]).getroot()\n"
               "assert root.tag == ns + 'svg', root.tag\n"
               "sys.stdout.buffer.write(b'title|' + root.find(ns + 'title').text.encode('utf-8'))\n");
    return harness::command("python3 '" + (dir / "title.py").string() + "' '" + svg.string() + "' 2>&1");
}

// --svg FILE that the picture must not replace: refused before anything runs, with status
// 125 and one line that says why; the folder is left exactly as it was.
struct Refusal {
    const char* name;
    std::vector<std::string> args;  // after timeline; "@name" is a built program, "@dir" the folder
    std::string err;                // "@dir" the folder
};

void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << r.name;
}

class ThreadsPictureRefused : public testing::TestWithParam<Refusal> {};

TEST_P(ThreadsPictureRefused, BeforeAnythingRuns)
{
    const Refusal& row = GetParam();
    TempDir dir;
    std::filesystem::copy_file(program("firstspawn"), dir / "prog");
    std::filesystem::permissions(dir / "prog", std::filesystem::perms(0755));
    write_file(dir / "data.txt", pattern(20000, 3));
    std::filesystem::create_hard_link(dir / "data.txt", dir / "other");
    std::filesystem::create_directory(dir / "sub");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    const auto before = snapshot(dir.path());

    auto expand = [&](std::string s) {
        for (std::size_t at; (at = s.find("@dir")) != std::string::npos;)
            s.replace(at, 4, dir.path().string());
        return s.starts_with("@") ? program(s.substr(1)).string() : s;
    };
    Options o = in(dir.path(), {});
    o.timeout = 20;  // the program that is run must not be: a FIFO opened to write would wait here
    o.env = {"PATH=" + dir.path().string() + ":/usr/bin:/bin"};
    for (const auto& a : row.args)
        o.args.push_back(expand(a));
    Result r = run("timeline", o);

    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.err, expand(row.err));
    EXPECT_EQ(r.out, "") << "the program ran";
    expect_unchanged(dir.path(), before);
}

const Refusal refusals[] = {
    {"TheProgramItself", {"--svg", "prog", "./prog"},
     "timeline: --svg prog: is the program ./prog; the picture would replace it\n"},
    {"TheProgramFoundInPath", {"--svg", "@dir/prog", "prog"},
     "timeline: --svg @dir/prog: is the program prog; the picture would replace it\n"},
    {"ACopiersSource", {"--svg", "data.txt", "@mapclone", "data.txt", "copy.txt", "2"},
     "timeline: --svg data.txt: is the file of the argument data.txt; the picture would replace it\n"},
    {"AnArgumentByAnotherName", {"--threads", "--svg", "other", "cat", "./sub/../data.txt"},
     "timeline: --svg other: is the file of the argument ./sub/../data.txt; the picture would replace it\n"},
    {"ADestinationTheProgramWouldMake", {"--svg", "./copy.txt", "@mapclone", "data.txt", "copy.txt", "2"},
     "timeline: --svg ./copy.txt: is the file of the argument copy.txt; the picture would replace it\n"},
    {"ADirectory", {"--svg", "sub", "true"}, "timeline: --svg sub: a directory, not a regular file\n"},
    {"AFifo", {"--svg", "fifo", "true"}, "timeline: --svg fifo: a FIFO, not a regular file\n"},
    {"ACharacterDevice", {"--svg", "/dev/null", "true"},
     "timeline: --svg /dev/null: a character device, not a regular file\n"},
};

INSTANTIATE_TEST_SUITE_P(, ThreadsPictureRefused, testing::ValuesIn(refusals), ByName());

// While the program runs, FILE is as it was and the program holds no descriptor of the
// picture's; once the run has ended the picture replaces FILE, with FILE's permissions, and
// nothing else is left in the folder.
TEST(ThreadsPictureFile, ReplacedOnlyWhenTheRunHasEnded)
{
    TempDir dir;
    write_file(dir / "run.svg", "old\n");
    std::filesystem::permissions(dir / "run.svg", std::filesystem::perms(0640));
    // The program prints FILE, then the target of each of its descriptors.
    Trace t = traced({"--svg", "run.svg", "sh", "-c", "cat run.svg; for f in /proc/$$/fd/*; do readlink $f; done"},
                     in(dir.path(), {}));
    ASSERT_TRUE(t.r.exited) << "signal " << t.r.signal;
    EXPECT_EQ(t.r.status, 0) << t.r.err;
    EXPECT_EQ(t.r.err, "");
    std::string seen;
    for (const auto& e : t.named("write"))
        seen += e.details + "\n";
    EXPECT_NE(seen.find("1 \"old\\n\""), std::string::npos) << "FILE changed while the program ran:\n" << seen;
    EXPECT_EQ(seen.find("run.svg"), std::string::npos) << "the program holds the picture open:\n" << seen;
    const auto [title, status] = picture_title(dir.path(), dir / "run.svg");
    EXPECT_EQ(status, 0) << title;
    EXPECT_EQ(title.rfind("title|timeline --threads sh -c ", 0), 0u) << title;
    EXPECT_EQ(std::filesystem::status(dir / "run.svg").permissions(), std::filesystem::perms(0640));
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"run.svg", "title.py"}));
}

// A run that draws nothing leaves FILE as it was: a program that cannot be started, and a
// picture that cannot be written whole (a full disk), which also gives 125.
TEST(ThreadsPictureFile, ProgramNotStartedLeavesItAsItWas)
{
    TempDir dir;
    write_file(dir / "run.svg", "old\n");
    const auto before = snapshot(dir.path());
    Trace t = traced({"--svg", "run.svg", "timeline-no-such-program"}, in(dir.path(), {}));
    ASSERT_TRUE(t.r.exited) << "signal " << t.r.signal;
    EXPECT_EQ(t.r.status, 127);
    EXPECT_EQ(t.r.err, "timeline: timeline-no-such-program: No such file or directory\n");
    expect_unchanged(dir.path(), before);
}

TEST(ThreadsPictureFile, PictureThatDoesNotFitLeavesItAsItWas)
{
    SmallDisk disk(8192);  // two pages of tmpfs: FILE takes one, and the picture needs more
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    write_file(disk / "run.svg", "old\n");
    Trace t = traced({"--svg", (disk / "run.svg").string(), "sh", "-c", "seq 30"});
    ASSERT_TRUE(t.r.exited) << "signal " << t.r.signal;
    EXPECT_EQ(t.r.status, 125);
    EXPECT_EQ(t.r.err, "timeline: " + (disk / "run.svg").string() + ": No space left on device\n");
    EXPECT_EQ(t.named("write").size(), 30u) << "the run itself went on as ever";
    EXPECT_EQ(read_file(disk / "run.svg"), "old\n");
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(disk / ""))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1u) << "the new file is left behind";
}

// The title and heading quote the command line: bytes that are not UTF-8 (a Latin-1 file
// name) and control characters are C-escaped as in the events, so the picture stays XML.
TEST(ThreadsPictureFile, CommandLineOfAnyBytesKeepsItWellFormed)
{
    TempDir dir;
    Trace t = traced({"--svg", "run.svg", "sh", "-c", "true", "caf\xe9.txt", "a\x01" "b\x1b[0m", "<&>\"'"},
                     in(dir.path(), {}));
    ASSERT_TRUE(t.r.exited) << "signal " << t.r.signal;
    EXPECT_EQ(t.r.status, 0) << t.r.err;
    const auto [title, status] = picture_title(dir.path(), dir / "run.svg");
    EXPECT_EQ(status, 0) << "python3 cannot read the picture:\n" << title;
    EXPECT_EQ(title, "title|timeline --threads sh -c true caf\\351.txt a\\001b\\033[0m <&>\\\"'");
}

// ---------------------------------------------------------------- another tracer

// A process has one tracer at most: under strace -f, or under another timeline --threads,
// the program is traced from its fork on, and timeline says who holds it.
TEST(ThreadsTracedAlready, NestedTimelineSaysWhoHoldsTheProgram)
{
    Options o;
    o.args = {"--threads", program("timeline").string(), "--threads", "true"};
    Result r = run("timeline", o);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 125);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(timeline: ptrace: another tracer holds the program: )"
                                                   R"(process [1-9]\d* \(timeline\)\n)")))
        << r.err;
}

TEST(ThreadsTracedAlready, UnderStraceFSaysWhoHoldsTheProgram)
{
    if (harness::command("command -v strace").status != 0)
        GTEST_SKIP() << "no strace";
    // LeakSanitizer cannot run under a tracer: a sanitized timeline goes without it here.
    const auto [out, status] = harness::command("ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null '" +
                                                program("timeline").string() + "' --threads true 2>&1");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 125) << out;
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(timeline: ptrace: another tracer holds the program: )"
                                                 R"(process [1-9]\d* \(strace\)\n)")))
        << out;
}
// What a program leaves running after it ends, its output elsewhere, is not waited for, and
// still runs as it would without timeline: its writes succeed and it ends with its own status
// (without a tracer the filter would fail its writes, and its _exit would end in SIGSEGV).
// The caller reads timeline's output to its end: nothing left behind holds it.
struct LeftBehind {
    const char* name;
    const char* background;  // the script up to what it leaves behind: "sh left.sh >/dev/null ..."
};

void PrintTo(const LeftBehind& l, std::ostream* os)
{
    *os << l.name;
}

class ThreadsLeftBehind : public testing::TestWithParam<LeftBehind> {};

TEST_P(ThreadsLeftBehind, ServedAfterTimelineHasEnded)
{
    TempDir dir;
    write_file(dir / "left.sh", "(sh -c 'sleep 4; echo served; exit 5'; echo \"status $?\") >left 2>&1\n");
    const std::string line = "cd '" + dir.path().string() + "' && '" + program("timeline").string() + "' --threads " +
                             GetParam().background + " sh left.sh >/dev/null 2>&1 & echo started' 2>&1";
    const auto began = std::chrono::steady_clock::now();
    const auto [out, status] = harness::command(line);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find(" write 1 \"started\\n\""), std::string::npos) << out;
    EXPECT_LT(took, 3.0) << "timeline (or something holding its output) waited for the background:\n" << out;
    std::string left;
    for (int i = 0; i < 100 && left.find("status") == std::string::npos; ++i) {
        usleep(100000);
        if (std::filesystem::exists(dir / "left"))
            left = read_file(dir / "left");
    }
    EXPECT_EQ(left, "served\nstatus 5\n");
}

const LeftBehind left_behind[] = {
    {"InTheJob", "sh -c '"},
    {"DaemonInItsOwnSession", "sh -c 'setsid"},
};

INSTANTIATE_TEST_SUITE_P(, ThreadsLeftBehind, testing::ValuesIn(left_behind), ByName());

}  // namespace

// Programs that are hard on the tracer: tests/hostile.cpp.
namespace {

// The lanes of a picture, read by python3's XML parser: each lane's id ("lane-TID", or
// "lane-TID-2" for a second lane under an id used again), its label and how it ended (the
// start routine under a label, class "role", left out); and the note of the lanes left out,
// if any, under the id "left-out".
std::map<std::string, std::vector<std::string>> picture_lanes(const std::filesystem::path& svg, TempDir& dir)
{
    const std::string script =
        "import sys, xml.etree.ElementTree as ET\n"
        "ns = '{http://www.w3.org/2000/svg}'\n"
        "root = ET.parse(sys.argv[1]).getroot()\n"
        "for g in root.iter(ns + 'g'):\n"
        "    if g.get('class') == 'lane':\n"
        "        print(g.get('id') + '|' + '|'.join(''.join(x.itertext()) for x in g.findall(ns + 'text') if x.get('class') != 'role'))\n"
        "for t in root.iter(ns + 'text'):\n"
        "    if t.get('class') == 'left-out':\n"
        "        print('left-out|' + ''.join(t.itertext()))\n";
    write_file(dir / "lanes.py", script);
    const auto [out, status] =
        harness::command("python3 '" + (dir / "lanes.py").string() + "' '" + svg.string() + "' 2>&1");
    EXPECT_EQ(status, 0) << "python3 cannot read the picture:\n" << out;
    std::map<std::string, std::vector<std::string>> lanes;
    for (const auto& line : split_lines(out)) {
        std::vector<std::string> fields;
        for (std::size_t from = 0, bar; from <= line.size(); from = bar + 1) {
            bar = std::min(line.find('|', from), line.size());
            fields.push_back(line.substr(from, bar - from));
        }
        lanes[fields[0]] = std::vector<std::string>(fields.begin() + 1, fields.end());
    }
    return lanes;
}

// A thread or process made while the process ends: whatever the order in which the kernel
// reports the maker's death and the new one's first stop, every stop is resumed, and
// timeline ends with the program's status, run after run.
struct Race {
    const char* name;
    std::string mode;  // of hostile
    int status;
};

void PrintTo(const Race& r, std::ostream* os)
{
    *os << r.name;
}

class ThreadsRace : public testing::TestWithParam<Race> {};

TEST_P(ThreadsRace, ProgramsStatusEveryTime)
{
    const Race& race = GetParam();
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        Options o;
        o.args = {"--threads", HOSTILE, race.mode};
        o.timeout = 20;
        const Result r = run("timeline", o);
        ASSERT_FALSE(r.timed_out) << "timeline hung:\n" << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
        ASSERT_TRUE(r.exited) << "signal " << r.signal;
        ASSERT_EQ(r.status, race.status) << r.err;
    }
}

const Race races[] = {
    // Three threads write, two make and detach threads, main calls exit(7).
    {"ThreadsMadeWhileMainExits", "churn", 7},
    // Four threads fork while main calls exit(0).
    {"ProcessesForkedWhileMainExits", "forks", 0},
};

INSTANTIATE_TEST_SUITE_P(, ThreadsRace, testing::ValuesIn(races), ByName());

// Once the program has been reaped, SIGTERM or SIGINT ends timeline's wait for what it left
// behind (here a sleep that ignores the signal and keeps the terminal): timeline ends at
// once with the program's status.
struct Late {
    const char* name;
    int signal;
};

void PrintTo(const Late& l, std::ostream* os)
{
    *os << l.name;
}

class ThreadsSignalAfterEnd : public testing::TestWithParam<Late> {};

TEST_P(ThreadsSignalAfterEnd, EndsWithProgramsStatus)
{
    const Late& late = GetParam();
    const std::string name = late.signal == SIGINT ? "INT" : "TERM";
    Options o;
    o.args = {"--threads", "sh", "-c", "trap '' " + name + "; sleep 12 & exit 3"};
    o.stop_after = 1.5;
    o.stop_signal = late.signal;
    o.timeout = 30;
    const Result r = run("timeline", o);
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_LT(r.elapsed, 6.0) << "timeline waited for the sleep";
    EXPECT_NE(r.out.find(" exit_group 3\n"), std::string::npos) << r.out;
}

const Late lates[] = {{"Term", SIGTERM}, {"Int", SIGINT}};

INSTANTIATE_TEST_SUITE_P(, ThreadsSignalAfterEnd, testing::ValuesIn(lates), ByName());

// A process id used again: in a pid namespace of its own, main (id 2) ends, and a grandchild
// is given its id on purpose (ns_last_pid). timeline's status is main's, taken when it was
// reaped, and each process keeps its own events: both deaths by SIGTERM are shown.
struct Reuse {
    const char* name;
    std::string main_end, grandchild_end;  // hostile reuse's arguments
    int status;
    int killed;                            // "killed" events under the program's id
};

void PrintTo(const Reuse& r, std::ostream* os)
{
    *os << r.name;
}

class ThreadsReusedId : public testing::TestWithParam<Reuse> {};

TEST_P(ThreadsReusedId, StatusAndEventsStayWithTheirProcess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a pid namespace of its own needs root";
    if (harness::command("unshare -p -f --mount-proc true 2>&1").status != 0)
        GTEST_SKIP() << "unshare -p cannot make a pid namespace here";
    const Reuse& reuse = GetParam();
    TempDir dir;
    const std::string line = "timeout -k 2 30 unshare -p -f --mount-proc '" + program("timeline").string() +
                             "' --threads --svg '" + (dir / "run.svg").string() + "' '" + HOSTILE + "' reuse " +
                             reuse.main_end + " " + reuse.grandchild_end;
    const auto [out, status] = harness::command(line);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    ASSERT_NE(WEXITSTATUS(status), 99) << "the id could not be placed:\n" << out;
    EXPECT_EQ(WEXITSTATUS(status), reuse.status) << out;
    // The program's id in the namespace: the first after timeline's own processes.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(^\+\d+\.\d+ (\d+) start )"))) << out;
    const std::string id = m[1];
    EXPECT_NE(out.find(" " + id + " write 1 \"grandchild has main's id\\n\"\n"), std::string::npos) << out;
    int killed = 0;
    for (const auto& l : split_lines(out))
        killed += l.find(" " + id + " killed SIGTERM") != std::string::npos;
    EXPECT_EQ(killed, reuse.killed) << out;
    // Two lanes under the program's id: main's, and the grandchild's, each with its own end.
    auto lanes = picture_lanes(dir / "run.svg", dir);
    ASSERT_TRUE(lanes.count("lane-" + id) && lanes.count("lane-" + id + "-2")) << out;
    EXPECT_EQ(lanes["lane-" + id][0], "main \u00b7 " + id);
    EXPECT_EQ(lanes["lane-" + id + "-2"][0], "child 2 \u00b7 " + id);
}

const Reuse reuses[] = {
    {"ExitStatus", "3", "42", 3, 0},
    {"KilledTwice", "-15", "-15", 128 + SIGTERM, 2},
};

INSTANTIATE_TEST_SUITE_P(, ThreadsReusedId, testing::ValuesIn(reuses), ByName());

// The tracer's memory is what is alive plus the events kept for the picture: 500 threads
// made and joined before 1000 forks add nothing per fork (it grew by threads x forks).
TEST(ThreadsMemory, ForksAfterManyThreadsStayBounded)
{
    TempDir dir;
    auto peak_kb = [&](const std::string& threads, const std::string& forks) {
        // A small quarantine: AddressSanitizer would otherwise keep what is freed.
        const std::string line = "ASAN_OPTIONS=quarantine_size_mb=1:detect_leaks=0 TSAN_OPTIONS=report_thread_leaks=0 "
                                 "timeout -k 2 120 /usr/bin/time -f %M -o '" + (dir / "rss").string() + "' '" +
                                 program("timeline").string() + "' --threads '" + HOSTILE + "' many " + threads +
                                 " " + forks + " >/dev/null";
        const auto [out, status] = harness::command(line);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        return std::stol(read_file(dir / "rss"));
    };
    const long threads_only = peak_kb("500", "0");
    const long threads_and_forks = peak_kb("500", "1000");
    EXPECT_LT(threads_and_forks - threads_only, 8 * 1024) << threads_only << " KB, then " << threads_and_forks << " KB";
}

// 300 threads: the picture draws the first 200 lanes and says how many it left out.
TEST(ThreadsPicture, LanesCappedAndTheRestCounted)
{
    TempDir dir;
    Trace t = traced({"--svg", (dir / "run.svg").string(), HOSTILE, "many", "300", "0"});
    ASSERT_TRUE(t.r.exited);
    EXPECT_EQ(t.r.status, 0) << t.r.err;
    const std::size_t made = t.named("thread").size();
    EXPECT_GE(made, 300u);
    auto lanes = picture_lanes(dir / "run.svg", dir);
    ASSERT_TRUE(lanes.count("left-out")) << "no word of the lanes left out";
    EXPECT_EQ(lanes.size(), 201u);
    EXPECT_EQ(lanes["left-out"][0].rfind(std::to_string(made + 1 - 200) + " more threads and processes not drawn", 0),
              0u)
        << lanes["left-out"][0];
}

// An execve from a thread other than main: main and the other thread end by it, the thread
// that ran it goes on as the new program under the process's id, and the new program's
// exit_group is drawn.
TEST(ThreadsExec, FromAThreadTakesOverTheProcess)
{
    TempDir dir;
    Trace t = traced({"--svg", (dir / "run.svg").string(), HOSTILE, "exec"});
    ASSERT_TRUE(t.r.exited);
    EXPECT_EQ(t.r.status, 4) << t.r.err;
    auto threads = t.threads();
    ASSERT_EQ(threads.size(), 2u) << t.r.out;
    EXPECT_NE(t.find(t.pid, "start", "hostile hello"), std::string::npos) << t.r.out;
    EXPECT_EQ(written(t, t.pid), "new program\\n");
    EXPECT_EQ(t.events.back().word + " " + t.events.back().details, "exit_group 4");
    auto lanes = picture_lanes(dir / "run.svg", dir);
    const std::string main_lane = "lane-" + std::to_string(t.pid);
    const std::string execer = std::to_string(threads[0]);
    ASSERT_TRUE(lanes.count(main_lane) && lanes.count(main_lane + "-2")) << t.r.out;
    EXPECT_EQ(lanes[main_lane][1], "ended by thread 1's execve");  // names, not ids, in labels
    EXPECT_EQ(lanes["lane-" + execer][1], "execve, goes on as " + std::to_string(t.pid));
    EXPECT_EQ(lanes["lane-" + std::to_string(threads[1])][1], "ended by an execve");
    EXPECT_EQ(lanes[main_lane + "-2"][0], "thread 1 after execve \u00b7 " + std::to_string(t.pid));
    EXPECT_EQ(lanes[main_lane + "-2"][1], "exit_group 4");
}

// A child made with clone(CLONE_UNTRACED) is not followed, and keeps the filter with nobody
// to serve it: an event says so, and the child dies as it would under any tracer.
TEST(ThreadsUntraced, ChildIsShownAndNotFollowed)
{
    Trace t = traced({HOSTILE, "untraced"});
    ASSERT_TRUE(t.r.exited);
    auto made = t.named("process");
    ASSERT_EQ(made.size(), 1u) << t.r.out;
    EXPECT_TRUE(std::regex_match(made[0].details, std::regex(R"(\d+ untraced \(CLONE_UNTRACED\): not followed; .*)")))
        << made[0].details;
    const std::string child = std::to_string(std::stoi(made[0].details));
    EXPECT_NE(t.find(t.pid, "wait", child + " = killed SIGSEGV"), std::string::npos) << t.r.out;
    EXPECT_EQ(t.r.status, 128 + SIGSEGV);
}

// A program's own seccomp filter that returns SECCOMP_RET_TRACE: its call fails with ENOSYS
// as it does without timeline, and makes no event of timeline's (it used to show as an exit).
TEST(ThreadsSeccomp, ProgramsOwnTraceResultStands)
{
    Trace t = traced({HOSTILE, "seccomp"});
    ASSERT_TRUE(t.r.exited);
    EXPECT_EQ(t.r.status, 0) << t.r.out;
    EXPECT_EQ(written(t, t.pid), "getppid = -1 ENOSYS\\n");
    EXPECT_TRUE(t.named("exit").empty()) << t.r.out;
    EXPECT_EQ(t.named("exit_group").size(), 1u) << t.r.out;
}

}  // namespace
