// What the tracer of timeline --threads knows of the program between stops: each thread (a
// task) with its lifecycle and the call it is inside, each process, the lanes of the picture,
// and the events held back until pthread_create has said whose a new thread is. Lookups
// never insert: a thread or process is added where it is born, and only there.
#pragma once

#include "decode.h"
#include "events.h"
#include "names.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <climits>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace timeline {

// Where a thread is in its life, as the tracer has seen it.
enum class Life {
    starting,  // born, its first stop still to come: it is let go at that stop
    running,   // past its first stop
    exiting,   // its exit or exit_group was seen
    dying,     // at PTRACE_EVENT_EXIT, or past it, without its own exit or exit_group
};

// A thread made during a pthread_create of the program: the program's own only if it is the
// one pthread_create returned.
struct Made {
    pid_t tid;
    std::uint64_t tls;   // clone's tls: glibc's pthread_t of the new thread
    std::size_t event;   // its "thread" event, held back until this is known (HeldEvents)
    std::size_t lane;
};

// A wait4 or waitid under way: followed to its return.
struct Waiting {
    Call call;
    double began = 0;
};

// An output call shown as an event when it returns: what it was asked.
struct PendingWrite {
    Output output;
    double began = 0;
    bool terminal = false;  // it writes to the program's terminal
    bool holds = false;     // it may: what comes through meanwhile waits for its event
};

struct Task {
    pid_t tid = 0;
    pid_t pid = 0;                     // its process
    std::size_t lane = 0;
    Life life = Life::starting;
    // The call it is inside, where that matters:
    std::optional<Clone> clone;        // clone or clone3 at the filter, its event to come
    std::optional<std::vector<Made>> creating;  // inside the program's pthread_create
    std::optional<Waiting> waiting;    // inside wait4 or waitid
    std::optional<PendingWrite> writing;  // inside an output call shown when it returns
    std::optional<std::uint64_t> untraced;  // in a clone with CLONE_UNTRACED (its flags), its return to come
};

struct Process {
    pid_t pid = 0;
    std::string name;                  // "main" or "child N"
    int threads = 0;                   // threads named so far
    bool started = false;              // running the program (before: timeline's own code)
    bool library = false;              // the preloaded library reports from it
    pid_t exit_group_by = 0;
    bool killed = false;
    std::map<std::uint64_t, pid_t> handles;  // pthread_t -> thread id
    sync::WaitGraph graph;             // who holds and waits for which lock (a fork copies it)
    names::ObjectNames names;          // its program's objects, loaded at exec (a fork copies them)
};

class TaskTable {
public:
    Task* find(pid_t tid);
    Process* find_process(pid_t pid);
    Process& process_of(const Task& task) { return processes_.at(task.pid); }  // always there

    Task& add(pid_t tid, pid_t pid, std::size_t lane);
    // A new process, or one whose id an earlier process had.
    Process& add_process(pid_t pid, std::string name);
    void remove(pid_t tid) { tasks_.erase(tid); }
    // The process has ended: of it only its status is kept, for its parent's wait.
    void process_ended(pid_t pid, int status);
    // The status of an ended process its parent has not waited for yet (-1: none known), and
    // the parent's wait that took it.
    int end_status(pid_t pid) const;
    void waited_for(pid_t pid) { end_statuses_.erase(pid); }

    // Every thread followed.
    std::map<pid_t, Task>& tasks() { return tasks_; }

    // The threads of process `pid` other than `except`.
    std::vector<Task*> others_in(pid_t pid, pid_t except);

    // The thread id a pthread_t of the process names, 0 if none known.
    static pid_t id_of(const Process& p, std::uint64_t handle);

private:
    std::map<pid_t, Task> tasks_;
    std::map<pid_t, Process> processes_;  // those that have not ended
    std::map<pid_t, int> end_statuses_;   // of processes ended and not yet waited for by the program
};

// The picture draws at most this many lanes, the first threads and processes born; those
// born later are followed all the same, and the picture says how many it left out.
constexpr std::size_t picture_lanes = 200;

// The picture's lanes, one per thread, with the names a learner knows the threads by.
class Lanes {
public:
    // The lane of a thread born past picture_lanes: it stands in for one that is not kept.
    static constexpr std::size_t none = SIZE_MAX;

    std::size_t add(pid_t tid, pid_t pid, std::string name, double born);
    void hide(std::size_t lane);  // a thread of timeline's own code
    Lane& operator[](std::size_t lane) { return lane == none ? spare_ : lanes_[lane]; }
    // The first end a lane is given is how it ended; retell changes the words, not the moment.
    void end(std::size_t lane, double t, End how, int number = 0);
    void retell(std::size_t lane, double t, End how, int number);
    // Threads and processes born without a lane.
    std::size_t left_out() const { return left_out_; }
    // "thread N" of the program or "runtime", in the process's naming: "child 1 thread 2".
    static std::string thread_name(Process& p);
    static std::string runtime_name(const Process& p);
    // Those not hidden, in the order they were born.
    const std::vector<Lane>& shown();

private:
    std::vector<Lane> lanes_;
    std::set<std::size_t> hidden_;
    std::vector<Lane> shown_;
    Lane spare_;
    std::size_t left_out_ = 0;
};

// Events on their way to the sink, held back while a thread made by pthread_create is not
// named yet: whose it is (the program's or the runtime's) is known only when pthread_create
// returns, and the events after its "thread" event wait so that the lines stay in order.
class HeldEvents {
public:
    using Sink = std::function<void(const Event&)>;
    explicit HeldEvents(Sink sink) : sink_(std::move(sink)) {}

    // Passes the event on, or holds it while a thread is unnamed.
    void emit(Event e);
    // Holds a new thread's event until named(): its place in the queue.
    std::size_t hold_unnamed(Event e);
    // The thread of the event at `place` is the program's or the runtime's; once every one
    // held is named, the queue goes on to the sink.
    void named(std::size_t place, Origin origin);
    // Passes on everything held, named or not (the trace has ended).
    void flush();

private:
    void release();

    Sink sink_;
    std::deque<Event> held_;
    int unnamed_ = 0;
};

}  // namespace timeline
