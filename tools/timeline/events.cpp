// The words of timeline --threads: each kind of event as its line, and each way a lane ends.
// Everything the event lines say is said here, from the facts the tracer put in the event.
#include "events.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>

namespace timeline {

namespace {

// A value a thread hands over (void *): a small number as the programs print it, an address
// in hexadecimal.
std::string value_text(std::int64_t v, bool cancelled)
{
    // Tested before the number: PTHREAD_CANCELED is the pointer value -1 in glibc, so a cancelled
    // thread would otherwise read like one that handed over -1.
    if (cancelled)
        return "PTHREAD_CANCELED";
    // The limits themselves are excluded: 65535 prints as "65535", 65536 as "0x10000". A negative
    // value outside the range shows as its 64-bit two's complement.
    if (v > -65536 && v < 65536)
        return std::to_string(v);
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(v));
    return hex;
}

// Nanoseconds as seconds, without trailing zeros: "1", "0.25", "0.000001".
std::string seconds_text(std::int64_t ns)
{
    char text[32];
    // The six decimals guarantee a point in the text, so the stripping below cannot reach the
    // zeros of the whole part: 10 s goes "10.000000", "10.", "10". Anything under half a
    // microsecond ends as "0".
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(ns) / 1e9);
    std::string s = text;
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.')
        s.pop_back();
    return s;
}

// The thread a call named: its id where the tracer knows it, else the pthread_t itself.
std::string target_text(const Event& e)
{
    // An id of 0 stands for a thread that is not known.
    if (e.other)
        return std::to_string(e.other);
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(e.handle));
    return hex;
}

// Starts with a space, because callers append it straight to what they already have.
std::string error_text(int error)
{
    return std::string(" error ") + std::strerror(error);
}

std::string child_text(const ChildEnd& c)
{
    // Code 0 is none of the CLD_ values and marks value as a raw wait status, which outcome takes
    // apart: 256 reads "exit 1". With a CLD_ code, value is already the exit code or the signal
    // number, so CLD_EXITED with 1 reads the same.
    switch (c.code) {
    case 0: return outcome(c.value);
    case CLD_EXITED: return "exit " + std::to_string(c.value);
    case CLD_KILLED: return "killed " + signal_name(c.value);
    case CLD_DUMPED: return "killed " + signal_name(c.value) + " (core dumped)";
    case CLD_STOPPED:
    case CLD_TRAPPED: return "stopped " + signal_name(c.value);
    case CLD_CONTINUED: return "continued";
    default: return "code " + std::to_string(c.code);
    }
}

// Written bytes as the line shows them: the first ones quoted, and the count if there were more.
std::string quoted(const std::string& bytes, std::uint64_t total)
{
    std::string s = "\"" + c_escape(bytes) + "\"";
    // The sizes compared are those of the raw bytes, before escaping lengthens them. With 200
    // bytes kept of 500, the quoted text is followed by the ellipsis and "(500 bytes)"; with all 5
    // of 5 kept, nothing follows.
    if (total > bytes.size())
        s += " \u2026 (" + std::to_string(total) + " bytes)";
    return s;
}

const char* call_name(OutputCall c)
{
    switch (c) {
    case OutputCall::write: return "write";
    case OutputCall::writev: return "writev";
    case OutputCall::pwrite64: return "pwrite64";
    case OutputCall::pwritev: return "pwritev";
    case OutputCall::pwritev2: return "pwritev2";
    case OutputCall::sendfile: return "sendfile";
    case OutputCall::splice: return "splice";
    case OutputCall::copy_file_range: return "copy_file_range";
    }
    // The switch has no default, so a compiler can warn of an enumerator left out; this line
    // serves a value outside the enum.
    return "?";
}

// A write's details: the descriptor, its bytes or their count, the call if it is not write
// or writev, and its error or how many it wrote if that is fewer.
std::string write_text(const Event& e)
{
    // The text is preferred to a bare count, and where neither is known the descriptor stands
    // alone. A sendfile of 4096 bytes to descriptor 1 with only its length known reads "1 (4096
    // bytes) by sendfile".
    std::string s = std::to_string(e.fd);
    if (e.text_known)
        s += " " + quoted(e.bytes, e.total);
    else if (e.length_known)
        s += " (" + std::to_string(e.total) + " bytes)";
    if (e.call != OutputCall::write && e.call != OutputCall::writev)
        s += std::string(" by ") + call_name(e.call);
    // An error rules out a count of bytes written. A negative written means there is no count to
    // tell; 0 is a real count and is shown.
    if (e.error)
        s += error_text(e.error);
    else if (e.written >= 0)
        s += " (" + std::to_string(e.written) + " written)";
    return s;
}

// What the program's process made, thread or process, and who for.
std::string made_text(const Event& e)
{
    const std::string id = std::to_string(e.other);
    // Tested first because it holds for threads and processes alike, and it replaces the note on
    // origin.
    if (e.untraced)
        return id + " untraced (CLONE_UNTRACED): not followed; its calls that timeline stops fail with ENOSYS";
    // Origin is told only of threads, so a process returns before the switch looks at it.
    if (e.kind == Kind::process)
        return id;
    switch (e.origin) {
    case Origin::program: return id;
    case Origin::detached: return id + " detached";
    case Origin::runtime: return id + " runtime";
    }
    return id;
}

// A span of time as the programs print theirs: "0.25 s".
std::string after_text(double seconds)
{
    char text[32];
    // A negative span is shown as "0.00 s" rather than with a minus sign.
    std::snprintf(text, sizeof text, "%.2f s", seconds < 0 ? 0.0 : seconds);
    return text;
}

// Who holds a lock: a thread, readers, or nobody known.
std::string holder_text(const Event& e)
{
    // A known holder wins over the count of readers. The result begins with a space or is empty,
    // so callers append it without a test of their own.
    if (e.other)
        return " held by " + std::to_string(e.other);
    if (e.rwlock && e.count > 0)
        return " held by " + std::to_string(e.count) + (e.count == 1 ? " reader" : " readers");
    return "";
}

// The object a synchronisation event names, and for a read-write lock how it is taken.
std::string object_text(const Event& e)
{
    std::string s = e.object;
    if (e.rwlock)
        s += e.reading ? " read" : " write";
    return s;
}

// The details of a synchronisation event.
std::string sync_text(const Event& e)
{
    const std::string o = object_text(e);
    // Computed for each kind but used only by those that end a wait; began means something only
    // there.
    const std::string after = " after " + after_text(e.t - e.began);
    std::string s;
    switch (e.kind) {
    case Kind::lock:
        s = o;
        // The count of readers is told only when the lock was taken for reading, as in "L read (2
        // inside)".
        if (e.rwlock && e.reading)
            s += " (" + std::to_string(e.count) + " inside)";
        break;
    case Kind::lock_wait: s = o + holder_text(e); break;
    case Kind::locked:
        // Here other is the thread the lock came from, not its present holder: "m after 0.25 s
        // from 101". With 0 the "from" part is dropped.
        s = o + after + (e.other ? " from " + std::to_string(e.other) : "");
        if (e.rwlock && e.reading)
            s += " (" + std::to_string(e.count) + " inside)";
        break;
    case Kind::lock_timeout: s = o + after + holder_text(e); break;
    case Kind::trylock_busy: s = o + holder_text(e); break;
    case Kind::lock_error: s = o + error_text(e.error); break;
    case Kind::unlock:
        // Takes the bare object name, not o, so an unlock does not say read or write. The count is
        // of those still inside, left out at 0.
        s = e.object;
        if (e.rwlock && e.count > 0)
            s += " (" + std::to_string(e.count) + " inside)";
        if (e.error)
            s += error_text(e.error);
        break;
    case Kind::cond_wait: s = o + " releasing " + e.mutex + " (" + std::to_string(e.count) + " waiting)"; break;
    case Kind::woken:
    case Kind::cond_timeout:
        s = o + after + ", " + e.mutex + " held";
        // A timeout's own word already tells why the wait ended, so an error is added only to
        // woken.
        if (e.error && e.kind == Kind::woken)
            s += error_text(e.error);
        break;
    case Kind::signal:
    case Kind::broadcast:
        // A signal with nobody waiting is called lost only if the object is tracked; otherwise a
        // count of 0 proves nothing. Thus "c (0 waiting: lost)" against "c (0 waiting)
        // (untracked)".
        s = o + " (" + std::to_string(e.count) + " waiting" + (e.count == 0 && !e.untracked ? ": lost)" : ")");
        break;
    case Kind::barrier_init: s = o + " count " + std::to_string(e.parties); break;
    case Kind::barrier: s = o + " " + std::to_string(e.count) + " of " + std::to_string(e.parties); break;
    case Kind::barrier_leave:
        s = o + after + (e.serial ? " (serial)" : "") + (e.error ? error_text(e.error) : "");
        break;
    case Kind::sem_wait:
    case Kind::sem_blocked:
    case Kind::sem_busy:
    case Kind::once_run:
    case Kind::once_done: s = o; break;
    case Kind::sem_taken:
    case Kind::sem_timeout: s = o + after; break;
    case Kind::sem_error: s = o + error_text(e.error); break;
    // The value after the post is shown only when the post succeeded; an error takes its place.
    case Kind::sem_post: s = o + (e.error ? error_text(e.error) : " = " + std::to_string(e.count)); break;
    case Kind::once_wait: s = o + after + (e.other ? " while " + std::to_string(e.other) + " ran it" : ""); break;
    case Kind::calls:
        s = e.object + " " + std::to_string(e.count) + " counted, " + std::to_string(e.hidden) + " not shown";
        break;
    case Kind::deadlock:
        // Each step gives one clause, joined by "; ": "101 holds A waits for B; 102 holds B waits
        // for A". An empty s marks the first step, so s must still be empty here.
        for (const CycleStep& step : e.cycle)
            s += (s.empty() ? "" : "; ") + std::to_string(step.thread) + " holds " + step.holds + " waits for " +
                 step.waits_for;
        break;
    default: break;
    }
    // Applied after the switch, so the mark comes last on the line whichever kind it was.
    if (e.untracked)
        s += " (untracked)";
    return s;
}

}  // namespace

// The word is the third field of a line made by format. It mostly repeats the enumerator, but
// returned is spelled "return", a C++ keyword. A new Kind needs a case here, one in details and,
// if it concerns synchronisation, one in sync_text.
const char* word(Kind k)
{
    switch (k) {
    case Kind::start: return "start";
    case Kind::thread: return "thread";
    case Kind::process: return "process";
    case Kind::write: return "write";
    case Kind::output: return "output";
    case Kind::sleep: return "sleep";
    case Kind::join: return "join";
    case Kind::detach: return "detach";
    case Kind::cancel: return "cancel";
    case Kind::returned: return "return";
    case Kind::pthread_exit: return "pthread_exit";
    case Kind::wait: return "wait";
    case Kind::exit: return "exit";
    case Kind::exit_group: return "exit_group";
    case Kind::killed: return "killed";
    case Kind::lock: return "lock";
    case Kind::lock_wait: return "lock_wait";
    case Kind::locked: return "locked";
    case Kind::lock_timeout: return "lock_timeout";
    case Kind::trylock_busy: return "trylock_busy";
    case Kind::lock_error: return "lock_error";
    case Kind::unlock: return "unlock";
    case Kind::cond_wait: return "cond_wait";
    case Kind::woken: return "woken";
    case Kind::cond_timeout: return "cond_timeout";
    case Kind::signal: return "signal";
    case Kind::broadcast: return "broadcast";
    case Kind::barrier_init: return "barrier_init";
    case Kind::barrier: return "barrier";
    case Kind::barrier_leave: return "barrier_leave";
    case Kind::sem_wait: return "sem_wait";
    case Kind::sem_blocked: return "sem_blocked";
    case Kind::sem_taken: return "sem_taken";
    case Kind::sem_busy: return "sem_busy";
    case Kind::sem_timeout: return "sem_timeout";
    case Kind::sem_error: return "sem_error";
    case Kind::sem_post: return "sem_post";
    case Kind::once_run: return "once_run";
    case Kind::once_wait: return "once_wait";
    case Kind::once_done: return "once_done";
    case Kind::calls: return "calls";
    case Kind::deadlock: return "deadlock";
    }
    return "?";
}

// What follows the word on the line; an empty result means the word says enough. Which fields of
// the event count depends on its kind: value is a returned pointer for one, an exit status or a
// signal number for another.
std::string details(const Event& e)
{
    switch (e.kind) {
    case Kind::start: {
        std::string s = c_escape(e.bytes);
        // Unlike a write, the start text has no quotes and a cut is marked by the ellipsis alone,
        // without the count.
        if (e.total > e.bytes.size())
            s += "\u2026";
        return s;
    }
    case Kind::thread:
    case Kind::process: return made_text(e);
    case Kind::write: return write_text(e);
    case Kind::output: return quoted(e.bytes, e.total);
    case Kind::sleep: return seconds_text(e.sleep_ns);
    case Kind::join:
        // A failed join has no result, so the error stands where the value would: "101 = 42" or
        // "101 error ...".
        return target_text(e) + (e.error ? error_text(e.error) : " = " + value_text(e.value, e.cancelled));
    case Kind::detach: return target_text(e) + (e.error ? error_text(e.error) : "");
    case Kind::cancel: return target_text(e);
    // The false keeps a plain return of -1 as "-1": a thread that returned was not cancelled, even
    // if the value is the same.
    case Kind::returned: return value_text(e.value, false);
    case Kind::pthread_exit:
        return e.cancelled ? "PTHREAD_CANCELED (acting on a cancel)" : value_text(e.value, false);
    case Kind::wait:
        // With an error, or with nothing to report, there is no child to name, so value is printed
        // in its place: "-1 error No child processes" or "-1 = none". Only the last form uses
        // other and the child's end: "1234 = exit 3".
        if (e.error)
            return std::to_string(e.value) + error_text(e.error);
        if (e.none)
            return std::to_string(e.value) + " = none";
        return std::to_string(e.other) + " = " + child_text(e.child);
    case Kind::exit: return std::to_string(e.value);
    case Kind::exit_group: {
        std::string s = std::to_string(e.value);
        // also may list fewer threads than also_count says. With 11 and 12 listed of 5, an
        // exit_group of 0 reads "0 (also ends 11 12 and 3 more)".
        if (e.also_count == 0)
            return s;
        s += " (also ends";
        for (pid_t tid : e.also)
            s += " " + std::to_string(tid);
        if (e.also_count > e.also.size())
            s += " and " + std::to_string(e.also_count - e.also.size()) + " more";
        return s + ")";
    }
    case Kind::killed: return signal_name(static_cast<int>(e.value));
    // The synchronisation kinds are listed rather than caught by a default, so that a compiler can
    // still warn of a new kind nobody handled.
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
    case Kind::deadlock: return sync_text(e);
    }
    return "";
}

std::string format(const Event& e)
{
    char head[64];
    // The time has three decimals and always a sign in front: thread 1234 at a quarter of a second
    // starts its line "+0.250 1234 ".
    std::snprintf(head, sizeof head, "+%.3f %d ", e.t, static_cast<int>(e.tid));
    std::string line = head;
    line += word(e.kind);
    // The separating space is added only with details, so a line without them does not end in a
    // blank.
    if (std::string rest = details(e); !rest.empty())
        line += ' ' + rest;
    return line;
}

std::string c_escape(const std::string& bytes)
{
    std::string out;
    // Taken as unsigned char so that a byte above 0x7f stays positive: 0xe9 gives \351, where a
    // negative char would be widened to a far longer octal number.
    for (unsigned char c : bytes) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        // Backslash and quote are escaped too, or a written backslash could pass for an escape and
        // a written quote for the end of the quoted text.
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                char oct[8];
                // Three digits, padded with zeros, is the most a C octal escape takes, so a digit
                // that follows is not drawn into it: byte 1 and then "2" gives \0012. UTF-8
                // letters come out byte by byte in this form.
                std::snprintf(oct, sizeof oct, "\\%03o", c);
                out += oct;
            }
        }
    }
    return out;
}

std::string signal_name(int sig)
{
    // glibc's abbreviation lacks the prefix: 15 gives "TERM", hence "SIGTERM". For a number
    // without one, such as a real-time signal, the result is null and the number is shown.
    if (const char* abbrev = sigabbrev_np(sig))
        return std::string("SIG") + abbrev;
    return "signal " + std::to_string(sig);
}

// Takes a whole wait status, not an exit code. On Linux 256 is "exit 1", 9 is "killed SIGKILL",
// and 139, which is 11 with the core flag 128, is "killed SIGSEGV (core dumped)".
std::string outcome(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed " + signal_name(WTERMSIG(status)) + (WCOREDUMP(status) ? " (core dumped)" : "");
    if (WIFSTOPPED(status))
        return "stopped " + signal_name(WSTOPSIG(status));
    if (WIFCONTINUED(status))
        return "continued";
    return "status " + std::to_string(status);
}

std::string end_text(const Lane& l)
{
    // The meaning of number follows from end: an exit status, a signal, or the id of another
    // thread. Setting one without the other would make a plausible but false text; running and
    // by_execve do not read it.
    switch (l.end) {
    case End::running: return "still running";
    case End::exit: return "exit " + std::to_string(l.number);
    case End::exit_group: return "exit_group " + std::to_string(l.number);
    case End::exit_group_of: return "exit_group of " + std::to_string(l.number);
    case End::killed: return "killed " + signal_name(l.number);
    case End::execve: return "execve, goes on as " + std::to_string(l.number);
    case End::by_execve: return "ended by execve";
    case End::by_execve_of: return "ended by execve of " + std::to_string(l.number);
    }
    return "";
}

}  // namespace timeline
