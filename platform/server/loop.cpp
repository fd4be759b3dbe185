#include "platform/server/loop.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>

#include "platform/api/status.h"
#include "platform/base/cp437.h"
#include "platform/base/fds.h"
#include "platform/base/pty.h"
#include "platform/kernel/words.h"
#include "platform/server/attach.h"
#include "platform/server/chain.h"
#include "platform/server/input.h"
#include "platform/server/requests.h"
#include "platform/server/server.h"
#include "platform/server/standin.h"
#include "platform/server/terminfo.h"
#include "platform/server/tty/render.h"
#include "platform/server/tty/tty.h"
#include "platform/server/tty/view.h"

namespace platform::server {

int (*loop_epoll_ctl)(int epfd, int op, int fd, epoll_event* event) = ::epoll_ctl;

namespace {

enum : std::uint64_t {
    TAG_TTY = 1,
    TAG_SIGNAL,
    TAG_MASTER,
    TAG_CALL,
    TAG_WAIT,
    TAG_TTY_OUT,
    TAG_LISTEN,
    TAG_CLIENT,
    TAG_SILENCE
};

// Bytes read from the front session's pty per wake-up: a flood in front
// cannot starve the keyboard.
constexpr std::size_t PTY_READ_CAP = 64 * 1024;
// Background sessions' output is read after everything else that is ready,
// a slice per session and a turn's worth in all, before the loop looks
// again for keys, requests and the front session's output: the user's
// typing in front is served first however much the others print.
constexpr std::size_t BACKGROUND_SLICE = 8 * 1024;
constexpr std::size_t BACKGROUND_TURN = 16 * 1024;
constexpr std::size_t MAX_SESSIONS = 64;
// Frames under a flood of output: at most one per FRAME_INTERVAL. Output of
// less than FLOOD_BYTES since the last frame (a key's echo, a prompt) is
// drawn at once, never held for a timer.
constexpr auto FRAME_INTERVAL = std::chrono::milliseconds(16);
constexpr std::size_t FLOOD_BYTES = 2048;
constexpr auto HANGUP_GRACE = std::chrono::milliseconds(500);
// Session 0's output passed straight through waits in the terminal's queue
// up to this much; beyond it its pty is not read until the terminal takes
// some. (Frames never pile up: none is made while any output waits.)
constexpr std::size_t PASSTHROUGH_QUEUE_MAX = 64 * 1024;
// A session whose answers to its program's queries (cursor position
// reports, say) wait for its pty past this much is not read until its
// program has taken some, so nothing more is answered meanwhile and a key
// waits behind no more than this. Its output is read on otherwise: a
// program that echoes what it is given must be able to write.
constexpr std::size_t PTY_ANSWERS_MAX = 16 * 1024;
// Bytes read from the terminal per wake-up: a paste coming in cannot keep
// the loop from the monitors that read it, the sessions' output or an
// attach.
constexpr std::size_t TTY_READ_CAP = 64 * 1024;
constexpr int LAST_WORDS_ROWS = 10;

std::uint64_t Tag(std::uint64_t kind, std::uint32_t id) { return kind | static_cast<std::uint64_t>(id) << 8; }

// False (errno set) when the set refuses.
bool Epoll_Set(server& sv, int op, int fd, std::uint32_t events, std::uint64_t tag) {
    epoll_event ev = {};
    ev.events = events;
    ev.data.u64 = tag;
    return loop_epoll_ctl(sv.loop.epoll_fd, op, fd, &ev) == 0;
}

session* Any_Session(server& sv, std::uint16_t sid) {
    for (auto& s : sv.sessions) {
        if (s->sid == sid) return s.get();
    }
    return nullptr;
}

// The flag comes down however the feed ends: short of memory it throws,
// and a flag left up took every key after it for an answer, until so many
// stood unread that the session's output was no longer read at all.
struct feed_scope {
    explicit feed_scope(session& s) : s(s) { s.feeding = true; }
    ~feed_scope() { s.feeding = false; }
    feed_scope(const feed_scope&) = delete;
    feed_scope& operator=(const feed_scope&) = delete;
    session& s;
};

void On_Answer(const char* bytes, std::size_t len, void* user) {
    session& s = *static_cast<session*>(user);
    if (s.feeding && len > 0) {
        std::uint64_t at = s.out_base + s.pty_out.size();
        if (!s.answers.empty() && s.answers.back().second == at) {
            s.answers.back().second += len;
        } else {
            s.answers.emplace_back(at, at + len);
        }
        s.answers_queued += len;
    }
    s.pty_out.append(bytes, len);
}

// n bytes of pty_out were taken (or dropped).
void Taken_Input(session& s, std::size_t n) {
    n = std::min(n, s.pty_out.size());
    s.pty_out.pop_front(n);
    s.out_base += n;
    while (!s.answers.empty() && s.answers.front().first < s.out_base) {
        auto& a = s.answers.front();
        std::uint64_t gone = std::min(a.second, s.out_base) - a.first;
        s.answers_queued -= static_cast<std::size_t>(gone);
        a.first += gone;
        if (a.first == a.second) s.answers.pop_front();
    }
}

// A pty is read unless what it would give could only pile up: session 0's
// output passed through to a terminal that does not take it, or the answers
// to a program's queries (a cursor position report, say) that it does not
// read, behind which its keys would wait.
bool Master_Readable(server& sv, const session& s) {
    if (s.answers_queued > PTY_ANSWERS_MAX) return false;
    return !(sv.passthrough && s.sid == 0 && Tty_Queued(sv.out) > PASSTHROUGH_QUEUE_MAX);
}

void Pty_Closed(server& sv, session& s) {
    if (s.master) ::epoll_ctl(sv.loop.epoll_fd, EPOLL_CTL_DEL, s.master.get(), nullptr);
    s.master.reset();
    s.pty_closed = true;
    Taken_Input(s, s.pty_out.size());
    Input_Program_Ready(sv, s);
}

// A session whose pty or channels the set no longer watches would never be
// read again: it ends as if its pty had closed, and the user learns why
// once the system has ended. Without session 0 the system ends.
void Lost_Watch(server& sv, session& s, int err) {
    Loop_Note(sv, std::string(program_invocation_short_name) + ": session " + std::to_string(s.sid) +
                      " ended: " + Failure_Text("it could no longer be watched", err) + "\n");
    if (s.sid == 0) sv.loop.session0_lost = true;
    Pty_Closed(sv, s);
}

void Watch_Master(server& sv, session& s) {
    if (!s.master) return;
    bool in = Master_Readable(sv, s);
    std::uint32_t events = (in ? EPOLLIN : 0u) | (s.want_out ? EPOLLOUT : 0u);
    if (in == s.reading && events == s.watched_events) return;
    s.reading = in;
    s.watched_events = events;
    if (!Epoll_Set(sv, EPOLL_CTL_MOD, s.master.get(), events, Tag(TAG_MASTER, s.sid))) Lost_Watch(sv, s, errno);
}

// The session's pty and channels into the set; false (errno set) when one
// is refused (the set lets go of the others as their descriptors close).
bool Watch_Session(server& sv, session& s) {
    if (!Epoll_Set(sv, EPOLL_CTL_ADD, s.master.get(), EPOLLIN, Tag(TAG_MASTER, s.sid)) ||
        !Epoll_Set(sv, EPOLL_CTL_ADD, s.chan[0].fd.get(), EPOLLIN, Tag(TAG_CALL, s.sid)) ||
        !Epoll_Set(sv, EPOLL_CTL_ADD, s.chan[1].fd.get(), EPOLLIN, Tag(TAG_WAIT, s.sid)))
        return false;
    s.reading = true;
    s.watched_events = EPOLLIN;
    return true;
}

void Add_Session(server& sv, std::unique_ptr<session> sp) {
    session& s = *sp;
    sv.sessions.push_back(std::move(sp));
    s.scr.answer = On_Answer;
    s.scr.answer_user = &s;
    s.scr.pixels = Terminal_Pixels;
}

// The front session's bell reaches the terminal (in passthrough it went
// with the output); a background one's marks the session in the title.
void Ring(server& sv, session& s) {
    s.scr.bells = 0;
    if (s.sid != sv.front_sid) {
        if (!s.rang) sv.render.title_known = false;
        s.rang = true;
    } else if (!(sv.passthrough && s.sid == 0)) {
        Tty_Write(sv.out, "\a", 1);
    }
}

// The front session's clipboard write reaches the terminal (in
// passthrough it went with the output); a background one's is dropped, its
// program not being the one the user works with.
void Clipboard(server& sv, session& s) {
    if (s.sid == sv.front_sid && !(sv.passthrough && s.sid == 0))
        Tty_Write(sv.out, s.scr.clipboard.data(), s.scr.clipboard.size());
    s.scr.clipboard.clear();
}

// The session's title, which sessions rang in the background (each by its
// title: the number the user knows a session by is its program's, not the
// server's), and the front program's own title (the mark before it, so that
// a long one never hides it).
std::string Shown_Title(const server& sv, const session& f) {
    std::string t = f.title;
    const char* sep = " (bell: ";
    for (const auto& s : sv.sessions) {
        if (!s->rang) continue;
        t += sep;
        t += s->title.empty() ? "session " + std::to_string(s->sid) : s->title;
        sep = ", ";
    }
    if (*sep == ',') t += ')';
    if (std::string own = Render_Sanitise_Title(f.scr.st.title); !own.empty()) {
        t += " - ";
        t += own;
    }
    return t;
}

// Returns true when the cap was reached with output left behind.
bool Read_Pty(server& sv, session& s, std::size_t cap) {
    std::size_t total = 0;
    while (s.master && total < cap && Master_Readable(sv, s)) {
        ssize_t n = ::read(s.master.get(), sv.loop.read_buf, sizeof sv.loop.read_buf);
        if (n > 0) {
            if (sv.passthrough && s.sid == 0) {
                Tty_Write(sv.out, sv.loop.read_buf, static_cast<std::size_t>(n));
                sv.loop.line_open = sv.loop.read_buf[n - 1] != '\n';
            }
            {
                feed_scope in_feed(s);
                Vt_Feed(s.scr, sv.loop.read_buf, static_cast<std::size_t>(n));
            }
            if (s.scr.bells != 0) Ring(sv, s);
            if (std::exchange(s.scr.title_changed, false) && s.sid == sv.front_sid) sv.render.title_known = false;
            if (!s.scr.clipboard.empty()) Clipboard(sv, s);
            total += static_cast<std::size_t>(n);
            s.bytes_since_frame += static_cast<std::size_t>(n);
            if (static_cast<std::size_t>(n) < sizeof sv.loop.read_buf) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // EIO: every holder of the pty's other side has gone.
        Pty_Closed(sv, s);
        break;
    }
    if (!s.pty_out.empty()) Loop_Flush_Pty(sv, s);
    return s.master && total >= cap;
}

bool Program_Failed(int st) { return WIFEXITED(st) && WEXITSTATUS(st) > 0 && WEXITSTATUS(st) < 128; }

// The rows of the screen as text, blank rows around them dropped, at most
// the last LAST_WORDS_ROWS.
std::string Screen_Text(screen& scr) {
    std::vector<std::string> rows;
    for (int r = 0; r < scr.rows; ++r) {
        std::string line;
        for (int c = 0; c < scr.cols; ++c) {
            term_cell t = Screen_Cell(scr, r, c);
            if (t.width == 0) continue;
            for (std::uint32_t cp : t.chars) {
                if (cp == 0) break;
                char buf[4];
                line.append(buf, static_cast<std::size_t>(Utf8_Encode(cp, buf)));
            }
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        rows.push_back(std::move(line));
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    std::size_t first = 0;
    while (first < rows.size() && rows[first].empty()) ++first;
    if (rows.size() - first > LAST_WORDS_ROWS) first = rows.size() - LAST_WORDS_ROWS;
    std::string text;
    for (std::size_t i = first; i < rows.size(); ++i) text += rows[i] + "\r\n";
    return text;
}

void Note_Status(server& sv, pid_t pid, int st) {
    for (auto& w : sv.loop.ended) {
        if (w.pid != pid) continue;
        w.reaped = true;
        w.failed = Program_Failed(st);
    }
}

void Keep_Last_Words(server& sv, session& s) {
    if (s.exited && !Program_Failed(s.wait_status)) return;
    last_words w;
    w.pid = s.pid;
    w.text = Screen_Text(s.scr);
    w.reaped = s.exited;
    w.failed = s.exited;
    if (!w.text.empty()) sv.loop.ended.push_back(std::move(w));
}

void Say_Last_Words(server& sv) {
    std::vector<std::string> said;
    for (const auto& w : sv.loop.ended) {
        if (!w.failed || std::find(said.begin(), said.end(), w.text) != said.end()) continue;
        Tty_Write(sv.out, w.text.data(), w.text.size());
        said.push_back(w.text);
    }
}

// The server's own lines for the user: what could not be done, each once.
std::vector<std::string> End_Notes(server& sv) {
    std::vector<std::string> lines = sv.loop.notes;
    for (const auto& f : sv.loop.start_failures) {
        std::string line =
            std::string(program_invocation_short_name) + ": " +
            (f.count == 1 ? std::string("a session") : std::to_string(f.count) + " sessions") +
            " could not be started: " + f.why + "; " +
            (sv.loop.started == 0 ? std::string("none started") : std::to_string(sv.loop.started) + " started") + "\n";
        lines.push_back(std::move(line));
    }
    return lines;
}

void Reap(server& sv) {
    int st;
    pid_t pid;
    while ((pid = ::waitpid(-1, &st, WNOHANG)) > 0) {
        Note_Status(sv, pid, st);
        for (auto& s : sv.sessions) {
            if (s->pid == pid) {
                s->exited = true;
                s->wait_status = st;
            }
        }
    }
}

void Resize(server& sv) {
    int rows, cols;
    if (tty_state.out_fd < 0 || !Tty_Size(tty_state.out_fd, rows, cols)) return;
    winsize ws = {};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    Terminal_Pixels(ws.ws_xpixel, ws.ws_ypixel);
    for (auto& s : sv.sessions) {
        Screen_Resize(s->scr, rows, cols);
        if (s->master) ::ioctl(s->master.get(), TIOCSWINSZ, &ws);
    }
    Render_Invalidate(sv.render);
}

int Exit_Code(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return 1;
}

[[noreturn]] void Shutdown(server& sv, int code) {
    Tty_Restore(sv.out);
    std::vector<pid_t> alive;
    for (auto& s : sv.sessions) {
        if (!s->exited && s->pid > 0) {
            ::kill(-s->pid, SIGHUP);
            ::kill(s->pid, SIGHUP);
            alive.push_back(s->pid);
        }
    }
    sv.sessions.clear();  // closes every pty: the kernel hangs up their terminals too
    // Holders of sessions that ended (their ptys closed) but were not reaped
    // yet are on their way out: their status decides whether the session's
    // last words are said.
    for (const auto& w : sv.loop.ended)
        if (!w.reaped && w.pid > 0) alive.push_back(w.pid);
    auto deadline = clock::now() + HANGUP_GRACE;
    auto Reap_Alive = [&] {
        int st;
        pid_t pid;
        while ((pid = ::waitpid(-1, &st, WNOHANG)) > 0) {
            Note_Status(sv, pid, st);
            std::erase(alive, pid);
        }
        if (pid < 0 && errno == ECHILD) alive.clear();
    };
    Reap_Alive();
    while (!alive.empty() && clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        epoll_event ev;
        // The signalfd is in the set; SIGCHLD wakes us.
        ::epoll_wait(sv.loop.epoll_fd, &ev, 1, static_cast<int>(std::max<long long>(left, 1)));
        signalfd_siginfo si;
        while (::read(sv.loop.signal_fd, &si, sizeof si) == sizeof si) {
        }
        Reap_Alive();
    }
    for (pid_t pid : alive) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    const std::vector<std::string> notes = End_Notes(sv);
    if (!sv.loop.tty_gone && tty_state.out_fd >= 0) {
        if (sv.loop.line_open && (!notes.empty() || !sv.loop.ended.empty())) Tty_Write(sv.out, "\r\n", 2);
        Say_Last_Words(sv);
        for (const auto& line : notes) {
            const std::string text = line.substr(0, line.size() - 1) + "\r\n";
            Tty_Write(sv.out, text.data(), text.size());
        }
    }
    // Every session is over: the system has ended, and another may start.
    Shr_Release_Locks(sv.loop.shared.locks);
    // With no terminal of its own to write to, the client that waits says them.
    Attach_End(sv, code, tty_state.out_fd >= 0 ? std::vector<std::string>() : notes);
    ::_exit(code);
}

void Close_Inherited(const server_start& st) {
    // The server came from the program's process: nothing it held (its
    // shared block's lock, its files) may be kept alive by the server.
    std::vector<int> keep = {st.master0, st.call0, st.wait0, st.link, st.listener.fd};
    for (const auto& seg : st.shared.segments) keep.push_back(seg.fd);
    for (const auto& lock : st.shared.locks) keep.push_back(lock.fd);
    Close_All_But(keep);
}

// The server cannot run at all: session 0's program goes at once (nothing
// could show it), and the client that waits says why.
[[noreturn]] void Fail_Early(server& sv, const server_start& st, const std::string& why) {
    ::kill(st.pid0, SIGKILL);
    while (::waitpid(st.pid0, nullptr, 0) < 0 && errno == EINTR) {
    }
    Shr_Release_Locks(sv.loop.shared.locks);
    attach::bound_socket listener = st.listener;  // no system answers there
    attach::Socket_Remove(listener);
    Attach_Fail_First(
        st.link, std::string(program_invocation_short_name) + ": the session server could not start: " + why + "\n", 3);
    ::_exit(3);
}

screen* Screen_Of(server& sv, std::uint16_t sid) {
    session* s = Find_Session(sv, sid);
    return s ? &s->scr : nullptr;
}

void Setup(server& sv, const server_start& st) {
    Close_Inherited(st);
    sv.loop.shared = st.shared;
    sv.view.screen_of = [&sv](std::uint16_t sid) { return Screen_Of(sv, sid); };
    bool paste_ok = true;
    Input_Set_Paste_Max(sv, Input_Paste_Max_From(std::getenv("KORU_PASTE"), paste_ok));
    Standin_Attach(sv.standin, sv.loop.shared.segments);
    ::signal(SIGPIPE, SIG_IGN);
    // The program that started the server may have ignored some of these
    // (koru ignores Ctrl-C and Ctrl-Break): an ignored signal never reaches
    // the signalfd, so each is put back to its default before it is taken
    // there. The pty holders forked later start from the same.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGCONT}) {
        ::signal(sig, SIG_DFL);
        sigaddset(&set, sig);
    }
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    sv.loop.signal_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sv.loop.signal_fd < 0) Fail_Early(sv, st, Failure_Text("no signalfd", errno));
    sv.loop.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (sv.loop.epoll_fd < 0) Fail_Early(sv, st, Failure_Text("no epoll", errno));
    Tty_Install_Fatal_Handlers();
    if (!Epoll_Set(sv, EPOLL_CTL_ADD, sv.loop.signal_fd, EPOLLIN, Tag(TAG_SIGNAL, 0)))
        Fail_Early(sv, st, Failure_Text("the signals could not be watched", errno));
    // A blocking read of session 0's pty would hold the whole loop.
    const int mfl = ::fcntl(st.master0, F_GETFL);
    if (mfl < 0 || ::fcntl(st.master0, F_SETFL, mfl | O_NONBLOCK) != 0)
        Fail_Early(sv, st, Failure_Text("session 0's pty", errno));

    // Session 0's pty was made at the size of the terminal being attached.
    winsize ws = {};
    int rows = 24, cols = 80;
    if (::ioctl(st.master0, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        rows = ws.ws_row;
        cols = ws.ws_col;
    }
    auto s0 = std::make_unique<session>();
    s0->sid = 0;
    s0->pid = st.pid0;
    s0->master.reset(st.master0);
    s0->chan[0].fd.reset(st.call0);
    s0->chan[1].fd.reset(st.wait0);
    // Session 0's program reads its keys through KbdCharIn only.
    s0->kbd_reader = true;
    if (!Watch_Session(sv, *s0)) Fail_Early(sv, st, Failure_Text("session 0 could not be watched", errno));
    session& ref = *s0;
    Add_Session(sv, std::move(s0));
    Screen_Open(ref.scr, rows, cols);
    sv.front_sid = 0;
    sv.passthrough = true;
    Attach_Setup(sv, st.link, st.listener);
}

void On_Tty_Input(server& sv, std::uint32_t events) {
    char buf[4096];
    // Whatever the sessions have not taken waits in the server: the
    // terminal is always read, a turn's worth at a time.
    for (std::size_t total = 0; total < TTY_READ_CAP;) {
        // The open file is the user's shell's too, and a shell may make it
        // blocking behind our back: read only what is there, so that a key
        // another reader took first cannot hold the loop. A hang-up is read
        // (it never blocks).
        int avail = 0;
        if (!(events & (EPOLLHUP | EPOLLERR)) && ::ioctl(tty_state.in_fd, FIONREAD, &avail) == 0 && avail <= 0) return;
        std::size_t want = avail > 0 ? std::min(sizeof buf, static_cast<std::size_t>(avail)) : sizeof buf;
        ssize_t n = ::read(tty_state.in_fd, buf, want);
        if (n > 0) {
            Input_Feed(sv, buf, static_cast<std::size_t>(n));
            total += static_cast<std::size_t>(n);
            if (static_cast<std::size_t>(n) < want || want < sizeof buf) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        sv.loop.tty_gone = true;
        return;
    }
}

// A stop asked for (kill -TSTP, a job control shell's stop): the terminal
// goes back to the user's shell first, then the server stops for real, by
// the same signal, so the shell reports the stop as it asked for it.
void Stop(tty_queue& out) {
    Tty_Suspend(out);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    ::signal(SIGTSTP, SIG_DFL);
    ::raise(SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &tstp, nullptr);  // delivered here: stopped until SIGCONT
    ::sigprocmask(SIG_BLOCK, &tstp, nullptr);
}

// Going on after any stop: every mode the server set is taken up again and
// the whole screen redrawn, at the size the terminal has now.
void Go_On(server& sv) {
    Tty_Resume(sv.out);
    Resize(sv);
    Render_Invalidate(sv.render);
    sv.render.title_known = false;
}

void On_Signals(server& sv) {
    signalfd_siginfo si;
    while (::read(sv.loop.signal_fd, &si, sizeof si) == sizeof si) {
        switch (si.ssi_signo) {
            case SIGCHLD:
                Reap(sv);
                break;
            case SIGWINCH:
                Resize(sv);
                break;
            case SIGTSTP:
                Stop(sv.out);
                break;
            case SIGCONT:
                Go_On(sv);
                break;
            default:
                sv.loop.stop_signal = static_cast<int>(si.ssi_signo);
                break;
        }
    }
}

void Dispatch(server& sv, const epoll_event& ev) {
    std::uint64_t kind = ev.data.u64 & 0xFF;
    auto sid = static_cast<std::uint16_t>(ev.data.u64 >> 8);
    if (kind == TAG_TTY) {
        if (tty_state.in_fd < 0) return;  // let go of earlier in this batch
        // A client stopped without a word has given the terminal to its
        // shell: what is typed is the shell's, not ours to read.
        if (Attach_Client_Stopped(sv)) return;
        return On_Tty_Input(sv, ev.events);
    }
    if (kind == TAG_SIGNAL) return On_Signals(sv);
    if (kind == TAG_LISTEN) return Attach_On_Listen(sv);
    if (kind == TAG_CLIENT) return Attach_On_Client(sv, static_cast<std::uint32_t>(ev.data.u64 >> 8), ev.events);
    if (kind == TAG_SILENCE) return Attach_On_Silence(sv);
    if (kind == TAG_TTY_OUT) {
        if (tty_state.out_fd < 0) return;  // let go of earlier in this batch
        if (ev.events & EPOLLOUT) (void)Tty_Flush(sv.out);
        if (ev.events & EPOLLERR) sv.loop.tty_gone = true;
        return;
    }
    session* s = Any_Session(sv, sid);
    if (!s) return;
    if (kind == TAG_MASTER) {
        if (ev.events & EPOLLOUT) Loop_Flush_Pty(sv, *s);
        if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            if (s->sid != sv.front_sid) {
                if (std::find(sv.loop.background.begin(), sv.loop.background.end(), s->sid) == sv.loop.background.end())
                    sv.loop.background.push_back(s->sid);
            } else if (Read_Pty(sv, *s, PTY_READ_CAP)) {
                sv.loop.more_pending = true;
            }
        }
        return;
    }
    int which = kind == TAG_CALL ? 0 : 1;
    if (ev.events & EPOLLIN) Requests_Read(sv, *s, which);
    if ((ev.events & (EPOLLHUP | EPOLLERR)) && !(ev.events & EPOLLIN)) Loop_Close_Channels(sv, *s);
}

// EPOLLOUT on the terminal while output waits for it, and session 0's
// pty read again once the terminal has taken its passed-through output.
void Watch_Output(server& sv) {
    bool want = Tty_Queued(sv.out) > 0;
    if (want != sv.loop.out_watched && sv.loop.out_fd_added) {
        sv.loop.out_watched = want;
        // Unwatched, what waits would never reach the terminal: as an error on it.
        if (!Epoll_Set(sv, EPOLL_CTL_MOD, tty_state.out_fd, want ? EPOLLOUT : 0u, Tag(TAG_TTY_OUT, 0)))
            sv.loop.tty_gone = true;
    }
    if (sv.passthrough) Watch_Master(sv, *sv.sessions.front());
}

void After_Batch(server& sv) {
    auto now = clock::now();
    Input_Expire(sv, now);
    session& s0 = *sv.sessions.front();
    if (s0.exited) {
        Loop_Drain_Pty(sv, s0);
        Shutdown(sv, Exit_Code(s0.wait_status));
    }
    if (sv.loop.stop_signal) Shutdown(sv, 128 + sv.loop.stop_signal);
    if (sv.loop.session0_lost) Shutdown(sv, 1);
    if (sv.loop.tty_gone) {
        // The terminal hung up: the sessions go on, detached, when they can
        // be attached again.
        sv.loop.tty_gone = false;
        if (!Attach_Hung_Up(sv)) Shutdown(sv, 128 + SIGHUP);
    }
    // A session is over when its pty closes, or when its holder has ended:
    // a daemon that left the session may keep the pty open, but nothing of
    // the session is left to read what is typed. Session 0 lasts as long as
    // its program.
    for (auto& s : sv.sessions) {
        if (s->sid == 0 || !s->exited || s->pty_closed) continue;
        Loop_Drain_Pty(sv, *s);
        if (!s->pty_closed) Pty_Closed(sv, *s);
    }
    bool front_gone = false;
    std::erase_if(sv.sessions, [&](const std::unique_ptr<session>& s) {
        if (s->sid == 0 || !s->pty_closed) return false;
        if (s->sid == sv.front_sid) front_gone = true;
        for (auto& ch : s->chan) {
            if (ch.fd) ::epoll_ctl(sv.loop.epoll_fd, EPOLL_CTL_DEL, ch.fd.get(), nullptr);
        }
        Keep_Last_Words(sv, *s);
        if (!s->exited && s->pid > 0) ::kill(-s->pid, SIGHUP);
        Standin_Ended(sv.standin, *s);
        return true;
    });
    if (front_gone) Loop_Select(sv, s0);
    // Keys the chains typed during the batch: one write per pty.
    for (auto& s : sv.sessions) {
        if (!s->pty_out.empty() && !s->want_out) Loop_Flush_Pty(sv, *s);
    }
    Attach_Sync_Undo(sv);

    Watch_Output(sv);
    // Detached, the screens keep what the sessions write; the next attach
    // draws the front one whole.
    if (sv.passthrough || tty_state.out_fd < 0) return;
    // A frame that lost bytes for lack of memory left the terminal showing
    // what the renderer no longer knows: the next one is drawn whole.
    if (std::exchange(sv.out.dropped, false)) {
        sv.render.title_known = false;
        Render_Invalidate(sv.render);
    }
    session& f = Front_Session(sv);
    if (!(f.scr.any_dirty || f.scr.cursor_dirty || sv.render.full || !sv.render.title_known)) {
        sv.loop.frame_due = false;
        return;
    }
    // While the terminal has not taken the last frame, no new one is made:
    // the next one, once it has, shows everything since.
    if (Tty_Queued(sv.out) > 0) {
        sv.loop.frame_due = false;
        return;
    }
    bool flood = sv.loop.more_pending || f.bytes_since_frame >= FLOOD_BYTES;
    if (!flood || now - sv.loop.last_frame >= FRAME_INTERVAL || sv.render.full) {
        if (Attach_Client_Stopped(sv, true)) return;  // nor is its screen ours to draw on
        Render_Frame(sv.render, sv.view, sv.out, f.scr, f.sid, Shown_Title(sv, f), Input_Notice_Text(sv, f));
        f.bytes_since_frame = 0;
        sv.loop.last_frame = now;
        sv.loop.frame_due = false;
        Watch_Output(sv);
    } else {
        sv.loop.frame_due = true;
    }
}

// A turn of the background sessions' output, from where the last turn
// stopped; a session whose output is not all read stays for the next.
void Serve_Background(server& sv) {
    std::vector<std::uint16_t>& bg = sv.loop.background;
    if (bg.empty()) return;
    std::rotate(bg.begin(), bg.begin() + static_cast<std::ptrdiff_t>(sv.loop.background_next % bg.size()), bg.end());
    std::vector<std::uint16_t>& keep = sv.loop.background_kept;
    keep.clear();
    std::size_t budget = BACKGROUND_TURN;
    std::size_t served_kept = 0;
    for (std::uint16_t sid : bg) {
        session* s = Find_Session(sv, sid);
        // Gone, in front now (and served as such), or not to be read for now.
        if (!s || sid == sv.front_sid || !s->reading) continue;
        if (budget == 0) {
            keep.push_back(sid);
            continue;
        }
        std::size_t slice = std::min(budget, BACKGROUND_SLICE);
        budget -= slice;
        if (Read_Pty(sv, *s, slice)) {
            keep.push_back(sid);
            ++served_kept;
        }
    }
    bg.swap(keep);
    sv.loop.background_next = served_kept;
}

int Wait_Timeout(server& sv) {
    // Background output still to read: look for anything else first, but
    // do not wait.
    if (!sv.loop.background.empty()) return 0;
    clock::time_point when{};
    bool any = false;
    if (Input_Deadline(sv, when)) any = true;
    if (sv.loop.frame_due) {
        auto f = sv.loop.last_frame + FRAME_INTERVAL;
        if (!any || f < when) when = f;
        any = true;
    }
    if (!any) return -1;
    auto now = clock::now();
    if (when <= now) return 0;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(when - now).count();
    return static_cast<int>((us + 999) / 1000);
}

}  // namespace

session* Find_Session(server& sv, std::uint16_t sid) {
    session* s = Any_Session(sv, sid);
    return s && !s->pty_closed ? s : nullptr;
}

session& Front_Session(server& sv) {
    if (session* s = Any_Session(sv, sv.front_sid)) return *s;
    return *sv.sessions.front();
}

std::uint16_t Loop_Start_Session(server& sv, session& caller, std::string_view title, std::string_view name,
                                 std::string_view inputs, bool related, bool foreground, std::uint16_t& sid,
                                 pid_t& pid) {
    // Why a start failed is said when the system ends: it is a session that
    // did not come, and the programs say no more than that.
    auto Failed = [&sv](std::uint16_t status, const std::string& why) {
        auto f = std::find_if(sv.loop.start_failures.begin(), sv.loop.start_failures.end(),
                              [&](const start_failure& k) { return k.why == why; });
        if (f == sv.loop.start_failures.end()) f = sv.loop.start_failures.insert(f, start_failure{why, 0});
        ++f->count;
        return status;
    };
    if (sv.sessions.size() >= MAX_SESSIONS || sv.loop.next_sid == 0)
        return Failed(ERROR_NOT_ENOUGH_MEMORY,
                      "the server holds " + std::to_string(MAX_SESSIONS) + " sessions at most");
    // What the session takes of memory first, before anything is started:
    // short of it, nothing is left behind.
    std::unique_ptr<session> sp;
    try {
        sp = std::make_unique<session>();
        Screen_Open(sp->scr, caller.scr.rows, caller.scr.cols);
        sv.sessions.reserve(sv.sessions.size() + 1);
    } catch (const std::bad_alloc&) {
        return Failed(ERROR_NOT_ENOUGH_MEMORY, Failure_Text("no screen", ENOMEM));
    }
    unique_fd call_srv, call_pgm, wait_srv, wait_pgm;
    if (!Seqpacket_Pair(call_srv, call_pgm) || !Seqpacket_Pair(wait_srv, wait_pgm))
        return Failed(ERROR_TOO_MANY_OPEN_FILES, Failure_Text("no channel", errno));

    spawn_request rq;
    rq.name = std::string(name);
    rq.args = platform::Split_Words(inputs);
    rq.rows = caller.scr.rows;
    rq.cols = caller.scr.cols;
    Terminal_Pixels(rq.xpixel, rq.ypixel);
    rq.env = Session_Environment();
    rq.call_fd = call_pgm.get();
    rq.wait_fd = wait_pgm.get();
    rq.segments = sv.loop.shared.segments;
    spawn_result res = Spawn_Program(rq);
    if (res.status != NO_ERROR) return Failed(res.status, res.why);

    session& s = *sp;
    s.sid = sv.loop.next_sid;
    s.master = std::move(res.master);
    s.chan[0].fd = std::move(call_srv);
    s.chan[1].fd = std::move(wait_srv);
    if (!Watch_Session(sv, s)) {
        const std::string why = Failure_Text("it could not be watched", errno);
        // Its pty closes with sp; the holder, hung up, is reaped as it ends.
        ::kill(-res.pid, SIGHUP);
        return Failed(ERROR_NOT_ENOUGH_MEMORY, why);
    }
    ++sv.loop.next_sid;  // identifiers are never reused while the server runs
    ++sv.loop.started;
    s.pid = res.pid;
    s.has_parent = related;
    s.parent_sid = caller.sid;
    s.title = std::string(title);
    Add_Session(sv, std::move(sp));
    Standin_Started(sv.standin, caller, s);
    s.keys_wait_until = clock::now() + START_WAIT_MS;
    Loop_Leave_Passthrough(sv);
    if (foreground) Loop_Select(sv, s);
    sid = s.sid;
    pid = res.program_pid;  // the caller's own child, not the pty's holder
    return NO_ERROR;
}

std::uint16_t Loop_Select_Request(server& sv, session& caller, std::uint16_t sid) {
    if (sid == 0) {
        Loop_Select(sv, caller);
        return NO_ERROR;
    }
    session* t = Find_Session(sv, sid);
    if (!t) return ERROR_SMG_SESSION_NOT_FOUND;
    for (session* p = t; p; p = p->has_parent ? Find_Session(sv, p->parent_sid) : nullptr) {
        if (p == &caller) {
            Loop_Select(sv, *t);
            return NO_ERROR;
        }
        if (!p->has_parent) break;
    }
    return ERROR_SMG_INVALID_CALL;
}

void Loop_Select(server& sv, session& s) {
    if (sv.front_sid == s.sid) return;
    session& was = Front_Session(sv);
    View_Close(sv.view);
    sv.front_sid = s.sid;
    if (std::exchange(s.rang, false)) sv.render.title_known = false;
    Render_Invalidate(sv.render);
    // Keys typed while a session was in front that its program never read
    // (koru starting up: its own session is in front until the first
    // session is) were typed for what the user saw coming: they go on to
    // the session now in front, in order, as if typed there, and never to
    // a later read of the session they were left in.
    if (&was == &s) return;  // the session in front has just ended
    std::deque<mon_packet> ahead = std::move(was.key_buffer);
    was.key_buffer.clear();
    for (const auto& rec : ahead) Chain_Send(sv, s, rec);
    if (!ahead.empty()) Loop_Flush_Pty(sv, s);
}

void Loop_Drain_Pty(server& sv, session& s) {
    // Bounded, in case the program writes without pause.
    for (int i = 0; i < 256 && s.master; ++i) {
        if (!Read_Pty(sv, s, PTY_READ_CAP)) break;
    }
}

void Loop_Flush_Pty(server& sv, session& s) {
    // Never waits: what the pty does not take stays queued, in order.
    while (s.master && !s.pty_out.empty()) {
        const std::string_view head = s.pty_out.front();
        ssize_t n = ::write(s.master.get(), head.data(), head.size());
        if (n > 0) {
            Taken_Input(s, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        Taken_Input(s, s.pty_out.size());
        break;
    }
    s.want_out = s.master && !s.pty_out.empty();
    Watch_Master(sv, s);
}

void Loop_Leave_Passthrough(server& sv) {
    if (!sv.passthrough) return;
    sv.passthrough = false;
    Tty_Enter_Screen(sv.out);
    Input_Entered_Screen(sv);
    Render_Invalidate(sv.render);
}

bool Loop_Watch_Attach(server& sv, int op, int fd, attach_watch what, std::uint32_t id) {
    if (op == EPOLL_CTL_DEL) return ::epoll_ctl(sv.loop.epoll_fd, op, fd, nullptr) == 0;
    std::uint64_t kind = what == attach_watch::listener ? TAG_LISTEN
                         : what == attach_watch::timer  ? TAG_SILENCE
                                                        : TAG_CLIENT;
    return Epoll_Set(sv, op, fd, EPOLLIN, Tag(kind, id));
}

bool Loop_Take_Terminal(server& sv, int in_fd, int out_fd) {
    Loop_Let_Go(sv, true);
    bool tty = Tty_Init(sv.out, in_fd, out_fd);
    if (tty) Input_Start(sv);
    if (!Epoll_Set(sv, EPOLL_CTL_ADD, in_fd, EPOLLIN, Tag(TAG_TTY, 0))) {
        // Nothing typed would ever be read: the terminal goes back as it was.
        sv.loop.out_fd_added = false;
        Loop_Let_Go(sv, true);
        return false;
    }
    // Armed for EPOLLOUT only while output is queued.
    epoll_event out_ev = {};
    out_ev.data.u64 = Tag(TAG_TTY_OUT, 0);
    sv.loop.out_fd_added = ::epoll_ctl(sv.loop.epoll_fd, EPOLL_CTL_ADD, out_fd, &out_ev) == 0;
    sv.loop.out_watched = false;
    sv.loop.tty_gone = false;
    if (!sv.passthrough) {
        Tty_Enter_Screen(sv.out);
        Input_Entered_Screen(sv);
    }
    // Nothing is known of what this terminal shows.
    sv.render.title_known = false;
    Render_Invalidate(sv.render);
    Resize(sv);
    return true;
}

void Loop_Let_Go(server& sv, bool restore) {
    if (tty_state.in_fd < 0) return;
    ::epoll_ctl(sv.loop.epoll_fd, EPOLL_CTL_DEL, tty_state.in_fd, nullptr);
    if (sv.loop.out_fd_added) ::epoll_ctl(sv.loop.epoll_fd, EPOLL_CTL_DEL, tty_state.out_fd, nullptr);
    sv.loop.out_fd_added = false;
    sv.loop.out_watched = false;
    if (restore) Tty_Restore(sv.out);
    int in = tty_state.in_fd, out = tty_state.out_fd;
    Tty_Forget(sv.out);
    ::close(in);
    if (out != in) ::close(out);
    Input_Stop(sv);
    sv.loop.tty_gone = false;
}

void Loop_Resize(server& sv) { Resize(sv); }

void Loop_Note(server& sv, const std::string& line) {
    if (std::find(sv.loop.notes.begin(), sv.loop.notes.end(), line) == sv.loop.notes.end())
        sv.loop.notes.push_back(line);
}

void Loop_End(server& sv, int code) { Shutdown(sv, code); }

void Loop_Short_Of_Memory(server& sv) noexcept {
    for (auto& s : sv.sessions) History_Shed(s->scr.hist);
    // The frame being drawn may have been cut short, the terminal left with
    // part of it: the next is drawn whole, and is due whether or not anything
    // else happens (the output that would have asked for it may be what
    // threw).
    Render_Invalidate(sv.render);
    sv.loop.frame_due = true;
}

void Loop_Watch_Channel(server& sv, session& s, channel& ch, bool reading) {
    if (!ch.fd) return;
    std::uint64_t kind = &ch == &s.chan[0] ? TAG_CALL : TAG_WAIT;
    if (!Epoll_Set(sv, EPOLL_CTL_MOD, ch.fd.get(), reading ? EPOLLIN : 0u, Tag(kind, s.sid))) Lost_Watch(sv, s, errno);
}

void Loop_Close_Channels(server& sv, session& s) {
    for (auto& ch : s.chan) {
        if (ch.fd) ::epoll_ctl(sv.loop.epoll_fd, EPOLL_CTL_DEL, ch.fd.get(), nullptr);
        ch.fd.reset();
        ch.wait = {};
    }
    Chain_Drop_All(sv, s);
    Input_Program_Ready(sv, s);
    // What the program drew goes with it: a window it never closed would
    // otherwise stand over the session for good.
    Screen_Drop_Overlay(s.scr);
    Loop_Flush_Pty(sv, s);
}

void Server_Main(const server_start& st) {
    // Made with new, not make_unique: its buffers are not cleared first, so
    // they take memory only as they are used. It lives until the _exit.
    const std::unique_ptr<server> owner(new server);
    server& sv = *owner;
    Setup(sv, st);
    epoll_event events[64];
    for (;;) {
        // Short of memory, the event being served is cut short and the
        // histories make room; the sessions go on.
        try {
            int n = ::epoll_wait(sv.loop.epoll_fd, events, 64, Wait_Timeout(sv));
            sv.loop.more_pending = false;
            for (int i = 0; i < n; ++i) Dispatch(sv, events[i]);
            Serve_Background(sv);
            After_Batch(sv);
        } catch (const std::bad_alloc&) {
            Loop_Short_Of_Memory(sv);
        }
    }
}

}  // namespace platform::server
