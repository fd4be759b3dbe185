// koru-pty: see pty_holder.h. Plain C library calls only, so that every
// session's holder stays small.
#include "platform/sesmgr/pty_holder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/kernel/tree.h"

int main(int argc, char** argv) {
    using platform::sesmgr::holder_report;
    char* end = nullptr;
    const long report_fd = argc >= 3 ? strtol(argv[1], &end, 10) : -1;
    if (argc < 3 || end == argv[1] || *end != '\0' || report_fd < 3 || report_fd > 65535 ||
        fcntl(static_cast<int>(report_fd), F_SETFD, FD_CLOEXEC) != 0) {
        fputs("usage: koru-pty REPORT_FD PROGRAM [ARGUMENT...]\n"
              "(the session server starts it for each session, on the session's pty)\n",
              stderr);
        return 2;
    }
    const int report = static_cast<int>(report_fd);
    int e = 0;
    // The server spawns it as a session leader already; by hand, it becomes one.
    if (getsid(0) != getpid() && setsid() < 0) e = errno;
    if (e == 0 && ioctl(STDIN_FILENO, TIOCSCTTY, 0) < 0) e = errno;
    // Orphans of the session come back here, so they are waited for.
    if (e == 0 && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) e = errno;
    pid_t program = e == 0 ? fork() : -1;
    if (e == 0 && program < 0) e = errno;
    if (program == 0) {
        execvp(argv[2], argv + 2);
        const int err = errno;
        ssize_t w = write(report, &err, sizeof err);
        (void)w;
        _exit(127);
    }
    const holder_report rep = {program, e};
    ssize_t w = write(report, &rep, sizeof rep);
    (void)w;
    // Nothing of the server's is kept open but the pty: the program's
    // channels and the shared block are the program's own.
    close_range(3, ~0U, 0);
    if (e != 0) _exit(127);
    int status = 0;
    platform::Wait_Tree(program, &status, nullptr);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
