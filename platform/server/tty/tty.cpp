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

tty_record tty_state = {-1, -1, false, {}, {}, -1, -1, false, false, false, {}, {}, {}, {}, {}, nullptr};

namespace {

volatile sig_atomic_t restored = 0;

// What the terminal has not taken yet, in order; out_at bytes of it are
// written. Only the loop touches it, never a signal handler.
std::string out_q;
std::size_t out_at = 0;

long long Now_Ms() noexcept {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The restore's writes wait for a slow terminal, but not for ever: one that
// does not read at all (a stalled link) must not keep the server from ending.
constexpr long long RESTORE_WAIT_MS = 1000;
long long restore_deadline = 0;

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

// Where the bytes that undo or redo the server's modes go: straight to the
// terminal, within the restore's time (restoring), or behind what is queued.
bool restoring = false;

void Put(const char* data, std::size_t len) noexcept {
    if (restoring) {
        (void)Write_By(data, len, restore_deadline);
    } else {
        Tty_Write(data, len);
    }
}

void Put_Lit(const char* s) noexcept { Put(s, std::strlen(s)); }
void Put_Bytes(const tty_bytes& b) noexcept { Put(b.bytes, b.len); }

// What undoes the server's modes on the terminal, the termios aside.
void Write_Undo() noexcept {
    Put_Lit("\x1b[0m");
    if (tty_state.alt_screen) {
        Put_Bytes(tty_state.kbd_on_leave);
        Put_Lit("\x1b[?1049l");
    }
    if (tty_state.title_pushed) Put_Lit("\x1b[23;0t");
    Put_Lit("\x1b[?25h");
    Put_Bytes(tty_state.kbd_on_restore);
}

// Everything as found, straight to the terminal, by restore_deadline.
// Async-signal-safe.
void Give_Back(bool drained) noexcept {
    restoring = true;
    Write_Undo();
    restoring = false;
    // Waiting for the output to drain would wait for ever on a terminal
    // that does not read.
    if (tty_state.saved) ::tcsetattr(tty_state.in_fd, drained ? TCSADRAIN : TCSANOW, &tty_state.saved_tio);
    // The open file is the user's shell's too: it must not stay non-blocking.
    if (tty_state.saved_out_fl >= 0) ::fcntl(tty_state.out_fd, F_SETFL, tty_state.saved_out_fl);
    if (tty_state.saved_fl >= 0) ::fcntl(tty_state.in_fd, F_SETFL, tty_state.saved_fl);
}

// The queue written out, within the restore's time; false when the terminal
// did not take it all.
bool Drain_Queue() noexcept {
    bool all = Write_By(out_q.data() + out_at, out_q.size() - out_at, restore_deadline);
    out_q.clear();
    out_at = 0;
    return all;
}

constexpr char ENTER_SCREEN[] = "\x1b[22;0t\x1b[?1049h\x1b[0m\x1b[H\x1b[2J";

void On_Fatal(int sig) {
    // The queue is left alone here: a half-written sequence in it is ended
    // by the escape that the restore starts with.
    if (!restored) {
        restored = 1;
        restore_deadline = Now_Ms() + RESTORE_WAIT_MS;
        if (tty_state.out_fd >= 0 && !tty_state.suspended) Give_Back(false);
        if (tty_state.on_fatal) tty_state.on_fatal();
    }
    // SA_RESETHAND put the default action back: dying again gives the real
    // signal (and the core) to whoever waits for us.
    ::raise(sig);
}

}  // namespace

bool Tty_Init(int in_fd, int out_fd) {
    // A terminal taken again starts afresh: nothing asked of it yet.
    restored = 0;
    tty_state.alt_screen = false;
    tty_state.title_pushed = false;
    tty_state.saved = false;
    tty_state.suspended = false;
    out_q.clear();
    out_at = 0;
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

void Tty_Enter_Screen() {
    if (tty_state.alt_screen) return;
    tty_state.alt_screen = true;
    tty_state.title_pushed = true;
    // Push the title first: it belongs to the user's screen.
    Put_Lit(ENTER_SCREEN);
    Put_Bytes(tty_state.kbd_on_enter);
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
    if (tty_state.alt_screen) {
        Add(tty_state.kbd_on_leave.bytes, tty_state.kbd_on_leave.len);
        Add_Lit("\x1b[?1049l");
    }
    if (tty_state.title_pushed) Add_Lit("\x1b[23;0t");
    Add_Lit("\x1b[?25h");
    Add(tty_state.kbd_on_restore.bytes, tty_state.kbd_on_restore.len);
    return len;
}

void Tty_Forget() noexcept {
    out_q.clear();
    out_at = 0;
    tty_state.in_fd = -1;
    tty_state.out_fd = -1;
    tty_state.alt_screen = false;
    tty_state.title_pushed = false;
    tty_state.suspended = false;
}

void Tty_Restore() noexcept {
    if (restored) return;
    restored = 1;
    if (tty_state.out_fd < 0 || tty_state.suspended) return;
    restore_deadline = Now_Ms() + RESTORE_WAIT_MS;
    Give_Back(Drain_Queue());
}

void Tty_Suspend() noexcept {
    if (restored || tty_state.suspended || tty_state.out_fd < 0) return;
    restore_deadline = Now_Ms() + RESTORE_WAIT_MS;
    Give_Back(Drain_Queue());
    tty_state.suspended = true;
}

void Tty_Resume() {
    if (restored || tty_state.out_fd < 0) return;
    // Stopped without a word (SIGSTOP): whatever is still in force of ours
    // goes first, so that pushes and pops stay paired.
    if (!tty_state.suspended) Write_Undo();
    tty_state.suspended = false;
    if (tty_state.saved_out_fl >= 0) ::fcntl(tty_state.out_fd, F_SETFL, tty_state.saved_out_fl | O_NONBLOCK);
    if (tty_state.saved_fl >= 0) ::fcntl(tty_state.in_fd, F_SETFL, tty_state.saved_fl | O_NONBLOCK);
    if (tty_state.saved) ::tcsetattr(tty_state.in_fd, TCSANOW, &tty_state.raw_tio);
    Put_Bytes(tty_state.kbd_on_resume);
    if (tty_state.alt_screen) {
        Put_Lit(ENTER_SCREEN);
        Put_Bytes(tty_state.kbd_on_resume_alt);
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

void Tty_Write(const char* data, std::size_t len) noexcept {
    if (len == 0 || tty_state.out_fd < 0) return;
    if (out_q.empty()) {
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
            return;   // the terminal has gone: nothing can reach it
        }
        if (len == 0) return;
    }
    try {
        out_q.append(data, len);
    } catch (...) {
        // Out of memory: dropped, as on a terminal that has gone.
    }
}

bool Tty_Flush() noexcept {
    while (out_at < out_q.size()) {
        ssize_t n = ::write(tty_state.out_fd, out_q.data() + out_at, out_q.size() - out_at);
        if (n > 0) {
            out_at += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        out_at = out_q.size();   // the terminal has gone
    }
    if (out_at < out_q.size()) {
        // Written bytes are dropped now and then, not on every write.
        if (out_at >= 65536 && out_at * 2 >= out_q.size()) {
            out_q.erase(0, out_at);
            out_at = 0;
        }
        return false;
    }
    out_q.clear();
    out_at = 0;
    return true;
}

std::size_t Tty_Queued() noexcept { return out_q.size() - out_at; }

bool Tty_Set_Bytes(tty_bytes& where, std::string_view bytes) {
    if (where.len + bytes.size() > sizeof where.bytes) return false;
    std::memcpy(where.bytes + where.len, bytes.data(), bytes.size());
    where.len += bytes.size();
    return true;
}

}  // namespace platform::server
