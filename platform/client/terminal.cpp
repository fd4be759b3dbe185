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
#include <vector>

#include "platform/client/attach_io.h"
#include "platform/kernel/user_dir.h"

namespace platform::client {

namespace {

using namespace platform::attach;

const char* Me() { return program_invocation_short_name; }

// What the terminal was like when it was handed over.
struct saved_terminal {
    bool have_modes = false;
    termios modes = {};
    int flags[2] = {-1, -1};
    std::string undo;   // what the server asked of the terminal, to undo should it vanish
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

void Close_All_But(int keep) {
    std::vector<int> fds;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            int fd = std::atoi(e->d_name);
            if (fd != ::dirfd(d)) fds.push_back(fd);
        }
        ::closedir(d);
    }
    for (int fd : fds) {
        if (fd > STDERR_FILENO && fd != keep) ::close(fd);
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
        ::sigprocmask(SIG_UNBLOCK, &tstp, nullptr);   // delivered here: stopped until SIGCONT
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

// The connection to the system of this user named name; -1 with why set
// (empty why: no such system runs).
int Connect_System(const std::string& name, std::string& why) {
    std::string dir;
    int dfd = User_Dir_Open(dir, why);
    if (dfd < 0) return -1;
    std::string file = socket_name(name);
    struct stat st = {};
    int rc = ::fstatat(dfd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    ::close(dfd);
    std::string path = dir + "/" + file;
    if (rc != 0) {
        if (errno != ENOENT) why = path + ": " + std::strerror(errno);
        return -1;
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        why = path + " is not a socket of this user alone (owner " + std::to_string(st.st_uid) + ", mode " + mode +
              "): refused";
        return -1;
    }
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        why = path + ": the path is too long for a socket";
        return -1;
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("cannot make a socket: ") + std::strerror(errno);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int err = errno;
        ::close(fd);
        // Refused: a server that was killed left its socket behind.
        if (err != ECONNREFUSED && err != ENOENT) why = path + ": " + std::strerror(err);
        return -1;
    }
    if (!Peer_Is_Us(fd)) {
        ::close(fd);
        why = path + " is served by another user: refused";
        return -1;
    }
    return fd;
}

// Waits for one message for at most ms; false at the end of the
// connection or on time-out.
bool Wait_Message(int fd, message& m, int ms) {
    for (;;) {
        int nfds = 0;
        int rc = Attach_Recv(fd, m, nullptr, 0, &nfds);
        if (rc == 1) return true;
        if (rc != -2) return false;
        pollfd p = {fd, POLLIN, 0};
        int n = ::poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
    }
}

std::string No_System_Line() {
    std::string name, ignored;
    Instance_Name(name, ignored);
    std::string which = name.empty() ? "KORU_INSTANCE unset" : "KORU_INSTANCE=" + name;
    return std::string(Me()) + ": no system of this user is running (" + which + "); start one with: " +
           Instance_Prefix(name) + Me() + "\n";
}

std::string Since_Text(std::int64_t since) {
    time_t t = static_cast<time_t>(since);
    tm local = {};
    char buf[32] = "";
    if (::localtime_r(&t, &local)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

}  // namespace

void Client_Run(int link) {
    Close_All_But(link);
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
    ::signal(SIGPIPE, SIG_IGN);

    int detach_status = 0;
    bool suspending = false;
    std::string said;   // the server's lines for the user, written at the end
    bool wait_ok = Send_Attach(link);
    while (wait_ok) {
        pollfd p[2] = {{link, POLLIN, 0}, {sfd, POLLIN, 0}};
        int n = ::poll(p, sfd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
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
        switch (m.kind) {
        case MSG_EXIT:
            Restore_Terminal();
            Write_All(STDERR_FILENO, said);
            ::_exit(m.code & 0xFF);
        case MSG_SAY: said.append(m.text, m.text_len); break;
        case MSG_DETACHED:
        case MSG_DONE:
            Restore_Terminal();
            Write_All(STDERR_FILENO, Detached_Line(m.kind == MSG_DONE ? DETACH_ASKED : m.code));
            ::_exit(detach_status);
        case MSG_REFUSED:
            Restore_Terminal();
            Write_All(STDERR_FILENO,
                      std::string(Me()) +
                          (m.code == REFUSE_OWN_SESSION ? ": this terminal is one of the system's own sessions: not attached\n"
                           : m.code == REFUSE_NO_DESCRIPTORS
                               ? ": the session server has too many files open to take this terminal: not attached\n"
                               : ": the server could not use this terminal: not attached\n"));
            ::_exit(1);
        case MSG_UNDO: saved.undo.assign(m.text, m.text_len); break;
        case MSG_RELEASED: {
            Stop_Here();
            suspending = false;
            // SIGCONT brought us back; what came meanwhile is read first
            // (another terminal may have taken the system over).
            while (sfd >= 0 && ::read(sfd, &si, sizeof si) == sizeof si) {
            }
            Save_Terminal();
            pollfd q = {link, POLLIN, 0};
            if (::poll(&q, 1, 0) == 0) wait_ok = Send_Attach(link);
            break;
        }
        default: break;
        }
    }
    // The server is gone without a word: whatever it asked of the terminal
    // is undone here.
    Restore_Terminal();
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
    std::string name, why;
    int fd = Instance_Name(name, why) ? Connect_System(name, why) : -1;
    if (fd < 0) {
        std::fputs(why.empty() ? No_System_Line().c_str() : (std::string(Me()) + ": " + why + "\n").c_str(), stderr);
        return 1;
    }
    std::fflush(nullptr);
    Client_Run(fd);
}

int Detach_Command() {
    std::string name, why;
    int fd = Instance_Name(name, why) ? Connect_System(name, why) : -1;
    if (fd < 0) {
        std::fputs(why.empty() ? No_System_Line().c_str() : (std::string(Me()) + ": " + why + "\n").c_str(), stderr);
        return 1;
    }
    message m;
    bool answered = Attach_Send(fd, Make(MSG_DETACH)) && Wait_Message(fd, m, 5000) && m.kind == MSG_DONE;
    ::close(fd);
    if (!answered) {
        std::fprintf(stderr, "%s: the session server did not answer\n", Me());
        return 1;
    }
    if (m.code != 0) {
        std::fprintf(stderr, "%s: the system (%s) is not attached to a terminal\n", Me(),
                     name.empty() ? "KORU_INSTANCE unset" : ("KORU_INSTANCE=" + name).c_str());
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
    int shown = 0;
    int status = 0;
    for (const auto& name : names) {
        why.clear();
        int fd = Connect_System(name, why);
        if (fd < 0) {
            // A socket left by a killed server is no system; a refused one is said.
            if (!why.empty()) {
                std::fprintf(stderr, "%s: %s\n", Me(), why.c_str());
                status = 1;
            }
            continue;
        }
        message m;
        bool ok = Attach_Send(fd, Make(MSG_STATUS)) && Wait_Message(fd, m, 5000) && m.kind == MSG_STATUS_IS;
        ::close(fd);
        if (!ok) continue;
        std::printf("%s: %u session%s, in front \"%s\", %s since %s, server pid %d\n",
                    m.instance[0] ? m.instance : "(KORU_INSTANCE unset)", static_cast<unsigned>(m.sessions),
                    m.sessions == 1 ? "" : "s", m.front, m.attached ? "attached" : "detached",
                    Since_Text(m.since).c_str(), static_cast<int>(m.server_pid));
        ++shown;
    }
    if (shown == 0 && status == 0) {
        std::fprintf(stderr, "%s: no system of this user is running\n", Me());
        return 1;
    }
    return status;
}

}  // namespace platform::client
