#include "platform/sesmgr/tty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace platform::sesmgr {

tty_record tty_state = {-1, -1, false, {}, -1, false, false, {}, {}, {}, false, nullptr};

namespace {

volatile sig_atomic_t restored = 0;

void Write_Raw(const char* data, std::size_t len) noexcept {
    if (tty_state.out_fd < 0) return;   // no terminal attached
    while (len > 0) {
        ssize_t n = ::write(tty_state.out_fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The terminal's input and output are often one open file,
                // so the output is non-blocking too: wait until it drains.
                // Letting go, a terminal that takes nothing (flow control, a
                // client killed in a stuck terminal) must not hold the server.
                pollfd p = {tty_state.out_fd, POLLOUT, 0};
                int n = ::poll(&p, 1, tty_state.letting_go ? 1000 : -1);
                if (n == 0 || (n < 0 && errno != EINTR)) return;
                continue;
            }
            return;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

void Put(char* buf, std::size_t max, std::size_t& len, const char* data, std::size_t n) noexcept {
    if (len + n > max) return;
    std::memcpy(buf + len, data, n);
    len += n;
}
void Put_Lit(char* buf, std::size_t max, std::size_t& len, const char* s) noexcept { Put(buf, max, len, s, std::strlen(s)); }

void On_Fatal(int sig) {
    Tty_Restore();
    if (tty_state.on_fatal) tty_state.on_fatal();
    // SA_RESETHAND put the default action back: dying again gives the real
    // signal (and the core) to whoever waits for us.
    ::raise(sig);
}

}  // namespace

bool Tty_Init(int in_fd, int out_fd) {
    restored = 0;
    tty_state.alt_screen = false;
    tty_state.title_pushed = false;
    tty_state.saved = false;
    tty_state.letting_go = false;
    tty_state.in_fd = in_fd;
    tty_state.out_fd = out_fd;
    tty_state.saved_fl = ::fcntl(in_fd, F_GETFL);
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
    return ::tcsetattr(in_fd, TCSADRAIN, &raw) == 0;
}

void Tty_Enter_Screen() {
    if (tty_state.alt_screen) return;
    tty_state.alt_screen = true;
    tty_state.title_pushed = true;
    // Push the title first: it belongs to the user's screen.
    static constexpr char enter[] = "\x1b[22;0t\x1b[?1049h\x1b[0m\x1b[H\x1b[2J";
    Write_Raw(enter, sizeof enter - 1);
    Write_Raw(tty_state.kbd_on_enter.bytes, tty_state.kbd_on_enter.len);
}

std::size_t Tty_Undo_Bytes(char* buf, std::size_t max) noexcept {
    std::size_t len = 0;
    Put_Lit(buf, max, len, "\x1b[0m");
    if (tty_state.alt_screen) {
        Put(buf, max, len, tty_state.kbd_on_leave.bytes, tty_state.kbd_on_leave.len);
        Put_Lit(buf, max, len, "\x1b[?1049l");
    }
    if (tty_state.title_pushed) Put_Lit(buf, max, len, "\x1b[23;0t");
    Put_Lit(buf, max, len, "\x1b[?25h");
    Put(buf, max, len, tty_state.kbd_on_restore.bytes, tty_state.kbd_on_restore.len);
    return len;
}

void Tty_Restore() noexcept {
    if (restored) return;
    restored = 1;
    if (tty_state.out_fd < 0) return;
    char undo[TTY_UNDO_MAX];
    Write_Raw(undo, Tty_Undo_Bytes(undo, sizeof undo));
    if (tty_state.saved) ::tcsetattr(tty_state.in_fd, TCSADRAIN, &tty_state.saved_tio);
    // The open file is the user's shell's too: it must not stay non-blocking.
    if (tty_state.saved_fl >= 0) ::fcntl(tty_state.in_fd, F_SETFL, tty_state.saved_fl);
}

void Tty_Install_Fatal_Handlers() {
    struct sigaction sa = {};
    sa.sa_handler = On_Fatal;
    sa.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

bool Tty_Size(int fd, int& rows, int& cols) {
    winsize ws = {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        rows = ws.ws_row;
        cols = ws.ws_col;
        return true;
    }
    rows = 24;
    cols = 80;
    return false;
}

void Tty_Write(const char* data, std::size_t len) noexcept { Write_Raw(data, len); }

bool Tty_Set_Bytes(tty_bytes& where, const char* data, std::size_t len) {
    if (where.len + len > sizeof where.bytes) return false;
    std::memcpy(where.bytes + where.len, data, len);
    where.len += len;
    return true;
}

}  // namespace platform::sesmgr
