#include "platform/calls/channel.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/base/fds.h"
#include "platform/base/pty.h"
#include "platform/base/unique_fd.h"
#include "platform/client/terminal.h"
#include "platform/kernel/proc.h"
#include "platform/kernel/shm.h"
#include "platform/wire/protocol.h"
#include "platform/server/vt/history.h"
#include "platform/server/server.h"
#include "platform/server/session.h"
#include "platform/api/status.h"

namespace platform::client {

namespace {

struct channel_state {
    int fd[2] = {-1, -1};
    std::uint16_t start_failed = NO_ERROR;   // why the server could not be started
};
channel_state chan;
std::mutex chan_mutex[2];
std::mutex start_mutex;
std::atomic<std::uint32_t> next_seq{1};

bool Is_Channel(int fd) {
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return false;
    int type = 0;
    socklen_t len = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET;
}

// Before main: nima starts its shell on a second thread before its first
// call, and the shell must inherit neither the variable nor the descriptors.
__attribute__((constructor)) void Channel_From_Env() {
    const char* v = ::getenv(proto::CHANNEL_ENV);
    if (!v) return;
    char* end = nullptr;
    long a = std::strtol(v, &end, 10);
    long b = -1;
    if (end && *end == ',') b = std::strtol(end + 1, &end, 10);
    bool ok = end && *end == '\0' && a >= 0 && b >= 0 && a < 65536 && b < 65536 && a != b &&
              Is_Channel(static_cast<int>(a)) && Is_Channel(static_cast<int>(b));
    if (ok) {
        chan.fd[CALL] = static_cast<int>(a);
        chan.fd[WAIT] = static_cast<int>(b);
        for (int fd : chan.fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::unsetenv(proto::CHANNEL_ENV);
}

// The server's process as a daemon: nothing of the user's terminal (its
// standard descriptors go to /dev/null), and every signal back to its
// default action and unblocked, whatever the program had set. The working
// directory stays: sessions start where koru was started.
void Become_Daemon() {
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
        if (null_fd > 2) ::close(null_fd);
    }
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The server is forked from this process, and a fork copies the calling
// thread alone: another thread's locks would stay locked in the copy for
// good, and the thread itself (nima's shell thread) would go on in only one
// of the two.
bool Only_Thread() {
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return true;
    int tasks = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++tasks;
    ::closedir(d);
    return tasks <= 1;
}

std::uint16_t Start_Server() {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        ::fprintf(stderr, "%s: the session server needs a terminal (standard input and output are not one)\n",
                  program_invocation_short_name);
        chan.start_failed = ERROR_SMG_NO_TERMINAL;
        return chan.start_failed;
    }
    // A program started by hand, outside a system, that runs threads before
    // its first session call (nima: its shell thread) goes on without a
    // server: its calls fail, and its shell has the user's terminal itself.
    // Nor does a program built without the server (nima, whose shell thread
    // runs by then anyway).
    if (!Only_Thread() || server::Server_Main == nullptr) {
        chan.start_failed = ERROR_SMG_NOT_ALONE;
        return chan.start_failed;
    }
    // One line for whatever keeps the server from starting: the call fails
    // (koru then ends with 3), and the user learns why.
    auto Failed = [](std::uint16_t status, const char* what) {
        const std::string why = server::Failure_Text(what, errno);
        ::fprintf(stderr, "%s: the session server could not be started: %s\n", program_invocation_short_name,
                  why.c_str());
        chan.start_failed = status;
        return status;
    };
    int rows, cols;
    Tty_Size(STDOUT_FILENO, rows, cols);
    unique_fd master, slave;
    if (!Open_Pty(rows, cols, master, slave)) return Failed(ERROR_TOO_MANY_OPEN_FILES, "no pty");
    unique_fd call_srv, call_pgm, wait_srv, wait_pgm;
    if (!Seqpacket_Pair(call_srv, call_pgm) || !Seqpacket_Pair(wait_srv, wait_pgm))
        return Failed(ERROR_TOO_MANY_OPEN_FILES, "no channel");
    unique_fd link_client, link_srv;
    if (!Seqpacket_Pair(link_client, link_srv)) return Failed(ERROR_TOO_MANY_OPEN_FILES, "no socket for the terminal");

    // The history bound every session will have, when it is not as given.
    const std::string note = server::History_Limit_Note(program_invocation_short_name, ::getenv("KORU_HISTORY"));
    if (!note.empty()) ::fputs(note.c_str(), stderr);

    // A system that could not be attached again once its terminal goes
    // is not started (the program has most often made the socket already).
    attach::bound_socket listener;
    if (std::string why; !Attach_Socket_Take(listener, why)) {
        ::fprintf(stderr, "%s: the session server cannot be started: %s\n", program_invocation_short_name,
                  why.c_str());
        chan.start_failed = ERROR_SMG_NO_SOCKET;
        return chan.start_failed;
    }

    // What the program printed so far goes where its output went.
    ::fflush(nullptr);
    pid_t middle = ::fork();
    if (middle < 0) {
        attach::Socket_Remove(listener);
        return Failed(ERROR_NOT_ENOUGH_MEMORY, "no process");
    }
    if (middle > 0) {
        // This process stays on the user's terminal as its client: the
        // user's shell waits for it, and it exits with koru's status or on
        // a detach. It keeps nothing of the system but its socket.
        Shr_Locks_Passed();
        int st = 0;
        while (::waitpid(middle, &st, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            attach::Socket_Remove(listener);
            ::fprintf(stderr, "%s: the session server could not be started\n", program_invocation_short_name);
            chan.start_failed = ERROR_NOT_ENOUGH_MEMORY;
            return chan.start_failed;
        }
        ::close(listener.fd);
        Client_Run(link_client.release());
    }
    // The middle process: a session of its own, and the server's parent
    // only for as long as the fork takes, so the server is nobody's child
    // on the terminal and never gets one for its controlling terminal.
    ::setsid();
    pid_t server = ::fork();
    if (server != 0) ::_exit(server < 0 ? 1 : 0);
    pid_t pid = ::fork();
    if (pid < 0) ::_exit(1);
    if (pid > 0) {
        // The server: session 0's program is its child, so it reaps it and
        // passes its exit status to the terminal client. It alone goes back
        // to the default signals (session 0's program keeps what koru set),
        // and it runs at the user's normal priority whatever the program did
        // to its own (koru raises itself), and so do the pty holders it forks.
        Become_Daemon();
        ::prctl(PR_SET_NAME, "koru-server");   // how ps and the tests tell it from koru
        Restore_Normal_Priority();
        slave.reset();
        call_pgm.reset();
        wait_pgm.reset();
        link_client.reset();
        server::server_start st;
        st.pid0 = pid;
        st.master0 = master.release();
        st.call0 = call_srv.release();
        st.wait0 = wait_srv.release();
        st.link = link_srv.release();
        st.listener = listener;
        st.shared = Shr_Server_Take();
        server::Server_Main(st);
    }
    // The server's child goes on as session 0's program, on the new pty.
    Shr_Locks_Passed();
    ::close(listener.fd);
    master.reset();
    call_srv.reset();
    wait_srv.reset();
    link_client.reset();
    link_srv.reset();
    ::setsid();
    ::ioctl(slave.get(), TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave.get(), fd);
    slave.reset();
    chan.fd[CALL] = call_pgm.release();
    chan.fd[WAIT] = wait_pgm.release();
    return NO_ERROR;
}

std::uint16_t Send_All(int fd, const void* req, std::size_t len) {
    while (::send(fd, req, len, MSG_NOSIGNAL) < 0) {
        if (errno != EINTR) return ERROR_SMG_SERVER_GONE;
    }
    return NO_ERROR;
}

void Stamp(void* req, std::uint16_t flags) {
    proto::req_header h;
    std::memcpy(&h, req, sizeof h);
    h.version = proto::VERSION;
    h.seq = next_seq.fetch_add(1, std::memory_order_relaxed);
    h.flags = flags;
    h.reserved = 0;
    std::memcpy(req, &h, sizeof h);
}

}  // namespace

std::uint16_t Channel_Ensure() noexcept {
    std::lock_guard<std::mutex> g(start_mutex);
    if (chan.fd[CALL] >= 0) return NO_ERROR;
    if (chan.start_failed != NO_ERROR) return chan.start_failed;
    return Start_Server();
}

std::uint16_t Channel_Call(int which, void* req, std::size_t len, void* ans, std::size_t ans_max,
                           std::size_t* ans_len) noexcept {
    if (auto rc = Channel_Ensure(); rc != NO_ERROR) return rc;
    Stamp(req, 0);
    proto::req_header rh;
    std::memcpy(&rh, req, sizeof rh);
    std::lock_guard<std::mutex> g(chan_mutex[which]);
    int fd = chan.fd[which];
    if (auto rc = Send_All(fd, req, len); rc != NO_ERROR) return rc;
    for (;;) {
        ssize_t n = ::recv(fd, ans, ans_max, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ERROR_SMG_SERVER_GONE;
        if (static_cast<std::size_t>(n) < sizeof(proto::ans_header)) continue;
        proto::ans_header ah;
        std::memcpy(&ah, ans, sizeof ah);
        if (ah.seq != rh.seq) continue;   // an answer to a request nobody waits for any more
        if (ans_len) *ans_len = static_cast<std::size_t>(n);
        return ah.status;
    }
}

std::uint16_t Channel_Post(void* req, std::size_t len, int which) noexcept {
    if (auto rc = Channel_Ensure(); rc != NO_ERROR) return rc;
    Stamp(req, proto::REQF_NO_ANSWER);
    // A thread blocked in a wait holds the wait channel's mutex; a post is
    // one message in one send, so it cannot split an answer.
    if (which == WAIT) return Send_All(chan.fd[WAIT], req, len);
    std::lock_guard<std::mutex> g(chan_mutex[CALL]);
    return Send_All(chan.fd[CALL], req, len);
}

}  // namespace platform::client
