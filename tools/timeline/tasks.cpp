// The task table, the lanes and the held-back events of the tracer (tasks.h).
#include "tasks.h"

#include <iterator>

namespace timeline {

// Holds the tracer's tables of threads and processes, the lanes of the picture, and the queue that
// keeps events in order. The three classes share no state; a caller ties them together by the lane
// indices and queue places they hand out. Those are plain positions, so lanes are hidden rather
// than erased, and the queue is emptied only when no event in it awaits a name.
Task* TaskTable::find(pid_t tid)
{
    auto it = tasks_.find(tid);
    return it != tasks_.end() ? &it->second : nullptr;
}

Process* TaskTable::find_process(pid_t pid)
{
    auto it = processes_.find(pid);
    return it != processes_.end() ? &it->second : nullptr;
}

Task& TaskTable::add(pid_t tid, pid_t pid, std::size_t lane)
{
    // Assigning a fresh Task wipes what an earlier thread with the same id may have left.
    Task& t = tasks_[tid] = Task{};
    t.tid = tid;
    t.pid = pid;
    t.lane = lane;
    return t;
}

Process& TaskTable::add_process(pid_t pid, std::string name)
{
    end_statuses_.erase(pid);  // its id may have been another's
    Process& p = processes_[pid] = Process{};
    p.pid = pid;
    p.name = std::move(name);
    return p;
}

void TaskTable::process_ended(pid_t pid, int status)
{
    end_statuses_[pid] = status;
    processes_.erase(pid);
    for (auto it = tasks_.begin(); it != tasks_.end();)  // none is left but by a lost report
        it = it->second.pid == pid ? tasks_.erase(it) : std::next(it);
}

int TaskTable::end_status(pid_t pid) const
{
    auto it = end_statuses_.find(pid);
    return it != end_statuses_.end() ? it->second : -1;
}

std::vector<Task*> TaskTable::others_in(pid_t pid, pid_t except)
{
    std::vector<Task*> out;
    for (auto& [tid, task] : tasks_)
        if (task.pid == pid && tid != except)
            out.push_back(&task);
    return out;
}

pid_t TaskTable::id_of(const Process& p, std::uint64_t handle)
{
    auto it = p.handles.find(handle);
    return it != p.handles.end() ? it->second : 0;
}

std::size_t Lanes::add(pid_t tid, pid_t pid, std::string name, double born)
{
    // Hidden lanes free their room: with 200 lanes kept and one hidden, 199 count and another
    // still fits.
    if (lanes_.size() - hidden_.size() >= picture_lanes) {  // the lanes shown
        ++left_out_;
        // Threads without a lane all write to this one spare, so it is blanked for each newcomer.
        spare_ = Lane{};
        return none;
    }
    Lane l;
    l.tid = tid;
    l.pid = pid;
    l.name = std::move(name);
    l.born = born;
    lanes_.push_back(std::move(l));
    return lanes_.size() - 1;
}

void Lanes::hide(std::size_t lane)
{
    // `none` must stay out of the set, whose size is subtracted from the number of lanes kept.
    if (lane != none)
        hidden_.insert(lane);
}

void Lanes::retell(std::size_t lane, double t, End how, int number)
{
    // Sets the moment only if the lane has no end yet; the words are then replaced in either case.
    end(lane, t, how, number);
    Lane& l = (*this)[lane];
    l.end = how;
    l.number = number;
}

void Lanes::end(std::size_t lane, double t, End how, int number)
{
    Lane& l = (*this)[lane];
    if (l.ended < 0) {
        l.ended = t;
        l.end = how;
        l.number = number;
    }
}

std::string Lanes::thread_name(Process& p)
{
    // Each call uses up a number, so call it once per thread.
    std::string n = "thread " + std::to_string(++p.threads);
    return p.name == "main" ? n : p.name + " " + n;
}

std::string Lanes::runtime_name(const Process& p)
{
    return p.name == "main" ? "runtime" : p.name + " runtime";
}

const std::vector<Lane>& Lanes::shown()
{
    // Rebuilt on every call, so the reference returned earlier then shows the new contents.
    shown_.clear();
    for (std::size_t i = 0; i < lanes_.size(); ++i)
        if (!hidden_.count(i))
            shown_.push_back(lanes_[i]);
    return shown_;
}

void HeldEvents::emit(Event e)
{
    // Even events of unrelated threads queue up here, or they would overtake the one awaiting its
    // name.
    if (unnamed_ > 0)
        held_.push_back(std::move(e));
    else
        sink_(e);
}

std::size_t HeldEvents::hold_unnamed(Event e)
{
    ++unnamed_;
    held_.push_back(std::move(e));
    return held_.size() - 1;  // the queue only shrinks once none is unnamed
}

void HeldEvents::named(std::size_t place, Origin origin)
{
    // `place` holds good only while some event is unnamed; after a release the queue starts again
    // from 0.
    held_[place].origin = origin;
    --unnamed_;
    release();
}

void HeldEvents::flush()
{
    unnamed_ = 0;
    release();
}

void HeldEvents::release()
{
    if (unnamed_ > 0)
        return;
    while (!held_.empty()) {
        sink_(held_.front());
        held_.pop_front();
    }
}

}  // namespace timeline
