#include "platform/sesmgr/session.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string_view>

#include "platform/protocol.h"
#include "platform/status.h"

extern char** environ;

namespace platform::sesmgr {

bool Open_Pty(int rows, int cols, unique_fd& master, unique_fd& slave) {
    unique_fd m(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!m) return false;
    if (::grantpt(m.get()) != 0 || ::unlockpt(m.get()) != 0) return false;
    char name[128];
    if (::ptsname_r(m.get(), name, sizeof name) != 0) return false;
    unique_fd s(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!s) return false;
    winsize ws = {};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ::ioctl(m.get(), TIOCSWINSZ, &ws);
    int fl = ::fcntl(m.get(), F_GETFL);
    ::fcntl(m.get(), F_SETFL, fl | O_NONBLOCK);
    master = std::move(m);
    slave = std::move(s);
    return true;
}

std::uint16_t Exec_Status(int err) {
    switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOEXEC:
    case EISDIR: return ERROR_BAD_EXE_FORMAT;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    default: return ERROR_GEN_FAILURE;
    }
}

namespace {

// What the holder tells the server right after its fork.
struct spawn_report {
    pid_t program;
    int err;
};

}  // namespace

// With call_fd 5 and wait_fd 6 the value after the equals sign is "5,6". The numbers hold in the
// child because the descriptors are inherited unchanged.
std::string Channel_Env(int call_fd, int wait_fd) {
    return std::string(proto::CHANNEL_ENV) + "=" + std::to_string(call_fd) + "," + std::to_string(wait_fd);
}

spawn_result Spawn_Program(const spawn_request& rq) {
    spawn_result res;
    if (rq.name.empty()) {
        res.status = ERROR_FILE_NOT_FOUND;
        return res;
    }
    unique_fd master, slave;
    if (!Open_Pty(rq.rows, rq.cols, master, slave)) {
        res.status = ERROR_TOO_MANY_OPEN_FILES;
        return res;
    }
    int pfd[2];
    if (::pipe2(pfd, O_CLOEXEC) != 0) {
        res.status = ERROR_TOO_MANY_OPEN_FILES;
        return res;
    }
    unique_fd err_read(pfd[0]), err_write(pfd[1]);

    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> env_text;
    std::string chan = Channel_Env(rq.call_fd, rq.wait_fd);
    std::string segs = Shr_Env(rq.segments);
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with(chan.substr(0, chan.find('=') + 1)) || entry.starts_with(segs.substr(0, segs.find('=') + 1)))
            continue;
        env_text.emplace_back(*e);
    }
    env_text.push_back(chan);
    if (!rq.segments.empty()) env_text.push_back(segs);
    std::vector<int> inherit = {rq.call_fd, rq.wait_fd};
    for (const auto& seg : rq.segments) inherit.push_back(seg.fd);
    std::vector<char*> envp;
    for (auto& t : env_text) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text;
    arg_text.push_back(rq.name);
    for (const auto& a : rq.args) arg_text.push_back(a);
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) {
        res.status = ERROR_NOT_ENOUGH_MEMORY;
        return res;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU})
            ::signal(sig, SIG_DFL);
        int e = 0;
        if (::setsid() < 0 || ::ioctl(slave.get(), TIOCSCTTY, 0) < 0) e = errno;
        if (e == 0) {
            for (int fd = 0; fd < 3; ++fd) {
                if (::dup2(slave.get(), fd) < 0) e = errno;
            }
        }
        if (e == 0) {
            for (int fd : inherit) {
                int fl = ::fcntl(fd, F_GETFD);
                if (fl < 0 || ::fcntl(fd, F_SETFD, fl & ~FD_CLOEXEC) < 0) e = errno;
            }
        }
        if (e == 0 && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) e = errno;
        pid_t program = e == 0 ? ::fork() : -1;
        if (e == 0 && program < 0) e = errno;
        if (program == 0) {
            ::execvpe(argv[0], argv.data(), envp.data());
            e = errno;
            ssize_t w = ::write(err_write.get(), &e, sizeof e);
            (void)w;
            ::_exit(127);
        }
        // The holder: report the program's pid (or why there is none), keep
        // nothing of the server's open but the pty, and reap until no
        // descendant is left.
        ::prctl(PR_SET_NAME, "koru-pty");   // how ps and the tests tell it from koru
        spawn_report rep = {program, e};
        ssize_t w = ::write(err_write.get(), &rep, sizeof rep);
        (void)w;
        ::close_range(3, ~0U, 0);
        if (e != 0) ::_exit(127);
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        ::_exit(0);
    }
    err_write.reset();
    slave.reset();
    spawn_report rep = {};
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(err_read.get(), &rep, sizeof rep);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof rep) && rep.err == 0) {
        do {
            n = ::read(err_read.get(), &child_errno, sizeof child_errno);
        } while (n < 0 && errno == EINTR);
    } else {
        child_errno = n == static_cast<ssize_t>(sizeof rep) ? rep.err : EIO;
        n = 1;
    }
    if (n > 0) {
        // The program never ran: take the holder back here (it ends once
        // the failed child is reaped), so no zombie is left and the loop's
        // reaper never sees it.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        res.status = Exec_Status(child_errno);
        return res;
    }
    res.pid = pid;
    res.program_pid = rep.program;
    res.master = std::move(master);
    return res;
}

}  // namespace platform::sesmgr
