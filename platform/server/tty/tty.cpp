#include "platform/server/tty/tty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <initializer_list>

namespace platform::server {

tty_record tty_state = {
    .in_fd = -1,
    .out_fd = -1,
    .saved = false,
    .saved_tio = {},
    .raw_tio = {},
    .saved_fl = -1,
    .saved_out_fl = -1,
    .alt_screen = false,
    .title_pushed = false,
    .suspended = false,
    .cursor_style = 0,
    .cursor_colour = {},
    .kbd_on_enter = {},
    .kbd_on_leave = {},
    .kbd_on_restore = {},
    .kbd_on_resume = {},
    .kbd_on_resume_alt = {},
    .on_fatal = nullptr,
};

namespace {

long long Now_Ms() noexcept {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The restore's writes wait for a slow terminal, but not for ever: one that
// does not read at all (a stalled link) must not keep the server from ending.
constexpr long long RESTORE_WAIT_MS = 1000;

// The restore, which a fatal signal's handler runs too.
struct give_back_record {
    volatile sig_atomic_t done;  // the terminal was given back: not again until it is taken again
    long long deadline;          // CLOCK_MONOTONIC ms by which the restore's writes give up
};
give_back_record give_back = {.done = 0, .deadline = 0};

// Writes all of it unless the terminal does not take it by the deadline
// (or fails). True when all of it went.
bool Write_By(const char* data, std::size_t len, long long deadline) noexcept {
    while (len > 0) {
        ssize_t n = ::write(tty_state.out_fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            long long left = deadline - Now_Ms();
            if (left <= 0) return false;
            pollfd p = {tty_state.out_fd, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
            continue;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Where the bytes that undo or redo the server's modes go: behind what is
// queued, or without a queue (a restore, a fatal signal's too) straight to
// the terminal, within the restore's time.
void Put(tty_queue* out, const char* data, std::size_t len) noexcept {
    if (out == nullptr) {
        (void)Write_By(data, len, give_back.deadline);
    } else {
        Tty_Write(*out, data, len);
    }
}

void Put_Lit(tty_queue* out, const char* s) noexcept { Put(out, s, std::strlen(s)); }
void Put_Bytes(tty_queue* out, const tty_bytes& b) noexcept { Put(out, b.bytes, b.len); }

// The terminal draws its own cursor again: nothing of it to undo.
void Forget_Cursor() noexcept {
    tty_state.cursor_style = 0;
    tty_state.cursor_colour[0] = '\0';
}

// What undoes the server's modes on the terminal, the termios aside.
void Write_Undo(tty_queue* out) noexcept {
    Put_Lit(out, "\x1b[0m");
    if (tty_state.cursor_style != 0) Put_Lit(out, "\x1b[0 q");
    if (tty_state.cursor_colour[0] != '\0') Put_Lit(out, "\x1b]112\a");
    Forget_Cursor();
    if (tty_state.alt_screen) {
        Put_Bytes(out, tty_state.kbd_on_leave);
        Put_Lit(out, "\x1b[?1049l");
    }
    if (tty_state.title_pushed) Put_Lit(out, "\x1b[23;0t");
    Put_Lit(out, "\x1b[?25h");
    Put_Bytes(out, tty_state.kbd_on_restore);
}

// Everything as found, straight to the terminal, by give_back.deadline.
// Async-signal-safe.
void Give_Back(bool drained) noexcept {
    Write_Undo(nullptr);
    // Waiting for the output to drain would wait for ever on a terminal
    // that does not read.
    if (tty_state.saved) ::tcsetattr(tty_state.in_fd, drained ? TCSADRAIN : TCSANOW, &tty_state.saved_tio);
    // The open file is the user's shell's too: it must not stay non-blocking.
    if (tty_state.saved_out_fl >= 0) ::fcntl(tty_state.out_fd, F_SETFL, tty_state.saved_out_fl);
    if (tty_state.saved_fl >= 0) ::fcntl(tty_state.in_fd, F_SETFL, tty_state.saved_fl);
}

// The queue written out, within the restore's time; false when the terminal
// did not take it all.
bool Drain_Queue(tty_queue& out) noexcept {
    bool all = Write_By(out.bytes.data() + out.at, out.bytes.size() - out.at, give_back.deadline);
    out.bytes.clear();
    out.at = 0;
    return all;
}

constexpr char ENTER_SCREEN[] = "\x1b[22;0t\x1b[?1049h\x1b[0m\x1b[H\x1b[2J";

void On_Fatal(int sig) {
    // The queue is left alone here: a half-written sequence in it is ended
    // by the escape that the restore starts with.
    if (!give_back.done) {
        give_back.done = 1;
        give_back.deadline = Now_Ms() + RESTORE_WAIT_MS;
        if (tty_state.out_fd >= 0 && !tty_state.suspended) Give_Back(false);
        if (tty_state.on_fatal) tty_state.on_fatal();
    }
    // SA_RESETHAND put the default action back: dying again gives the real
    // signal (and the core) to whoever waits for us.
    ::raise(sig);
}

}  // namespace

bool Tty_Init(tty_queue& out, int in_fd, int out_fd) {
    // A terminal taken again starts afresh: nothing asked of it yet.
    give_back.done = 0;
    tty_state.alt_screen = false;
    tty_state.title_pushed = false;
    tty_state.saved = false;
    tty_state.suspended = false;
    Forget_Cursor();
    out.bytes.clear();
    out.at = 0;
    out.dropped = false;
    tty_state.in_fd = in_fd;
    tty_state.out_fd = out_fd;
    // The output too, when it is another open file: no write may block.
    // Both are taken before either changes: they are often one open file.
    tty_state.saved_out_fl = ::fcntl(out_fd, F_GETFL);
    tty_state.saved_fl = ::fcntl(in_fd, F_GETFL);
    if (tty_state.saved_out_fl >= 0) ::fcntl(out_fd, F_SETFL, tty_state.saved_out_fl | O_NONBLOCK);
    if (tty_state.saved_fl >= 0) ::fcntl(in_fd, F_SETFL, tty_state.saved_fl | O_NONBLOCK);
    if (::tcgetattr(in_fd, &tty_state.saved_tio) != 0) return false;
    tty_state.saved = true;
    termios raw = tty_state.saved_tio;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tty_state.raw_tio = raw;
    return ::tcsetattr(in_fd, TCSADRAIN, &raw) == 0;
}

void Tty_Enter_Screen(tty_queue& out) {
    if (tty_state.alt_screen) return;
    tty_state.alt_screen = true;
    tty_state.title_pushed = true;
    // Push the title first: it belongs to the user's screen.
    Put_Lit(&out, ENTER_SCREEN);
    Put_Bytes(&out, tty_state.kbd_on_enter);
}

std::size_t Tty_Undo_Bytes(char* buf, std::size_t max) noexcept {
    std::size_t len = 0;
    auto Add = [&](const char* data, std::size_t n) {
        if (len + n > max) return;
        std::memcpy(buf + len, data, n);
        len += n;
    };
    auto Add_Lit = [&](const char* lit) { Add(lit, std::strlen(lit)); };
    // As Write_Undo writes it.
    Add_Lit("\x1b[0m");
    if (tty_state.cursor_style != 0) Add_Lit("\x1b[0 q");
    if (tty_state.cursor_colour[0] != '\0') Add_Lit("\x1b]112\a");
    if (tty_state.alt_screen) {
        Add(tty_state.kbd_on_leave.bytes, tty_state.kbd_on_leave.len);
        Add_Lit("\x1b[?1049l");
    }
    if (tty_state.title_pushed) Add_Lit("\x1b[23;0t");
    Add_Lit("\x1b[?25h");
    Add(tty_state.kbd_on_restore.bytes, tty_state.kbd_on_restore.len);
    return len;
}

void Tty_Forget(tty_queue& out) noexcept {
    out.bytes.clear();
    out.at = 0;
    tty_state.in_fd = -1;
    tty_state.out_fd = -1;
    tty_state.alt_screen = false;
    tty_state.title_pushed = false;
    tty_state.suspended = false;
    Forget_Cursor();
}

void Tty_Restore(tty_queue& out) noexcept {
    if (give_back.done) return;
    give_back.done = 1;
    if (tty_state.out_fd < 0 || tty_state.suspended) return;
    give_back.deadline = Now_Ms() + RESTORE_WAIT_MS;
    Give_Back(Drain_Queue(out));
}

void Tty_Suspend(tty_queue& out) noexcept {
    if (give_back.done || tty_state.suspended || tty_state.out_fd < 0) return;
    give_back.deadline = Now_Ms() + RESTORE_WAIT_MS;
    Give_Back(Drain_Queue(out));
    tty_state.suspended = true;
}

void Tty_Resume(tty_queue& out) {
    if (give_back.done || tty_state.out_fd < 0) return;
    // Stopped without a word (SIGSTOP): whatever is still in force of ours
    // goes first, so that pushes and pops stay paired.
    if (!tty_state.suspended) Write_Undo(&out);
    tty_state.suspended = false;
    if (tty_state.saved_out_fl >= 0) ::fcntl(tty_state.out_fd, F_SETFL, tty_state.saved_out_fl | O_NONBLOCK);
    if (tty_state.saved_fl >= 0) ::fcntl(tty_state.in_fd, F_SETFL, tty_state.saved_fl | O_NONBLOCK);
    if (tty_state.saved) ::tcsetattr(tty_state.in_fd, TCSANOW, &tty_state.raw_tio);
    Put_Bytes(&out, tty_state.kbd_on_resume);
    if (tty_state.alt_screen) {
        Put_Lit(&out, ENTER_SCREEN);
        Put_Bytes(&out, tty_state.kbd_on_resume_alt);
    }
}

void Tty_Install_Fatal_Handlers() {
    struct sigaction sa = {};
    sa.sa_handler = On_Fatal;
    sa.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

void Terminal_Pixels(unsigned short& xpixel, unsigned short& ypixel) {
    winsize ws = {};
    if (::ioctl(tty_state.out_fd, TIOCGWINSZ, &ws) != 0) ws = {};
    xpixel = ws.ws_xpixel;
    ypixel = ws.ws_ypixel;
}

void Tty_Write(tty_queue& out, const char* data, std::size_t len) noexcept {
    if (len == 0 || tty_state.out_fd < 0) return;
    if (out.bytes.empty()) {
        // Nothing waits: straight out, as far as the terminal takes it.
        while (len > 0) {
            ssize_t n = ::write(tty_state.out_fd, data, len);
            if (n > 0) {
                data += n;
                len -= static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            return;  // the terminal has gone: nothing can reach it
        }
        if (len == 0) return;
    }
    try {
        out.bytes.append(data, len);
    } catch (...) {
        // Out of memory: dropped, and said, so that what the terminal missed
        // is drawn again once there is room.
        out.dropped = true;
    }
}

bool Tty_Flush(tty_queue& out) noexcept {
    while (out.at < out.bytes.size()) {
        ssize_t n = ::write(tty_state.out_fd, out.bytes.data() + out.at, out.bytes.size() - out.at);
        if (n > 0) {
            out.at += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        out.at = out.bytes.size();  // the terminal has gone
    }
    if (out.at < out.bytes.size()) {
        // Written bytes are dropped now and then, not on every write.
        if (out.at >= 65536 && out.at * 2 >= out.bytes.size()) {
            out.bytes.erase(0, out.at);
            out.at = 0;
        }
        return false;
    }
    out.bytes.clear();
    out.at = 0;
    return true;
}

std::size_t Tty_Queued(const tty_queue& out) noexcept { return out.bytes.size() - out.at; }

bool Tty_Set_Bytes(tty_bytes& where, std::string_view bytes) {
    if (where.len + bytes.size() > sizeof where.bytes) return false;
    std::memcpy(where.bytes + where.len, bytes.data(), bytes.size());
    where.len += bytes.size();
    return true;
}

}  // namespace platform::server
