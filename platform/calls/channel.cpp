#include "platform/calls/channel.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/api/status.h"
#include "platform/wire/protocol.h"

namespace platform::calls {

namespace {

struct channel_state {
    int fd[2] = {-1, -1};
    std::uint16_t start_failed = NO_ERROR;  // why the server could not be started
    server_starter starter = nullptr;       // Channel_Set_Starter's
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

std::uint16_t Start_Server() {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        ::fprintf(stderr, "%s: the session server needs a terminal (standard input and output are not one)\n",
                  program_invocation_short_name);
        chan.start_failed = ERROR_SMG_NO_TERMINAL;
        return chan.start_failed;
    }
    // A program built without the server (nima, which never starts one)
    // goes on without it: its calls fail.
    if (chan.starter == nullptr) {
        chan.start_failed = ERROR_SMG_NOT_ALONE;
        return chan.start_failed;
    }
    int call_fd = -1, wait_fd = -1;
    if (const std::uint16_t rc = chan.starter(call_fd, wait_fd); rc != NO_ERROR) {
        chan.start_failed = rc;
        return rc;
    }
    chan.fd[CALL] = call_fd;
    chan.fd[WAIT] = wait_fd;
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
    h.flags = static_cast<std::uint16_t>(h.flags | flags);  // what the request says of itself stays
    h.reserved = 0;
    std::memcpy(req, &h, sizeof h);
}

}  // namespace

void Channel_Set_Starter(server_starter start) noexcept { chan.starter = start; }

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
        if (ah.seq != rh.seq) continue;  // an answer to a request nobody waits for any more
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

}  // namespace platform::calls
