#include "platform/server/attach.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/kernel/user_dir.h"
#include "platform/server/loop.h"
#include "platform/server/server.h"
#include "platform/server/session.h"
#include "platform/server/tty/tty.h"
#include "platform/wire/attach_io.h"

namespace platform::server {

namespace {

using namespace platform::attach;

// Connections beyond this are told so and closed at once: only the user's
// own processes connect, and none needs many.
constexpr std::size_t MAX_CONNS = 32;
constexpr long long SILENCE_NS = static_cast<long long>(SILENCE_MS) * 1'000'000;
// Messages read from one connection per wake-up.
constexpr int READ_BATCH = 16;
// How long the first client's terminal may take to arrive.
constexpr int FIRST_ATTACH_MS = 5000;
// A look at the attached client's state that found it running holds this
// long for a frame: the frame that echoes a key does not look again.
constexpr long long CLIENT_LOOK_NS = 20'000'000;

// What the fatal-signal handler tells and removes.
struct fatal_record {
    // The attached client's socket: the handler tells the client that the
    // terminal is restored already, so that the client does not undo it a
    // second time (every pop would then take one of the shell's).
    volatile sig_atomic_t fd;
    message restored_note;
    // The socket goes too: nobody is left to answer on it.
    const char* volatile path;
};
fatal_record fatal = {.fd = -1, .restored_note = {}, .path = nullptr};

long long Now_Ns() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The timer for the earliest deadline of a silent connection; disarmed when
// there is none.
void Arm_Silence(server& sv) {
    if (!sv.attach.silence) return;
    long long first = 0;
    for (const auto& c : sv.attach.conns) {
        if (c.silent_until != 0 && (first == 0 || c.silent_until < first)) first = c.silent_until;
    }
    if (first == sv.attach.silence_armed) return;
    sv.attach.silence_armed = first;
    itimerspec its = {};
    its.it_value.tv_sec = static_cast<time_t>(first / 1'000'000'000);
    its.it_value.tv_nsec = static_cast<long>(first % 1'000'000'000);
    // Not armed, it is tried again at the next change.
    if (::timerfd_settime(sv.attach.silence.get(), TFD_TIMER_ABSTIME, &its, nullptr) != 0) sv.attach.silence_armed = 0;
}

void On_Fatal_Restored() {
    int fd = fatal.fd;
    if (fd >= 0) ::send(fd, &fatal.restored_note, sizeof fatal.restored_note, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (const char* path = fatal.path) ::unlink(path);
}

void Set_Attached(server& sv, std::uint32_t id) {
    sv.attach.attached = id;
    const conn* c = nullptr;
    for (const auto& k : sv.attach.conns) {
        if (id != 0 && k.id == id) c = &k;
    }
    fatal.fd = c ? c->fd.get() : -1;
}

conn* Find(server& sv, std::uint32_t id) {
    for (auto& c : sv.attach.conns) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

void Tell(server& sv, std::uint32_t id, const message& m) {
    if (conn* c = Find(sv, id)) Attach_Send(c->fd.get(), m, nullptr, 0, true);
}

void Set_Detached(server& sv) {
    Set_Attached(sv, 0);
    sv.attach.since = ::time(nullptr);
}

// Closes the connection; a terminal attached through it is let go of,
// restored (its client was killed, the terminal is still the user's).
void Drop(server& sv, std::uint32_t id) {
    if (sv.attach.attached == id) {
        Loop_Let_Go(sv, true);
        Set_Detached(sv);
    }
    auto it = std::find_if(sv.attach.conns.begin(), sv.attach.conns.end(), [&](const conn& c) { return c.id == id; });
    if (it == sv.attach.conns.end()) return;
    Loop_Watch_Attach(sv, EPOLL_CTL_DEL, it->fd.get(), attach_watch::connection, id);
    sv.attach.conns.erase(it);
    Arm_Silence(sv);
    // Refused, the listener waits for the next connection to go.
    if (sv.attach.listen_paused)
        sv.attach.listen_paused =
            !Loop_Watch_Attach(sv, EPOLL_CTL_ADD, sv.attach.listen.get(), attach_watch::listener, 0);
}

// Lets go of the attached terminal and tells its client why.
void Detach(server& sv, std::int32_t why, bool restore) {
    if (sv.attach.attached == 0) return;
    std::uint32_t id = sv.attach.attached;
    Loop_Let_Go(sv, restore);
    Set_Detached(sv);
    Tell(sv, id, Make(MSG_DETACHED, why));
    Drop(sv, id);
}

dev_t Pty_Of(int master) {
    int n = -1;
    struct stat st = {};
    if (::ioctl(master, TIOCGPTN, &n) != 0) return 0;
    std::string path = "/dev/pts/" + std::to_string(n);
    return ::stat(path.c_str(), &st) == 0 ? st.st_rdev : 0;
}

// A system attached to one of its own sessions would read its own output
// as keys for ever.
bool Own_Session(server& sv, int fd) {
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    for (const auto& s : sv.sessions) {
        if (s->master && Pty_Of(s->master.get()) == st.st_rdev) return true;
    }
    return false;
}

void Take(server& sv, std::uint32_t id, int in, int out) {
    // Whoever had the terminal before gets it back as it was, then learns
    // that it was taken over.
    std::vector<std::uint32_t> others;
    for (const auto& c : sv.attach.conns) {
        if (c.terminal && c.id != id) others.push_back(c.id);
    }
    if (sv.attach.attached != 0 && sv.attach.attached != id) {
        Loop_Let_Go(sv, true);
        Set_Detached(sv);
    }
    for (std::uint32_t o : others) {
        Tell(sv, o, Make(MSG_DETACHED, DETACH_ELSEWHERE));
        Drop(sv, o);
    }
    if (!Loop_Take_Terminal(sv, in, out)) {
        Tell(sv, id, Make(MSG_REFUSED, REFUSE_NO_TERMINAL));
        Drop(sv, id);
        return;
    }
    Set_Attached(sv, id);
    if (conn* c = Find(sv, id); c && c->pid > 0) {
        std::string path = "/proc/" + std::to_string(c->pid) + "/stat";
        c->stat.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        c->running_until = 0;
    }
    sv.attach.since = ::time(nullptr);
    sv.attach.undo_sent.clear();
    if (conn* c = Find(sv, id)) c->terminal = true;
    message m = Make(MSG_ATTACHED);
    m.server_pid = static_cast<std::int32_t>(::getpid());
    Tell(sv, id, m);
}

// The client has closed its end.
bool Gone(server& sv, std::uint32_t id) {
    conn* c = Find(sv, id);
    if (!c) return true;
    pollfd p = {c->fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
}

void On_Attach(server& sv, std::uint32_t id, int* fds, int nfds) {
    int in = nfds > 0 ? fds[0] : -1;
    int out = nfds > 1 ? fds[1] : (in >= 0 ? ::fcntl(in, F_DUPFD_CLOEXEC, 3) : -1);
    std::int32_t refuse = 0;
    if (in < 0 || out < 0 || !::isatty(in) || !::isatty(out)) {
        refuse = REFUSE_NO_TERMINAL;
    } else if (Own_Session(sv, in) || Own_Session(sv, out)) {
        refuse = REFUSE_OWN_SESSION;
    }
    if (refuse != 0) {
        if (in >= 0) ::close(in);
        if (out >= 0 && out != in) ::close(out);
        Tell(sv, id, Make(MSG_REFUSED, refuse));
        Drop(sv, id);
        return;
    }
    Take(sv, id, in, out);
}

message Status(server& sv) {
    message m = Make(MSG_STATUS_IS);
    m.server_pid = static_cast<std::int32_t>(::getpid());
    std::uint16_t live = 0;
    for (const auto& s : sv.sessions) {
        if (s->sid != 0 && !s->pty_closed) ++live;
    }
    m.sessions = live;
    m.attached = sv.attach.attached != 0 ? 1 : 0;
    m.since = static_cast<std::int64_t>(sv.attach.since);
    if (conn* c = Find(sv, sv.attach.attached)) {
        pid_t pid = 0;
        Peer_Is_Us(c->fd.get(), &pid);
        m.client_pid = static_cast<std::int32_t>(pid);
    }
    std::snprintf(m.instance, sizeof m.instance, "%s", sv.attach.instance.c_str());
    const session& f = Front_Session(sv);
    std::snprintf(m.front, sizeof m.front, "%s", f.sid == 0 ? "koru" : f.title.c_str());
    return m;
}

void Handle(server& sv, std::uint32_t id, const message& m, int* fds, int nfds) {
    if (m.kind != MSG_ATTACH) {
        for (int i = 0; i < nfds; ++i) ::close(fds[i]);
        nfds = 0;
    }
    switch (m.kind) {
        case MSG_ATTACH:
            On_Attach(sv, id, fds, nfds);
            break;
        case MSG_RESIZE:
            if (id == sv.attach.attached) Loop_Resize(sv);
            break;
        case MSG_SUSPEND:
            if (id == sv.attach.attached) {
                Loop_Let_Go(sv, true);
                Set_Detached(sv);
            }
            Tell(sv, id, Make(MSG_RELEASED));
            break;
        case MSG_DETACH:
            if (sv.attach.attached == 0) {
                Tell(sv, id, Make(MSG_DONE, 1));
            } else if (sv.attach.attached == id) {
                Detach(sv, DETACH_ASKED, true);
            } else {
                Detach(sv, DETACH_ASKED, true);
                Tell(sv, id, Make(MSG_DONE, 0));
            }
            break;
        case MSG_STATUS:
            Tell(sv, id, Status(sv));
            break;
        default:
            break;
    }
}

// The socket the program bound before the server existed: listened on
// here, so that SO_PEERCRED names the server to every client.
// A socket that cannot be served is removed: no attach would be answered.
void Listen(server& sv, const bound_socket& listener) {
    if (listener.fd < 0) return;
    if (::listen(listener.fd, 16) != 0 ||
        !Loop_Watch_Attach(sv, EPOLL_CTL_ADD, listener.fd, attach_watch::listener, 0)) {
        bound_socket b = listener;
        Socket_Remove(b);
        return;
    }
    unique_fd fd(listener.fd);
    sv.attach.dev = listener.dev;
    sv.attach.ino = listener.ino;
    sv.attach.path = listener.path;
    fatal.path = sv.attach.path.c_str();
    sv.attach.listen = std::move(fd);
    sv.attach.spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Without the timer a silent connection holds its place until it goes.
    sv.attach.silence.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (sv.attach.silence && !Loop_Watch_Attach(sv, EPOLL_CTL_ADD, sv.attach.silence.get(), attach_watch::timer, 0))
        sv.attach.silence.reset();
}

// silent_counts: whether it must speak in time (not the first client's link:
// that is ours). 0 when it cannot be watched: it is closed, and its client
// learns no more than that.
std::uint32_t Add_Conn(server& sv, int fd, bool silent_counts = true) {
    conn c;
    c.fd.reset(fd);
    Peer_Is_Us(fd, &c.pid);
    c.id = sv.attach.next_id++;
    if (sv.attach.next_id == 0) sv.attach.next_id = 1;
    if (silent_counts) c.silent_until = Now_Ns() + SILENCE_NS;
    std::uint32_t id = c.id;
    if (!Loop_Watch_Attach(sv, EPOLL_CTL_ADD, fd, attach_watch::connection, id)) return 0;
    sv.attach.conns.push_back(std::move(c));
    Arm_Silence(sv);
    return id;
}

}  // namespace

void Attach_Setup(server& sv, int link, const bound_socket& listener) {
    std::string why;
    if (!Instance_Name(sv.attach.instance, why)) sv.attach.instance.clear();
    sv.attach.since = ::time(nullptr);
    fatal.restored_note = Make(MSG_UNDO);
    tty_state.on_fatal = On_Fatal_Restored;
    Listen(sv, listener);
    if (link < 0) return;
    std::uint32_t id = Add_Conn(sv, link, false);
    if (id == 0) return;
    Find(sv, id)->first = true;
    pollfd p = {link, POLLIN, 0};
    while (::poll(&p, 1, FIRST_ATTACH_MS) < 0 && errno == EINTR) {
    }
    Attach_On_Client(sv, id, 0);
}

namespace {

// Out of descriptors: the connection waiting is taken with the reserve and
// told so, or, with no reserve, the listener is left alone until a
// connection of the server's goes.
void Refuse_For_Want_Of_Descriptors(server& sv) {
    if (!sv.attach.spare) {
        sv.attach.listen_paused = true;
        Loop_Watch_Attach(sv, EPOLL_CTL_DEL, sv.attach.listen.get(), attach_watch::listener, 0);
        return;
    }
    sv.attach.spare.reset();
    int fd = ::accept4(sv.attach.listen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        Attach_Send(fd, Make(MSG_REFUSED, REFUSE_NO_DESCRIPTORS), nullptr, 0, true);
        ::close(fd);
    }
    sv.attach.spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace

void Attach_On_Listen(server& sv) {
    for (;;) {
        int fd = ::accept4(sv.attach.listen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) Refuse_For_Want_Of_Descriptors(sv);
            return;
        }
        if (!Peer_Is_Us(fd)) {
            ::close(fd);
            continue;
        }
        // A client that has gone and is not yet dropped holds no place.
        if (sv.attach.conns.size() >= MAX_CONNS) {
            std::vector<std::uint32_t> gone;
            for (const auto& c : sv.attach.conns) {
                if (Gone(sv, c.id)) gone.push_back(c.id);
            }
            for (std::uint32_t id : gone) Drop(sv, id);
        }
        if (sv.attach.conns.size() >= MAX_CONNS) {
            Attach_Send(fd, Make(MSG_REFUSED, REFUSE_TOO_MANY), nullptr, 0, true);
            ::close(fd);
            continue;
        }
        Add_Conn(sv, fd);
    }
}

void Attach_On_Client(server& sv, std::uint32_t id, std::uint32_t events) {
    // What a client that has gone asked for is not done: it gave up waiting
    // (the server was stopped, or slow) and said that nothing was done; the
    // terminal of an attach it gave up on is its shell's again.
    if (Gone(sv, id)) {
        Drop(sv, id);
        return;
    }
    for (int i = 0; i < READ_BATCH; ++i) {
        conn* c = Find(sv, id);
        if (!c) return;
        message m;
        int fds[2];
        int nfds = 0;
        int rc = Attach_Recv(c->fd.get(), m, fds, 2, &nfds);
        if (rc == -2) break;
        if (rc == -3 && m.kind == MSG_ATTACH) {
            // No descriptor left for the terminal. The system that the
            // client was starting could never be seen: it ends, saying why.
            if (c->first && c->terminal == false) {
                Loop_Note(sv, std::string(program_invocation_short_name) + ": " +
                                  Failure_Text("the session server could not take the terminal", EMFILE) + "\n");
                Loop_End(sv, 3);
            }
            Tell(sv, id, Make(MSG_REFUSED, REFUSE_NO_DESCRIPTORS));
            Drop(sv, id);
            return;
        }
        if (rc != 1) {
            Drop(sv, id);
            return;
        }
        Handle(sv, id, m, fds, nfds);
        // A terminal client is silent as long as its terminal is
        // attached; any other has its time again after each message.
        if (conn* k = Find(sv, id)) k->silent_until = k->terminal ? 0 : Now_Ns() + SILENCE_NS;
    }
    Arm_Silence(sv);
    if ((events & (EPOLLHUP | EPOLLERR)) && !(events & EPOLLIN)) Drop(sv, id);
}

void Attach_On_Silence(server& sv) {
    std::uint64_t expirations;
    while (::read(sv.attach.silence.get(), &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    sv.attach.silence_armed = 0;
    const long long now = Now_Ns();
    std::vector<std::uint32_t> due;
    for (const auto& c : sv.attach.conns) {
        if (c.silent_until != 0 && c.silent_until <= now) due.push_back(c.id);
    }
    for (std::uint32_t id : due) {
        conn* c = Find(sv, id);
        if (!c) continue;
        // What came while the server could not look (it was stopped) is
        // read, not thrown away with the connection.
        pollfd p = {c->fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            Attach_On_Client(sv, id, 0);
        } else {
            Drop(sv, id);
        }
    }
    Arm_Silence(sv);
}

bool Attach_Client_Stopped(server& sv, bool for_frame) {
    if (tty_state.out_fd < 0) return true;
    if (sv.attach.attached == 0) return false;
    conn* c = Find(sv, sv.attach.attached);
    if (!c || !c->stat) return false;
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long now_ns = static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    if (for_frame && now_ns < c->running_until) return false;
    // Kept open: a look is one read, a few microseconds.
    char buf[512];
    ssize_t n = ::pread(c->stat.get(), buf, sizeof buf - 1, 0);
    if (n <= 0) return false;
    buf[n] = '\0';
    // The state follows the name in parentheses, which may hold anything.
    const char* close = std::strrchr(buf, ')');
    if (!close || close[1] != ' ' || (close[2] != 'T' && close[2] != 't')) {
        c->running_until = now_ns + CLIENT_LOOK_NS;
        return false;
    }
    // As a suspend it asked for: the client attaches again when continued.
    Loop_Let_Go(sv, true);
    Set_Detached(sv);
    return true;
}

bool Attach_Hung_Up(server& sv) {
    if (!sv.attach.listen) return false;
    Detach(sv, DETACH_HANGUP, false);
    Loop_Let_Go(sv, false);
    return true;
}

void Attach_Sync_Undo(server& sv) {
    if (sv.attach.attached == 0) return;
    char buf[TTY_UNDO_MAX];
    std::size_t n = Tty_Undo_Bytes(buf, sizeof buf);
    if (n > UNDO_MAX_LEN || sv.attach.undo_sent == std::string_view(buf, n)) return;
    message m = Make(MSG_UNDO);
    m.text_len = static_cast<std::uint16_t>(n);
    std::memcpy(m.text, buf, n);
    Tell(sv, sv.attach.attached, m);
    sv.attach.undo_sent.assign(buf, n);
}

namespace {

void Say(int fd, const std::string& line) {
    message m = Make(MSG_SAY);
    m.text_len = static_cast<std::uint16_t>(std::min(line.size(), UNDO_MAX_LEN));
    std::memcpy(m.text, line.data(), m.text_len);
    Attach_Send(fd, m);
}

}  // namespace

void Attach_End(server& sv, int code, const std::vector<std::string>& notes) {
    struct stat st = {};
    if (sv.attach.listen && ::lstat(sv.attach.path.c_str(), &st) == 0 && st.st_dev == sv.attach.dev &&
        st.st_ino == sv.attach.ino)
        ::unlink(sv.attach.path.c_str());
    fatal.path = nullptr;
    sv.attach.listen.reset();
    for (auto& c : sv.attach.conns) {
        if (!c.terminal && !c.first) continue;
        for (const auto& line : notes) Say(c.fd.get(), line);
        Attach_Send(c.fd.get(), Make(MSG_EXIT, code));
    }
    sv.attach.conns.clear();
}

void Attach_Fail_First(int link, const std::string& line, int code) {
    if (link < 0) return;
    Say(link, line);
    Attach_Send(link, Make(MSG_EXIT, code));
}

}  // namespace platform::server
