#include "platform/client/terminal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/fds.h"
#include "platform/kernel/exit.h"
#include "platform/kernel/user_dir.h"
#include "platform/wire/attach_io.h"

namespace platform::client {

namespace {

using namespace platform::attach;

const char* Me() { return program_invocation_short_name; }

// What the terminal was like when it was handed over.
struct saved_terminal {
    bool have_modes = false;
    termios modes = {};
    int flags[2] = {-1, -1};
    std::string undo;  // what the server asked of the terminal, to undo should it vanish
};
saved_terminal saved;

void Save_Terminal() {
    saved.have_modes = ::tcgetattr(STDIN_FILENO, &saved.modes) == 0;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) saved.flags[fd] = ::fcntl(fd, F_GETFL);
}

void Restore_Terminal() {
    // Blocking first: the open file is the shell's as well.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        if (saved.flags[fd] >= 0) ::fcntl(fd, F_SETFL, saved.flags[fd]);
    }
    // At once, not after the output drains: a terminal that does not read
    // (stalled, flow-controlled) would hold the client for ever. What is
    // queued was already processed under the server's modes.
    if (saved.have_modes) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved.modes);
}

void Write_All(int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

std::string Detached_Line(std::int32_t why) {
    std::string name, ignored;
    Instance_Name(name, ignored);
    if (why == DETACH_ELSEWHERE) return std::string(Me()) + ": detached (attached elsewhere)\n";
    std::string which = name.empty() ? "KORU_INSTANCE unset" : "KORU_INSTANCE=" + name;
    return std::string(Me()) + ": detached (" + which + "); attach again with: " + Instance_Prefix(name) + Me() +
           " --attach\n";
}

bool Send_Attach(int link) {
    message m = Make(MSG_ATTACH);
    int fds[2] = {STDIN_FILENO, STDOUT_FILENO};
    return Attach_Send(link, m, fds, 2);
}

// Stopped on request: the server has let go of the terminal. Comes back
// once the shell continues us in the foreground.
void Stop_Here() {
    Restore_Terminal();
    // By SIGTSTP itself, so that a job control shell reports the stop it
    // asked for; the kernel drops that one for a group no shell controls
    // (an orphaned process group), and SIGSTOP does it there.
    pid_t parent = ::getppid();
    bool job = ::getsid(parent) == ::getsid(0) && ::getpgid(parent) != ::getpgrp();
    if (job) {
        sigset_t tstp;
        sigemptyset(&tstp);
        sigaddset(&tstp, SIGTSTP);
        ::raise(SIGTSTP);
        ::sigprocmask(SIG_UNBLOCK, &tstp, nullptr);  // delivered here: stopped until SIGCONT
        ::sigprocmask(SIG_BLOCK, &tstp, nullptr);
    } else {
        ::raise(SIGSTOP);
    }
    for (;;) {
        pid_t fg = ::tcgetpgrp(STDIN_FILENO);
        if (fg < 0 || fg == ::getpgrp()) return;
        // Continued in the background (bg): the terminal is the shell's.
        ::raise(SIGSTOP);
    }
}

std::string Kind_Of(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a fifo";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "a file of an unknown kind";
}

std::string Mode_Text(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// Waits at most ms for the socket to become ready for events.
int Poll_One(int fd, short events, int ms) {
    pollfd p = {fd, events, 0};
    int n;
    while ((n = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return n;
}

long long Now_Ms() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// How a command reached a system of this user.
struct reached {
    int fd = -1;          // connected
    pid_t server = 0;     // the listening server, from SO_PEERCRED
    bool silent = false;  // its queue of connections stayed full: it takes none
    std::string why;      // refused, one line; empty with no fd and not silent: no such system runs
};

timeval Time_Of(int ms) { return {ms / 1000, (ms % 1000) * 1000}; }

// A connection to the system named name, waiting at most wait_ms for a
// place in its queue (a server that is stopped, or busy, takes none); 0:
// not at all.
reached Connect_System(const std::string& name, int wait_ms = ANSWER_MS) {
    reached r;
    std::string dir;
    int dfd = User_Dir_Open(dir, r.why);
    if (dfd < 0) return r;
    std::string file = socket_name(name);
    std::string path = dir + "/" + file;
    struct stat st = {};
    sockaddr_un sa;
    bool there = ::fstatat(dfd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there) {
        if (errno != ENOENT) r.why = path + ": " + std::strerror(errno);
    } else if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        r.why = path + " is not a socket of this user alone (owner " + std::to_string(st.st_uid) + ", mode " +
                Mode_Text(st.st_mode) + "): refused";
    } else if (!Socket_Address(dfd, dir, file, sa)) {
        r.why = path + ": the path is too long for a socket";
    }
    if (!there || !r.why.empty()) {
        ::close(dfd);
        return r;
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (wait_ms <= 0 ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        r.why = std::string("cannot make a socket: ") + std::strerror(errno);
        ::close(dfd);
        return r;
    }
    // The connect waits for a place in the server's queue, and sends for a
    // place in the server's buffer, for so long: a blocking one never holds
    // a command for good.
    timeval tv = Time_Of(wait_ms);
    if (wait_ms > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int err = errno;
    ::close(dfd);
    if (rc == 0) {
        tv = Time_Of(ANSWER_MS);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (wait_ms <= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    if (rc != 0) {
        ::close(fd);
        // Refused: a server that was killed left its socket behind.
        if (err == EAGAIN || err == EINTR) {
            r.silent = true;
        } else if (err != ECONNREFUSED && err != ENOENT) {
            r.why = path + ": " + std::strerror(err);
        }
        return r;
    }
    if (!Peer_Is_Us(fd, &r.server)) {
        ::close(fd);
        r.why = path + " is served by another user: refused";
        return r;
    }
    r.fd = fd;
    return r;
}

// Waits for one message for at most ms; false at the end of the
// connection or on time-out.
bool Wait_Message(int fd, message& m, int ms) {
    long long until = Now_Ms() + ms;
    for (;;) {
        int nfds = 0;
        int rc = Attach_Recv(fd, m, nullptr, 0, &nfds);
        if (rc == 1) return true;
        if (rc != -2) return false;
        long long left = until - Now_Ms();
        if (left <= 0 || Poll_One(fd, POLLIN, static_cast<int>(left)) <= 0) return false;
    }
}

// "the session server (pid 42, stopped)": what a command knows of it.
// Why a server turned a command's connection away, as the command says it;
// empty for refusals of a terminal only.
std::string_view Refused_Why(std::int32_t code) {
    switch (code) {
        case REFUSE_TOO_MANY:
            return "too many connections";
        case REFUSE_NO_DESCRIPTORS:
            return "too many files open";
        default:
            return {};
    }
}

std::string Server_Named(pid_t pid) {
    std::string s = "the session server";
    if (pid > 0) s += " (pid " + std::to_string(pid) + (Process_State(pid) == 'T' ? ", stopped)" : ")");
    return s;
}

std::string System_Named(const std::string& name) {
    return name.empty() ? "KORU_INSTANCE unset" : "KORU_INSTANCE=" + name;
}

std::string No_System_Line() {
    std::string name, ignored;
    Instance_Name(name, ignored);
    std::string which = name.empty() ? "KORU_INSTANCE unset" : "KORU_INSTANCE=" + name;
    return std::string(Me()) + ": no system of this user is running (" + which +
           "); start one with: " + Instance_Prefix(name) + Me() + "\n";
}

// Why a command reached no system: refused (why), no place in its queue,
// or none runs.
std::string Unreached_Line(const reached& r, const std::string& name) {
    if (!r.why.empty()) return std::string(Me()) + ": " + r.why + "\n";
    if (r.silent)
        return std::string(Me()) + ": the session server of the system (" + System_Named(name) +
               ") did not answer: its queue of connections is full\n";
    return No_System_Line();
}

std::string Since_Text(std::int64_t since) {
    time_t t = static_cast<time_t>(since);
    tm local = {};
    char buf[32] = "";
    if (::localtime_r(&t, &local)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

}  // namespace

void Client_Run(int link, pid_t server, int answer_ms) {
    Close_All_But(std::span<const int>(&link, 1));
    Save_Terminal();
    sigset_t set;
    sigemptyset(&set);
    // Whatever the program set for them (koru ignores Ctrl-C), they are
    // the client's to hear now.
    for (int sig : {SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
        ::signal(sig, SIG_DFL);
        sigaddset(&set, sig);
    }
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    // Without it none of them may wait unheard: each takes its default
    // action (the server gives back the terminal of a client that went).
    if (sfd < 0) ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    int detach_status = 0;
    bool suspending = false;
    std::string said;  // the server's lines for the user, written at the end
    // Until the server's first word, the attach may be given up on: the
    // server then finds this end closed and leaves the terminal alone.
    bool answered = answer_ms < 0;
    const long long answer_until = Now_Ms() + answer_ms;
    // A send that fails (the server has closed the connection) is not the
    // end yet: what the server said before is still to be read.
    Send_Attach(link);
    for (;;) {
        int wait = -1;
        if (!answered) {
            long long left = answer_until - Now_Ms();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p[2] = {{link, POLLIN, 0}, {sfd, POLLIN, 0}};
        int n = ::poll(p, sfd >= 0 ? 2 : 1, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0 && !answered) {
            Restore_Terminal();
            Write_All(STDERR_FILENO,
                      std::string(Me()) + ": " + Server_Named(server) + " did not answer: not attached\n");
            ::_exit(1);
        }
        signalfd_siginfo si;
        while (sfd >= 0 && ::read(sfd, &si, sizeof si) == sizeof si) {
            int sig = static_cast<int>(si.ssi_signo);
            if (sig == SIGWINCH) {
                Attach_Send(link, Make(MSG_RESIZE), nullptr, 0, true);
            } else if (sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) {
                if (!suspending) suspending = Attach_Send(link, Make(MSG_SUSPEND));
            } else if (sig == SIGCONT && !suspending) {
                // Stopped without a word (SIGSTOP): the shell had the
                // terminal meanwhile, so the server takes it anew, every
                // mode asked again and the screen drawn whole.
                Send_Attach(link);
            } else if (sig == SIGHUP) {
                // The terminal is gone: the server sees it too and keeps
                // the sessions; there is nothing left here to put back.
                ::_exit(128 + SIGHUP);
            } else if (sig == SIGTERM || sig == SIGINT || sig == SIGQUIT) {
                detach_status = 128 + sig;
                Attach_Send(link, Make(MSG_DETACH));
            }
        }
        message m;
        int nfds = 0;
        int rc = Attach_Recv(link, m, nullptr, 0, &nfds);
        if (rc == -2) continue;
        if (rc != 1) break;
        answered = true;
        switch (m.kind) {
            case MSG_ATTACHED:
                if (server <= 0) server = m.server_pid;
                break;
            case MSG_EXIT:
                Restore_Terminal();
                Write_All(STDERR_FILENO, said);
                ::_exit(m.code & 0xFF);
            case MSG_SAY:
                said.append(m.text, m.text_len);
                break;
            case MSG_DETACHED:
            case MSG_DONE:
                Restore_Terminal();
                Write_All(STDERR_FILENO, Detached_Line(m.kind == MSG_DONE ? DETACH_ASKED : m.code));
                ::_exit(detach_status);
            case MSG_REFUSED: {
                Restore_Terminal();
                std::string why = m.code == REFUSE_OWN_SESSION ? "this terminal is one of the system's own sessions"
                                  : m.code == REFUSE_NO_DESCRIPTORS
                                      ? "the session server has too many files open to take this terminal"
                                  : m.code == REFUSE_TOO_MANY ? Server_Named(server) + " refused: too many connections"
                                                              : "the server could not use this terminal";
                Write_All(STDERR_FILENO, std::string(Me()) + ": " + why + ": not attached\n");
                ::_exit(1);
            }
            case MSG_UNDO:
                saved.undo.assign(m.text, m.text_len);
                break;
            case MSG_RELEASED: {
                Stop_Here();
                suspending = false;
                // SIGCONT brought us back; what came meanwhile is read first
                // (another terminal may have taken the system over).
                while (sfd >= 0 && ::read(sfd, &si, sizeof si) == sizeof si) {
                }
                Save_Terminal();
                pollfd q = {link, POLLIN, 0};
                if (::poll(&q, 1, 0) == 0) Send_Attach(link);
                break;
            }
            default:
                break;
        }
    }
    Restore_Terminal();
    // A server that runs on has let go of the terminal itself (put back as
    // it found it) when it closed the connection: its sessions go on.
    if (!Server_Ended(server, 1000)) {
        std::string name, ignored;
        Instance_Name(name, ignored);
        Write_All(STDERR_FILENO, said);
        Write_All(STDERR_FILENO, std::string(Me()) + ": " + Server_Named(server) +
                                     " closed the connection; its sessions run on (attach again with: " +
                                     Instance_Prefix(name) + Me() + " --attach)\n");
        ::_exit(1);
    }
    // The server is gone without a word: whatever it asked of the terminal
    // is undone here.
    Write_All(STDOUT_FILENO, saved.undo);
    Write_All(STDERR_FILENO, said);
    Write_All(STDERR_FILENO, std::string(Me()) + ": the session server ended unexpectedly; its sessions are gone\n");
    ::_exit(1);
}

int Attach_Command() {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "%s: --attach needs a terminal (standard input and output are not one)\n", Me());
        return 1;
    }
    std::string name;
    reached r;
    if (Instance_Name(name, r.why)) r = Connect_System(name);
    if (r.fd < 0) {
        std::fputs(Unreached_Line(r, name).c_str(), stderr);
        return 1;
    }
    std::fflush(nullptr);
    Client_Run(r.fd, r.server, ANSWER_MS);
}

int Detach_Command() {
    std::string name;
    reached r;
    if (Instance_Name(name, r.why)) r = Connect_System(name);
    if (r.fd < 0) {
        std::fputs(Unreached_Line(r, name).c_str(), stderr);
        return 1;
    }
    message m;
    // A server that refused the connection has said so before closing it:
    // the answer is read even when the question could not be sent.
    Attach_Send(r.fd, Make(MSG_DETACH));
    bool answered = Wait_Message(r.fd, m, ANSWER_MS);
    ::close(r.fd);
    if (answered && m.kind == MSG_REFUSED && !Refused_Why(m.code).empty()) {
        std::fprintf(stderr, "%s: %s refused: %s\n", Me(), Server_Named(r.server).c_str(),
                     std::string(Refused_Why(m.code)).c_str());
        return 1;
    }
    if (!answered || m.kind != MSG_DONE) {
        std::fprintf(stderr, "%s: %s did not answer\n", Me(), Server_Named(r.server).c_str());
        return 1;
    }
    if (m.code != 0) {
        std::fprintf(stderr, "%s: the system (%s) is not attached to a terminal\n", Me(), System_Named(name).c_str());
        return 1;
    }
    return 0;
}

int List_Command() {
    std::string dir, why;
    int dfd = User_Dir_Open(dir, why);
    if (dfd < 0) {
        std::fprintf(stderr, "%s: %s\n", Me(), why.c_str());
        return 1;
    }
    std::vector<std::string> names;
    if (DIR* d = ::fdopendir(dfd)) {
        while (dirent* e = ::readdir(d)) {
            std::string f = e->d_name;
            if (f == socket_name("")) {
                names.push_back("");
            } else if (f.starts_with("server@") && f.ends_with(".sock") && f.size() > 12) {
                names.push_back(f.substr(7, f.size() - 12));
            }
        }
        ::closedir(d);
    } else {
        ::close(dfd);
    }
    std::sort(names.begin(), names.end());

    // Every system is asked at once, and waited for together: one that
    // does not answer costs the time-out once, not once each, and delays no
    // other. Those whose queue is full are tried again meanwhile.
    struct asked {
        std::string name;
        reached r;
        bool answered = false;
        bool closed = false;  // the connection ended without an answer
        message m;
    };
    std::vector<asked> all;
    int status = 0;
    const long long until = Now_Ms() + ANSWER_MS;
    for (const auto& name : names) {
        asked a;
        a.name = name;
        a.r = Connect_System(name, 0);
        if (!a.r.why.empty()) {
            std::fprintf(stderr, "%s: %s\n", Me(), a.r.why.c_str());
            status = 1;
            continue;
        }
        // A socket left by a killed server is no system.
        if (a.r.fd < 0 && !a.r.silent) continue;
        if (a.r.fd >= 0) Attach_Send(a.r.fd, Make(MSG_STATUS));
        all.push_back(std::move(a));
    }
    for (auto& a : all) {
        long long left = until - Now_Ms();
        if (a.r.fd >= 0 || left <= 0) continue;
        reached again = Connect_System(a.name, static_cast<int>(left));
        if (again.fd < 0 && again.silent) continue;
        a.r = again;  // connected, or ended meanwhile
        if (a.r.fd >= 0) Attach_Send(a.r.fd, Make(MSG_STATUS));
    }
    for (;;) {
        std::vector<pollfd> p;
        std::vector<asked*> waiting;
        for (auto& a : all) {
            if (a.r.fd < 0 || a.answered || a.closed) continue;
            p.push_back({a.r.fd, POLLIN, 0});
            waiting.push_back(&a);
        }
        long long left = until - Now_Ms();
        if (p.empty() || left <= 0) break;
        int n = ::poll(p.data(), p.size(), static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (p[i].revents == 0) continue;
            int nfds = 0;
            int rc = Attach_Recv(waiting[i]->r.fd, waiting[i]->m, nullptr, 0, &nfds);
            if (rc == 1) waiting[i]->answered = true;
            if (rc == 0 || rc == -1) waiting[i]->closed = true;
        }
    }
    int shown = 0;
    for (auto& a : all) {
        if (a.r.fd >= 0) ::close(a.r.fd);
        const std::string shown_name = a.name.empty() ? "(KORU_INSTANCE unset)" : a.name;
        const message& m = a.m;
        if (a.answered && m.kind == MSG_STATUS_IS) {
            std::printf("%s: %u session%s, in front \"%s\", %s since %s, server pid %d\n",
                        m.instance[0] ? m.instance : "(KORU_INSTANCE unset)", static_cast<unsigned>(m.sessions),
                        m.sessions == 1 ? "" : "s", m.front, m.attached ? "attached" : "detached",
                        Since_Text(m.since).c_str(), static_cast<int>(m.server_pid));
        } else if (a.answered && m.kind == MSG_REFUSED && !Refused_Why(m.code).empty()) {
            std::printf("%s: refused: %s, server pid %d\n", shown_name.c_str(),
                        std::string(Refused_Why(m.code)).c_str(), static_cast<int>(a.r.server));
        } else if (a.r.fd < 0 && a.r.silent) {
            std::printf("%s: not answering (its queue of connections is full)\n", shown_name.c_str());
        } else if (a.r.fd < 0) {
            continue;  // it ended meanwhile
        } else if (a.closed && Server_Ended(a.r.server, 1000)) {
            continue;  // it ended meanwhile
        } else {
            std::printf("%s: not answering, server pid %d%s\n", shown_name.c_str(), static_cast<int>(a.r.server),
                        Process_State(a.r.server) == 'T' ? " (stopped)" : "");
        }
        ++shown;
    }
    if (shown == 0 && status == 0) {
        std::fprintf(stderr, "%s: no system of this user is running\n", Me());
        return 1;
    }
    return status;
}

namespace {

// The socket made for the server this process is to start, until the
// server takes it; its file goes when this process ends before that.
bound_socket made;
pid_t made_by = 0;

void Remove_Made_At_Exit() {
    if (made_by == ::getpid()) Socket_Remove(made);
}

// Whether a server listens on the socket at sa (pid set when it says
// which); false when nobody does: the file is a killed server's.
bool Listened_On(const sockaddr_un& sa, pid_t& pid, std::string& why) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        why = std::string("cannot make a socket: ") + std::strerror(errno);
        return true;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    int err = errno;
    if (rc == 0) Peer_Is_Us(fd, &pid);
    ::close(fd);
    if (rc == 0 || err == EAGAIN) return true;
    if (err == ECONNREFUSED) return false;
    why = std::strerror(err);
    return true;
}

}  // namespace

bool Attach_Socket_Make(std::string& why) {
    if (made.fd >= 0) return true;
    std::string name;
    if (!Instance_Name(name, why)) return false;
    std::string dir;
    int dfd = User_Dir_Open(dir, why);
    if (dfd < 0) return false;
    const std::string file = socket_name(name);
    const std::string path = dir + "/" + file;
    sockaddr_un sa;
    struct stat st = {};
    pid_t pid = 0;
    std::string err;
    if (!Socket_Address(dfd, dir, file, sa)) {
        why = path + ": the path is too long for a socket";
    } else if (::fstatat(dfd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) why = path + ": " + std::strerror(errno);
    } else if (!S_ISSOCK(st.st_mode)) {
        why = path + " is " + Kind_Of(st.st_mode) + ", not a socket (remove it)";
    } else if (st.st_uid != ::geteuid()) {
        why = path + " is a socket of another user (owner " + std::to_string(st.st_uid) + "; remove it)";
    } else if (Listened_On(sa, pid, err)) {
        why = path + (err.empty() ? " is in use" + (pid > 0 ? " by process " + std::to_string(pid) : std::string())
                                  : ": " + err);
    } else if (::unlinkat(dfd, file.c_str(), 0) != 0) {
        why = path + ": cannot remove the socket a killed server left (" + std::strerror(errno) + ")";
    }
    if (!why.empty()) {
        ::close(dfd);
        return false;
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        why = path + ": cannot make the socket (" + std::strerror(errno) + ")";
        ::close(dfd);
        return false;
    }
    // Only the user may connect (the directory already sees to that).
    mode_t old = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::umask(old);
    if (rc != 0 || ::fstatat(dfd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        why = path + ": cannot make the socket (" + std::strerror(errno) + ")";
        ::close(fd);
        ::close(dfd);
        return false;
    }
    ::close(dfd);
    made.fd = fd;
    made.path = path;
    made.dev = st.st_dev;
    made.ino = st.st_ino;
    made_by = ::getpid();
    At_Exit(Remove_Made_At_Exit);
    return true;
}

bool Attach_Socket_Take(bound_socket& out, std::string& why) {
    if (made.fd < 0 && !Attach_Socket_Make(why)) return false;
    out = made;
    made = {};
    return true;
}

}  // namespace platform::client
