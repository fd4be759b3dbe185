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

tty_record tty_state = {0, 1, false, {}, {}, -1, false, false, false, {}, {}, {}, {}, {}};

namespace {

volatile sig_atomic_t restored = 0;

void Write_Raw(const char* data, std::size_t len) noexcept {
    while (len > 0) {
        ssize_t n = ::write(tty_state.out_fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The terminal's input and output are often one open file,
                // so the output is non-blocking too: wait until it drains.
                pollfd p = {tty_state.out_fd, POLLOUT, 0};
                if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
                continue;
            }
            return;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

void Write_Lit(const char* s) noexcept { Write_Raw(s, std::strlen(s)); }

// What undoes the server's modes on the terminal, the termios aside.
void Write_Undo() noexcept {
    Write_Lit("\x1b[0m");
    if (tty_state.alt_screen) {
        Write_Raw(tty_state.kbd_on_leave.bytes, tty_state.kbd_on_leave.len);
        Write_Lit("\x1b[?1049l");
    }
    if (tty_state.title_pushed) Write_Lit("\x1b[23;0t");
    Write_Lit("\x1b[?25h");
    Write_Raw(tty_state.kbd_on_restore.bytes, tty_state.kbd_on_restore.len);
}

void Give_Back() noexcept {
    Write_Undo();
    if (tty_state.saved) ::tcsetattr(tty_state.in_fd, TCSADRAIN, &tty_state.saved_tio);
    // The open file is the user's shell's too: it must not stay non-blocking.
    if (tty_state.saved_fl >= 0) ::fcntl(tty_state.in_fd, F_SETFL, tty_state.saved_fl);
}

constexpr char ENTER_SCREEN[] = "\x1b[22;0t\x1b[?1049h\x1b[0m\x1b[H\x1b[2J";

void On_Fatal(int sig) {
    Tty_Restore();
    // SA_RESETHAND put the default action back: dying again gives the real
    // signal (and the core) to whoever waits for us.
    ::raise(sig);
}

}  // namespace

bool Tty_Init(int in_fd, int out_fd) {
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
    tty_state.raw_tio = raw;
    return ::tcsetattr(in_fd, TCSADRAIN, &raw) == 0;
}

void Tty_Enter_Screen() {
    if (tty_state.alt_screen) return;
    tty_state.alt_screen = true;
    tty_state.title_pushed = true;
    // Push the title first: it belongs to the user's screen.
    Write_Lit(ENTER_SCREEN);
    Write_Raw(tty_state.kbd_on_enter.bytes, tty_state.kbd_on_enter.len);
}

void Tty_Restore() noexcept {
    if (restored) return;
    restored = 1;
    if (tty_state.out_fd < 0 || tty_state.suspended) return;
    Give_Back();
}

void Tty_Suspend() noexcept {
    if (restored || tty_state.suspended || tty_state.out_fd < 0) return;
    Give_Back();
    tty_state.suspended = true;
}

void Tty_Resume() {
    if (restored || tty_state.out_fd < 0) return;
    // Stopped without a word (SIGSTOP): whatever is still in force of ours
    // goes first, so that pushes and pops stay paired.
    if (!tty_state.suspended) Write_Undo();
    tty_state.suspended = false;
    if (tty_state.saved_fl >= 0) ::fcntl(tty_state.in_fd, F_SETFL, tty_state.saved_fl | O_NONBLOCK);
    if (tty_state.saved) ::tcsetattr(tty_state.in_fd, TCSADRAIN, &tty_state.raw_tio);
    Write_Raw(tty_state.kbd_on_resume.bytes, tty_state.kbd_on_resume.len);
    if (tty_state.alt_screen) {
        Write_Lit(ENTER_SCREEN);
        Write_Raw(tty_state.kbd_on_resume_alt.bytes, tty_state.kbd_on_resume_alt.len);
    }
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
