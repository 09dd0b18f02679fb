// The seccomp filter (filter.h), built from a table of the calls it stops. The BPF program is
// written with labels, which the assembler below turns into the jump offsets BPF wants.
#include "filter.h"

#include "report.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// The system call convention the filter knows.
#if defined(__x86_64__)
#define TIMELINE_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define TIMELINE_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

namespace timeline {

namespace {

#ifdef TIMELINE_AUDIT_ARCH

// The calls that stop, and when. A call with descriptors stops only when its first argument
// is one of them (compared as 32 bits: descriptor -1, the library's reports, is 0xffffffff);
// without, always. Rows of one call are tried in order.
struct Rule {
    int nr;
    Stop stop;
    std::vector<int> fds;  // empty: any
};

const std::vector<Rule>& rules()
{
    static const std::vector<Rule> table = {
        {__NR_write, stop_report, {report_fd}},
        {__NR_write, stop_write, {}},
        {__NR_writev, stop_write, {}},
        {__NR_pwrite64, stop_write, {}},
        {__NR_pwritev, stop_write, {}},
        {__NR_pwritev2, stop_write, {}},
        {__NR_sendfile, stop_write, {}},
        {__NR_splice, stop_write, {}},
        {__NR_copy_file_range, stop_write, {}},
        {__NR_clone, stop_clone, {}},
        {__NR_clone3, stop_clone3, {}},
        {__NR_wait4, stop_wait, {}},
        {__NR_waitid, stop_wait, {}},
        {__NR_exit, stop_exit, {}},
        {__NR_exit_group, stop_exit_group, {}},
    };
    return table;
}

// A BPF program written with labels. A jump names where it goes when its test holds and when
// it does not ("" for the next instruction); finish() puts in the offsets. Jumps only go
// forward, as BPF demands, and at most 255 instructions.
class Assembler {
public:
    void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void ret(std::uint32_t value) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, value)); }
    void jump_eq(std::uint32_t k, const std::string& yes, const std::string& no) { jump(BPF_JEQ, k, yes, no); }
    void jump_ge(std::uint32_t k, const std::string& yes, const std::string& no) { jump(BPF_JGE, k, yes, no); }
    void label(const std::string& name) { labels_[name] = code_.size(); }

    std::vector<sock_filter> finish() const
    {
        std::vector<sock_filter> out = code_;
        for (const Fixup& f : fixups_) {
            out[f.at].jt = offset(f.at, f.yes);
            out[f.at].jf = offset(f.at, f.no);
        }
        return out;
    }

private:
    struct Fixup {
        std::size_t at;
        std::string yes, no;
    };

    void jump(std::uint16_t test, std::uint32_t k, const std::string& yes, const std::string& no)
    {
        fixups_.push_back({code_.size(), yes, no});
        code_.push_back(BPF_JUMP(BPF_JMP | test | BPF_K, k, 0, 0));
    }

    std::uint8_t offset(std::size_t from, const std::string& to) const
    {
        if (to.empty())
            return 0;
        const std::size_t target = labels_.at(to);
        if (target <= from || target - from - 1 > 255)
            throw std::logic_error("filter: jump to " + to + " cannot be made");
        return static_cast<std::uint8_t>(target - from - 1);
    }

    std::vector<sock_filter> code_;
    std::map<std::string, std::size_t> labels_;
    std::vector<Fixup> fixups_;
};

// SECCOMP_RET_TRACE with our_data and the Stop for the calls of the table, ALLOW for the rest. A foreign
// system call convention (32-bit or x32 calls on x86-64) has other numbers: allowed, unseen.
std::vector<sock_filter> filter()
{
    constexpr std::uint32_t arg0_low = offsetof(seccomp_data, args);  // little-endian
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    Assembler a;
    a.load(offsetof(seccomp_data, arch));
    a.jump_eq(TIMELINE_AUDIT_ARCH, "", "allow");
    a.load(offsetof(seccomp_data, nr));
    a.jump_ge(0x40000000, "allow", "");  // x32's bit
    // One block per call: the block tests the first argument where a row asks for it.
    std::vector<int> calls;
    for (const Rule& r : rules())
        if (calls.empty() || calls.back() != r.nr)
            calls.push_back(r.nr);
    for (int nr : calls)
        a.jump_eq(static_cast<std::uint32_t>(nr), "call " + std::to_string(nr), "");
    a.ret(SECCOMP_RET_ALLOW);
    for (int nr : calls) {
        a.label("call " + std::to_string(nr));
        bool loaded = false;
        for (std::size_t i = 0; i < rules().size(); ++i) {
            const Rule& r = rules()[i];
            if (r.nr != nr)
                continue;
            const std::string trace = "trace " + std::to_string(i);
            if (r.fds.empty()) {
                a.ret(SECCOMP_RET_TRACE | our_data | r.stop);
                continue;
            }
            if (!loaded)
                a.load(arg0_low);
            loaded = true;
            const std::string next = "next " + std::to_string(i);
            for (std::size_t k = 0; k < r.fds.size(); ++k)
                a.jump_eq(static_cast<std::uint32_t>(r.fds[k]), trace, k + 1 == r.fds.size() ? next : "");
            a.label(trace);
            a.ret(SECCOMP_RET_TRACE | our_data | r.stop);
            a.label(next);
        }
        a.ret(SECCOMP_RET_ALLOW);
    }
    a.label("allow");
    a.ret(SECCOMP_RET_ALLOW);
    return a.finish();
}

#endif

}  // namespace

bool become_tracee(int ready_fd)
{
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1)
        return false;
    char go;
    ssize_t got;
    while ((got = read(ready_fd, &go, 1)) == -1 && errno == EINTR) {
    }
    close(ready_fd);
    if (got != 1) {  // the tracer could not attach: without it every traced call would fail
        errno = EPERM;
        return false;
    }
#ifndef TIMELINE_AUDIT_ARCH
    errno = ENOSYS;
    return false;
#else
    std::vector<sock_filter> f = filter();
    sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
    // SPEC_ALLOW: installing a filter must not switch on the kernel's mitigation of
    // speculative store bypass, which would slow the program down.
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &prog) == 0)
        return true;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
#endif
}

}  // namespace timeline
