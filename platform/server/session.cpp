#include "platform/server/session.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "platform/api/status.h"
#include "platform/base/pty.h"
#include "platform/pty_holder/pty_holder.h"
#include "platform/wire/protocol.h"

extern char** environ;

namespace platform::server {

std::uint16_t Exec_Status(int err) {
    switch (err) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOEXEC:
        case EISDIR:
            return ERROR_BAD_EXE_FORMAT;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        default:
            return ERROR_GEN_FAILURE;
    }
}

std::string Failure_Text(std::string_view what, int err) {
    std::string text = std::string(what) + ": " + std::strerror(err);
    rlimit rl = {};
    if (err == EMFILE && ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        text += " (at most " + std::to_string(rl.rlim_cur) + " for a process: ulimit -n)";
    if (err == ENFILE) text += " (the system's are all in use)";
    return text;
}

namespace {

// The holder installed beside the program the server runs in (koru).
const std::string& Holder_Path() {
    static const std::string path = [] {
        std::error_code ec;
        auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec || self.parent_path().empty()) return std::string(pty_holder::HOLDER_NAME);
        return (self.parent_path() / pty_holder::HOLDER_NAME).string();
    }();
    return path;
}

}  // namespace

std::string Channel_Env(int call_fd, int wait_fd) {
    return std::string(proto::CHANNEL_ENV) + "=" + std::to_string(call_fd) + "," + std::to_string(wait_fd);
}

spawn_result Spawn_Program(const spawn_request& rq) {
    spawn_result res;
    if (rq.name.empty()) {
        res.status = ERROR_FILE_NOT_FOUND;
        res.why = "no program named";
        return res;
    }
    unique_fd master, slave;
    if (!Open_Pty(rq.rows, rq.cols, master, slave, rq.xpixel, rq.ypixel)) {
        res.why = Failure_Text("no pty", errno);
        res.status = ERROR_TOO_MANY_OPEN_FILES;
        return res;
    }
    int pfd[2];
    if (::pipe2(pfd, O_CLOEXEC) != 0) {
        res.why = Failure_Text("no pipe", errno);
        res.status = ERROR_TOO_MANY_OPEN_FILES;
        return res;
    }
    unique_fd err_read(pfd[0]), err_write(pfd[1]);

    std::vector<std::string> env_text;
    std::string chan = Channel_Env(rq.call_fd, rq.wait_fd);
    std::string segs = Shr_Env(rq.segments);
    // Entries the request replaces (or takes out) are not inherited.
    const auto Replaced = [&](std::string_view entry) {
        for (const auto& r : rq.env) {
            std::string_view name = std::string_view(r).substr(0, r.find('='));
            if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
        }
        return false;
    };
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with(chan.substr(0, chan.find('=') + 1)) ||
            entry.starts_with(segs.substr(0, segs.find('=') + 1)) || Replaced(entry))
            continue;
        env_text.emplace_back(*e);
    }
    for (const auto& r : rq.env) {
        if (r.find('=') != std::string::npos) env_text.push_back(r);
    }
    env_text.push_back(chan);
    if (!rq.segments.empty()) env_text.push_back(segs);
    std::vector<char*> envp;
    for (auto& t : env_text) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text = {Holder_Path(), std::to_string(err_write.get()), rq.name};
    for (const auto& a : rq.args) arg_text.push_back(a);
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The holder starts with the pty as its standard descriptors, in a
    // session of its own, every signal at its default and none blocked.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&fa, slave.get(), fd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // What the holder and its program inherit: the program's channels, the
    // shared segments and the report pipe. The server runs one thread, so
    // no other start sees them without close-on-exec meanwhile.
    std::vector<int> inherit = {rq.call_fd, rq.wait_fd, err_write.get()};
    for (const auto& seg : rq.segments) inherit.push_back(seg.fd);
    for (int fd : inherit) ::fcntl(fd, F_SETFD, 0);
    pid_t pid = -1;
    const int spawn_err = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    for (int fd : inherit) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (spawn_err != 0) {
        res.status = Exec_Status(spawn_err);
        res.why = Failure_Text(Holder_Path(), spawn_err);
        return res;
    }
    err_write.reset();
    slave.reset();
    pty_holder::holder_report rep = {};
    int child_errno = 0;
    bool holder_failed = false;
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
        holder_failed = true;
        n = 1;
    }
    if (n > 0) {
        // The program never ran: take the holder back here (it ends once
        // the failed child is reaped), so no zombie is left and the loop's
        // reaper never sees it.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        res.status = Exec_Status(child_errno);
        // Its holder's report, or the program's own start that failed.
        res.why = Failure_Text(holder_failed ? std::string_view(pty_holder::HOLDER_NAME) : std::string_view(rq.name),
                               child_errno);
        return res;
    }
    res.pid = pid;
    res.program_pid = rep.program;
    res.master = std::move(master);
    return res;
}

}  // namespace platform::server
