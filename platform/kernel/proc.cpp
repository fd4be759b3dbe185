// Processes, threads and priorities.
//
// The old interface has 16-bit process identifiers; Linux pids are wider.
// Every child started by DosExecPgm is kept here with its full pid, the
// callers get the low 16 bits, and the calls that take a PID only ever act
// on a child found in that table.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/api/doscalls.h"
#include "platform/kernel/exit.h"
#include "platform/kernel/proc.h"
#include "platform/kernel/tree.h"
#include "platform/kernel/words.h"

extern char** environ;

namespace platform {

namespace {

std::mutex proc_lock;
std::vector<pid_t> children;  // started by DosExecPgm, not yet waited for; oldest first
std::once_flag subreaper_once;
std::mutex tid_lock;
TID next_tid = 2;  // thread 1 is the main thread

constexpr USHORT TC_EXIT = 0;
constexpr USHORT TC_TRAP = 2;

constexpr int NICE_LOWEST = -20;
constexpr int NICE_REGULAR = 0;  // when the process's own cannot be told
constexpr int NICE_IDLE = 19;

// Orphaned descendants of our children come back to us, so DosCWait can
// wait for a whole process tree. Not inherited by children.
void Become_Subreaper() {
    std::call_once(subreaper_once, [] { prctl(PR_SET_CHILD_SUBREAPER, 1); });
}

pid_t Find_Child(PID id) {
    std::lock_guard guard(proc_lock);
    // The newest first: two live children can share the low 16 bits, and
    // the caller has just been handed the newer one's.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (static_cast<PID>(*it & 0xFFFF) == id) return *it;
    return 0;
}

void Forget_Child(pid_t pid) {
    std::lock_guard guard(proc_lock);
    for (auto it = children.begin(); it != children.end(); ++it) {
        if (*it == pid) {
            children.erase(it);
            return;
        }
    }
}

USHORT Spawn_Error(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOEXEC:
        case EINVAL:
            return ERROR_BAD_EXE_FORMAT;
        case ENAMETOOLONG:
            return ERROR_INVALID_NAME;
        case ENOMEM:
        case EAGAIN:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        default:
            return ERROR_GEN_FAILURE;
    }
}

void Fill_Result(int status, RESULTCODES* res) {
    if (WIFSIGNALED(status)) {
        res->codeTerminate = TC_TRAP;
        res->codeResult = static_cast<USHORT>(WTERMSIG(status));
    } else {
        res->codeTerminate = TC_EXIT;
        res->codeResult = static_cast<USHORT>(WEXITSTATUS(status));
    }
}

pid_t Wait_Retrying(pid_t pid, int* status) {
    pid_t got;
    do got = waitpid(pid, status, 0);
    while (got < 0 && errno == EINTR);
    return got;
}

// "name=value" strings of an old-style environment block (each string
// NUL-terminated, an empty string ends the block).
std::vector<char*> Env_Strings(const char* env) {
    std::vector<char*> out;
    for (const char* p = env; *p != '\0'; p += std::strlen(p) + 1) out.push_back(const_cast<char*>(p));
    out.push_back(nullptr);
    return out;
}

// The user's normal priority: the nice value this process had before any
// DosSetPrty changed it. The regular class goes back to it, and so does the
// session server forked from a program that raised itself.
std::once_flag normal_once;
int normal_nice = NICE_REGULAR;

void Note_Normal_Nice() {
    std::call_once(normal_once, [] {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, 0);
        if (nice != -1 || errno == 0) normal_nice = nice;
    });
}

void Set_Task_Nice(pid_t task, USHORT prty_class) {
    if (prty_class != 3) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(task), prty_class == 1 ? NICE_IDLE : normal_nice);
        return;
    }
    // The lowest nice value we are allowed, and never a real-time class:
    // a runaway loop at real-time priority freezes the machine.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(task));
    if (current == -1 && errno != 0) return;
    for (int nice = NICE_LOWEST; nice < current; ++nice) {
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(task), nice) == 0) return;
        if (errno != EPERM && errno != EACCES) return;
    }
}

// setpriority(PRIO_PROCESS) acts on one thread only on Linux: a process's
// priority is that of each of its threads.
void Set_Process_Nice(pid_t pid, USHORT prty_class) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        Set_Task_Nice(pid, prty_class);
        return;
    }
    while (const dirent* e = readdir(d)) {
        char* end = nullptr;
        const long task = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && task > 0) Set_Task_Nice(static_cast<pid_t>(task), prty_class);
    }
    closedir(d);
}

}  // namespace

void Restore_Normal_Priority() {
    Note_Normal_Nice();
    Set_Process_Nice(getpid(), 2);
}

}  // namespace platform

USHORT DosExecPgm(char* fail_name, SHORT fail_len, USHORT exec_flags, const char* args, const char* env,
                  RESULTCODES* res, const char* pgm) noexcept {
    using namespace platform;
    if (pgm == nullptr || *pgm == '\0' || res == nullptr) return ERROR_INVALID_PARAMETER;
    // 0 synchronous, 1 asynchronous, 2 asynchronous with the result kept for DosCWait.
    if (exec_flags > 2) return ERROR_INVALID_PARAMETER;

    std::vector<std::string> words;
    const char* arg_string = "";
    if (args != nullptr) {
        words.emplace_back(*args != '\0' ? args : pgm);
        arg_string = args + std::strlen(args) + 1;
    } else {
        words.emplace_back(pgm);
    }
    for (auto& w : Split_Words(arg_string)) words.push_back(std::move(w));
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> env_strings;
    if (env != nullptr) env_strings = Env_Strings(env);
    char* const* envp = env != nullptr ? env_strings.data() : environ;

    Become_Subreaper();

    // The child starts with no signal blocked, whatever the calling thread blocks.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // posix_spawn reports a failed exec itself and leaves no child behind.
    const int err = std::strchr(pgm, '/') != nullptr ? posix_spawn(&pid, pgm, nullptr, &attr, argv.data(), envp)
                                                     : posix_spawnp(&pid, pgm, nullptr, &attr, argv.data(), envp);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        if (fail_name != nullptr && fail_len > 0) {
            std::strncpy(fail_name, pgm, static_cast<std::size_t>(fail_len) - 1);
            fail_name[fail_len - 1] = '\0';
        }
        return Spawn_Error(err);
    }

    if (exec_flags == EXEC_SYNC) {
        int status = 0;
        if (Wait_Retrying(pid, &status) < 0) return ERROR_NO_CHILD_PROCESS;
        Fill_Result(status, res);
        return NO_ERROR;
    }
    {
        std::lock_guard guard(proc_lock);
        children.push_back(pid);
    }
    res->codeTerminate = static_cast<USHORT>(pid & 0xFFFF);
    res->codeResult = 0;
    return NO_ERROR;
}

USHORT DosCWait(USHORT action, USHORT option, RESULTCODES* res, PID* pid_out, PID pid) noexcept {
    using namespace platform;
    if (res == nullptr || action > 1 || option != 0) return ERROR_INVALID_PARAMETER;
    pid_t root = 0;
    if (pid != 0) {
        root = Find_Child(pid);
        if (root == 0) return ERROR_NO_CHILD_PROCESS;
    }
    if (action == 0) {
        int status = 0;
        const pid_t got = Wait_Retrying(root != 0 ? root : -1, &status);
        if (got < 0) return ERROR_NO_CHILD_PROCESS;
        Forget_Child(got);
        Fill_Result(status, res);
        if (pid_out != nullptr) *pid_out = static_cast<PID>(got & 0xFFFF);
        return NO_ERROR;
    }

    // The whole tree: we are a subreaper, so every descendant that outlives
    // its parent becomes our child.
    if (root == 0) {
        std::lock_guard guard(proc_lock);
        if (!children.empty()) root = children.front();
    }
    int root_status = 0;
    if (!Wait_Tree(root, &root_status, [](pid_t pid) { Forget_Child(pid); })) return ERROR_NO_CHILD_PROCESS;
    Fill_Result(root_status, res);
    if (pid_out != nullptr) *pid_out = static_cast<PID>(root & 0xFFFF);
    return NO_ERROR;
}

USHORT DosCreateThread(void (*fn)(), TID* tid, std::uint8_t* /*stack_top*/) noexcept {
    using namespace platform;
    if (fn == nullptr) return ERROR_INVALID_PARAMETER;
    // The programs' threads are few and seldom allocate: they share the one
    // heap rather than each getting an arena of its own, whose pages would
    // be held apart in every session's process.
    mallopt(M_ARENA_MAX, 1);
    try {
        std::thread(fn).detach();
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (tid != nullptr) {
        std::lock_guard guard(tid_lock);
        *tid = next_tid++;
    }
    return NO_ERROR;
}

USHORT DosSetPrty(USHORT scope, USHORT prty_class, SHORT /*delta: one level per class*/, USHORT id) noexcept {
    using namespace platform;
    if (scope > 2 || prty_class > 3) return ERROR_INVALID_PARAMETER;
    Note_Normal_Nice();
    if (scope == 2) {
        // Threads are named only by the caller itself.
        if (id != 0) return ERROR_INVALID_PARAMETER;
        if (prty_class != 0) Set_Task_Nice(gettid(), prty_class);
        return NO_ERROR;
    }
    pid_t target = getpid();
    if (id != 0) {
        target = Find_Child(id);
        if (target == 0) return ERROR_INVALID_PARAMETER;  // never touch a process we did not start
    }
    if (prty_class != 0) Set_Process_Nice(target, prty_class);
    return NO_ERROR;
}

[[noreturn]] void DosExit(USHORT /*action: every action ends the process*/, USHORT result) {
    platform::Run_Exit_Hooks();
    std::fflush(nullptr);
    // _exit, not exit: other threads still run, and static destructors
    // would pull their state from under them.
    _exit(result);
}
