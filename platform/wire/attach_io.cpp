#include "platform/wire/attach_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform::attach {

message Make(std::uint16_t kind, std::int32_t code) {
    message m;
    std::memset(&m, 0, sizeof m);
    m.version = VERSION;
    m.kind = kind;
    m.code = code;
    return m;
}

bool Attach_Send(int fd, const message& m, const int* fds, int nfds, bool dontwait) {
    iovec iov = {const_cast<message*>(&m), sizeof m};
    msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char ctl[CMSG_SPACE(2 * sizeof(int))];
    if (nfds > 0) {
        std::memset(ctl, 0, sizeof ctl);
        mh.msg_control = ctl;
        mh.msg_controllen = CMSG_SPACE(static_cast<std::size_t>(nfds) * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(static_cast<std::size_t>(nfds) * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds, static_cast<std::size_t>(nfds) * sizeof(int));
    }
    int flags = MSG_NOSIGNAL | (dontwait ? MSG_DONTWAIT : 0);
    for (;;) {
        ssize_t n = ::sendmsg(fd, &mh, flags);
        if (n == static_cast<ssize_t>(sizeof m)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

int Attach_Recv(int fd, message& m, int* fds, int max_fds, int* nfds) {
    *nfds = 0;
    iovec iov = {&m, sizeof m};
    msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char ctl[CMSG_SPACE(8 * sizeof(int))];
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    ssize_t n;
    // A peer that closed before reading what was sent to it leaves a reset
    // to be reported first; what it sent before is read after that.
    do {
        n = ::recvmsg(fd, &mh, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (n < 0 && (errno == EINTR || errno == ECONNRESET));
    if (n == 0) return 0;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
    bool ok = n == static_cast<ssize_t>(sizeof m) && !(mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && m.version == VERSION;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int got;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            if (ok && *nfds < max_fds) {
                fds[(*nfds)++] = got;
            } else {
                ::close(got);
            }
        }
    }
    if (!ok) {
        for (int i = 0; i < *nfds; ++i) ::close(fds[i]);
        *nfds = 0;
        // The descriptors sent could not all be installed (too many open).
        const bool no_room = n == static_cast<ssize_t>(sizeof m) && m.version == VERSION &&
                             (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == MSG_CTRUNC;
        return no_room ? -3 : -1;
    }
    m.instance[NAME_MAX_LEN] = '\0';
    m.front[TITLE_MAX_LEN] = '\0';
    if (m.text_len > UNDO_MAX_LEN) m.text_len = UNDO_MAX_LEN;
    return 1;
}

bool Cred_Is_Us(const ucred& peer) { return peer.uid == ::geteuid(); }

bool Peer_Is_Us(int fd, pid_t* pid) {
    ucred cred = {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    if (pid) *pid = cred.pid;
    return Cred_Is_Us(cred);
}

bool Instance_Name(std::string& name, std::string& why) {
    const char* v = std::getenv("KORU_INSTANCE");
    name = v ? v : "";
    if (name.size() > NAME_MAX_LEN) {
        why = "KORU_INSTANCE is longer than 64 characters";
        return false;
    }
    for (char c : name) {
        bool fine = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        if (!fine) {
            why = "KORU_INSTANCE \"" + name + "\" may hold only letters, digits, '.', '_' and '-'";
            return false;
        }
    }
    return true;
}

std::string Instance_Prefix(const std::string& name) { return name.empty() ? "" : "KORU_INSTANCE=" + name + " "; }

bool Socket_Address(int dir_fd, const std::string& dir, const std::string& name, sockaddr_un& sa) {
    sa = {};
    sa.sun_family = AF_UNIX;
    std::string path = dir + "/" + name;
    if (path.size() >= sizeof sa.sun_path) path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
    if (path.size() >= sizeof sa.sun_path) return false;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return true;
}

void Socket_Remove(bound_socket& s) {
    if (s.fd < 0) return;
    struct stat st = {};
    if (::lstat(s.path.c_str(), &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino) ::unlink(s.path.c_str());
    ::close(s.fd);
    s.fd = -1;
}

char Process_State(pid_t pid) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    // The state follows the name in parentheses, which may hold anything.
    const char* close = std::strrchr(buf, ')');
    return close && close[1] == ' ' ? close[2] : 0;
}

bool Server_Ended(pid_t pid, int ms) {
    if (pid <= 0) return true;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        char st = Process_State(pid);
        return errno == ESRCH || st == 0 || st == 'Z' || st == 'X';
    }
    pollfd p = {fd, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return n != 0;
}

}  // namespace platform::attach
