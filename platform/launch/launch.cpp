// The start of a system, linked into the programs that may start one
// (koru): the process that makes the first session call without a channel
// makes session 0's pty, channels and the socket pair for its terminal and
// forks. It stays on the user's terminal as its terminal client; a middle
// process in a session of its own forks the session server and exits, so
// the server is nobody's child on the terminal; the server forks session
// 0's program on the new pty, where the call returns with its channels.
//
// The calls find this through Channel_Set_Starter, given before main: a
// program that does not link it (nima) never has the server's code.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/api/status.h"
#include "platform/base/fds.h"
#include "platform/base/pty.h"
#include "platform/base/unique_fd.h"
#include "platform/calls/channel.h"
#include "platform/client/terminal.h"
#include "platform/kernel/proc.h"
#include "platform/kernel/shm.h"
#include "platform/server/loop.h"
#include "platform/server/session.h"
#include "platform/server/vt/history.h"
#include "platform/server/vt/vt.h"
#include "platform/wire/attach_io.h"

namespace platform::launch {

namespace {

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

std::uint16_t Start_Server(int& call_fd, int& wait_fd) {
    // A program that runs threads before its first session call (nima
    // started by hand, outside a system: its shell thread) goes on without
    // a server: its calls fail, and its shell has the user's terminal itself.
    if (!Only_Thread()) return ERROR_SMG_NOT_ALONE;
    // One line for whatever keeps the server from starting: the call fails
    // (koru then ends with 3), and the user learns why.
    auto Failed = [](std::uint16_t status, const char* what) {
        const std::string why = server::Failure_Text(what, errno);
        ::fprintf(stderr, "%s: the session server could not be started: %s\n", program_invocation_short_name,
                  why.c_str());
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
    const std::string clip = server::Clipboard_Note(program_invocation_short_name, ::getenv("KORU_CLIPBOARD"));
    if (!clip.empty()) ::fputs(clip.c_str(), stderr);

    // A system that could not be attached again once its terminal goes
    // is not started (the program has most often made the socket already).
    attach::bound_socket listener;
    if (std::string why; !client::Attach_Socket_Take(listener, why)) {
        ::fprintf(stderr, "%s: the session server cannot be started: %s\n", program_invocation_short_name, why.c_str());
        return ERROR_SMG_NO_SOCKET;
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
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        ::close(listener.fd);
        client::Client_Run(link_client.release());
    }
    // The middle process: a session of its own, and the server's parent
    // only for as long as the fork takes, so the server is nobody's child
    // on the terminal and never gets one for its controlling terminal.
    ::setsid();
    pid_t server_pid = ::fork();
    if (server_pid != 0) ::_exit(server_pid < 0 ? 1 : 0);
    pid_t pid = ::fork();
    if (pid < 0) ::_exit(1);
    if (pid > 0) {
        // The server: session 0's program is its child, so it reaps it and
        // passes its exit status to the terminal client. It alone goes back
        // to the default signals (session 0's program keeps what koru set),
        // and it runs at the user's normal priority whatever the program did
        // to its own (koru raises itself), and so do the pty holders it forks.
        Become_Daemon();
        ::prctl(PR_SET_NAME, "koru-server");  // how ps and the tests tell it from koru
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
    call_fd = call_pgm.release();
    wait_fd = wait_pgm.release();
    return NO_ERROR;
}

[[maybe_unused]] const bool given = (calls::Channel_Set_Starter(Start_Server), true);

}  // namespace

}  // namespace platform::launch
