// The tree wait, written once on the kernel's system calls: DosCWait's
// (tree.cpp, whose calls go through the C library's syscall()) and the pty
// holder's (koru-pty, which has a system call entry of its own where it is
// built without the C library). So nothing here may need the C library:
// only the kernel's headers, the system call function the caller passes,
// no allocation, no exceptions, no static that needs constructing, no
// buffer the compiler would clear or copy with memset or memcpy.
#pragma once

#include <asm/errno.h>
#include <asm/unistd.h>
#include <linux/fcntl.h>
#include <linux/poll.h>
#include <linux/time_types.h>
#include <linux/wait.h>

namespace platform::tree_wait {

// Each program that includes this has its own copy (one file includes it in
// each: kernel/tree.cpp, pty_holder/pty_holder.cpp), not one it shares.
namespace {

// A system call: its number and arguments; the result, or -errno.
using sys_call = long (*)(long n, long a, long b, long c, long d, long e, long f);

// Once the root has ended, the children left in the session are watched
// until one of them ends. One may leave the session without a word (a
// setsid, which a daemon makes right after its start): they are looked at
// again LOOK_MS after each end, then at twice the interval each time, LOOKS
// times in all, and then only when one ends; an idle tree wakes nobody. (An
// orphan handed over needs no look of its own: it matters only once the
// watched ones have ended, and their end is a look.)
inline constexpr long LOOK_MS = 100;
inline constexpr int LOOKS = 5;
// Children watched at once. While any of them lives the tree does, so the
// others need no watching.
inline constexpr int MAX_WATCHED = 64;

// On 32-bit processors the plain call takes a 32-bit time; __kernel_timespec
// is the 64-bit one that this call takes.
#ifdef __NR_ppoll_time64
inline constexpr long NR_PPOLL = __NR_ppoll_time64;
#else
inline constexpr long NR_PPOLL = __NR_ppoll;
#endif

namespace detail {

template <class P>
long L(P p) {
    return reinterpret_cast<long>(p);
}

inline long Retrying(sys_call sys, long n, long a = 0, long b = 0, long c = 0, long d = 0) {
    long r;
    do r = sys(n, a, b, c, d, 0, 0);
    while (r == -EINTR);
    return r;
}

inline char* Put_Text(char* p, const char* s) {
    while (*s != '\0') *p++ = *s++;
    return p;
}

inline char* Put_Number(char* p, long v) {
    char tmp[24];
    int n = 0;
    do tmp[n++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) > 0);
    while (n > 0) *p++ = tmp[--n];
    return p;
}

// A decimal number that is the whole of s; -1 otherwise (or past 2^30).
inline long Number(const char* s) {
    if (*s == '\0') return -1;
    long v = 0;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return -1;
        v = v * 10 + (*s - '0');
        if (v > (1L << 30)) return -1;
    }
    return v;
}

// The directory entries as getdents64 gives them.
struct dirent64 {
    unsigned long long ino;
    long long off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Calls f(name) for each entry of the directory at path.
template <class F>
void Each_Entry(sys_call sys, const char* path, F f) {
    const long fd = sys(__NR_openat, AT_FDCWD, L(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, 0, 0);
    if (fd < 0) return;
    alignas(8) char buf[4096];
    for (;;) {
        const long n = Retrying(sys, __NR_getdents64, fd, L(buf), sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buf + at);
            f(static_cast<const char*>(e->name));
            at += e->reclen;
        }
    }
    sys(__NR_close, fd, 0, 0, 0, 0, 0);
}

// Calls f(n) for each decimal number in the file at path; false when it
// cannot be opened.
template <class F>
bool Each_Number(sys_call sys, const char* path, F f) {
    const long fd = sys(__NR_openat, AT_FDCWD, L(path), O_RDONLY | O_CLOEXEC, 0, 0, 0);
    if (fd < 0) return false;
    char buf[256];
    long v = 0;
    bool digits = false;
    for (;;) {
        const long n = Retrying(sys, __NR_read, fd, L(buf), sizeof buf);
        if (n <= 0) break;
        for (long i = 0; i < n; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                v = v * 10 + (buf[i] - '0');
                digits = true;
            } else {
                if (digits) f(v);
                v = 0;
                digits = false;
            }
        }
    }
    if (digits) f(v);
    sys(__NR_close, fd, 0, 0, 0, 0, 0);
    return true;
}

// Reads the file at path into buf (at most size - 1 bytes, zero-terminated);
// false when it cannot be opened.
inline bool Read_File(sys_call sys, const char* path, char* buf, long size) {
    const long fd = sys(__NR_openat, AT_FDCWD, L(path), O_RDONLY | O_CLOEXEC, 0, 0, 0);
    if (fd < 0) return false;
    long got = 0;
    while (got < size - 1) {
        const long n = Retrying(sys, __NR_read, fd, L(buf + got), size - 1 - got);
        if (n <= 0) break;
        got += n;
    }
    buf[got] = '\0';
    sys(__NR_close, fd, 0, 0, 0, 0, 0);
    return true;
}

}  // namespace detail

// This process's children that are still in session, into pids (at most
// max); how many there are, also beyond max.
inline int Tree_Children_In_Session(sys_call sys, long session, int* pids, int max) {
    using namespace detail;
    int n = 0;
    bool listed = false;
    auto Take = [&](long pid) {
        if (sys(__NR_getsid, pid, 0, 0, 0, 0, 0) != session) return;
        if (n < max) pids[n] = static_cast<int>(pid);
        ++n;
    };
    // Each thread's children are listed apart; an orphan handed to this
    // process may be any thread's.
    Each_Entry(sys, "/proc/self/task", [&](const char* task) {
        if (task[0] == '.') return;
        char path[300];
        char* p = Put_Text(path, "/proc/self/task/");
        for (const char* t = task; *t != '\0' && p < path + 270; ++t) *p++ = *t;
        *Put_Text(p, "/children") = '\0';
        if (Each_Number(sys, path, Take)) listed = true;
    });
    if (listed) return n;
    // Without the children files: every process whose parent we are.
    const long self = sys(__NR_getpid, 0, 0, 0, 0, 0, 0);
    Each_Entry(sys, "/proc", [&](const char* name) {
        const long pid = Number(name);
        if (pid <= 0) return;
        char stat_path[48], line[512];
        *Put_Text(Put_Number(Put_Text(stat_path, "/proc/"), pid), "/stat") = '\0';
        if (!Read_File(sys, stat_path, line, sizeof line)) return;
        const char* close = nullptr;
        for (const char* p = line; *p != '\0'; ++p)
            if (*p == ')') close = p;
        // ") S 1234 ...": the state, then the parent.
        if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return;
        long ppid = 0;
        const char* p = close + 4;
        if (*p < '0' || *p > '9') return;
        for (; *p >= '0' && *p <= '9'; ++p) ppid = ppid * 10 + (*p - '0');
        if (ppid == self) Take(pid);
    });
    return n;
}

// Waits, as a child subreaper, for the tree of root (0: whichever child
// ends first counts as the root): first for root itself, then for every
// descendant left behind that is still in this process's session. A
// process that has left the session (setsid: a daemon) does not hold the
// tree open and is not waited for. reaped, when given, is told of every
// child reaped. *root_status gets root's wait status. False when there was
// no child at all.
inline bool Tree_Wait(sys_call sys, int root, int* root_status, void (*reaped)(int)) {
    using namespace detail;
    const long session = sys(__NR_getsid, 0, 0, 0, 0, 0, 0);
    bool waited = false;
    bool root_ended = false;
    auto Took = [&](int got, int status) {
        waited = true;
        if (reaped != nullptr) reaped(got);
        if (root == 0) root = got;
        if (got == root) {
            *root_status = status;
            root_ended = true;
        }
    };
    // While the root lives, the tree lives: block until a child ends.
    while (!root_ended) {
        int status = 0;
        const long got = Retrying(sys, __NR_wait4, -1, L(&status), 0, 0);
        if (got < 0) return waited;  // ECHILD: nothing left
        Took(static_cast<int>(got), status);
    }
    // Then for what is left of it in our session.
    int looks = 0;  // since the last end
    for (;;) {
        int status = 0;
        long got;
        while ((got = sys(__NR_wait4, -1, L(&status), WNOHANG, 0, 0, 0)) > 0) Took(static_cast<int>(got), status);
        if (got == -ECHILD) return true;
        int kids[MAX_WATCHED];
        const int n = Tree_Children_In_Session(sys, session, kids, MAX_WATCHED);
        if (n == 0) return true;
        // Until one of them ends, or the time to look again.
        pollfd watch[MAX_WATCHED];
        int watched = 0;
        for (int i = 0; i < n && i < MAX_WATCHED; ++i) {
            const long fd = sys(__NR_pidfd_open, kids[i], 0, 0, 0, 0, 0);
            if (fd >= 0) {
                watch[watched].fd = static_cast<int>(fd);
                watch[watched].events = POLLIN;
                watch[watched].revents = 0;
                ++watched;
            }
        }
        if (watched > 0) {
            const long ms = looks < LOOKS ? LOOK_MS << looks : -1;
            __kernel_timespec look = {ms / 1000, ms % 1000 * 1000 * 1000};
            const long ready = sys(NR_PPOLL, L(watch), watched, ms < 0 ? 0 : L(&look), 0, 0, 0);
            looks = ready == 0 ? looks + 1 : 0;
        } else {
            // Nothing to watch them by (a kernel without pidfds): looking
            // is all there is.
            __kernel_timespec look = {0, LOOK_MS * 1000 * 1000};
            sys(NR_PPOLL, 0, 0, L(&look), 0, 0, 0);
        }
        for (int i = 0; i < watched; ++i) sys(__NR_close, watch[i].fd, 0, 0, 0, 0, 0);
    }
}

}  // namespace

}  // namespace platform::tree_wait
