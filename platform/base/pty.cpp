/*
 * Makes pty pairs for sessions and reads terminal sizes, handing results back through reference
 * parameters.
 */
#include "platform/base/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <utility>

#include "platform/base/unique_fd.h"

namespace platform {

bool Open_Pty(int rows, int cols, unique_fd& master, unique_fd& slave, unsigned short xpixel, unsigned short ypixel) {
    unique_fd m(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!m) return false;
    // The slave cannot be opened until unlockpt has released it.
    if (::grantpt(m.get()) != 0 || ::unlockpt(m.get()) != 0) return false;
    char name[128];
    if (::ptsname_r(m.get(), name, sizeof name) != 0) return false;
    unique_fd s(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!s) return false;
    winsize ws = {};
    // Nothing is clamped here: rows and cols must already lie within the SCREEN_ limits.
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_xpixel = xpixel;
    ws.ws_ypixel = ypixel;
    ::ioctl(m.get(), TIOCSWINSZ, &ws);
    // A blocking pty would hold the server's whole loop on one read.
    const int fl = ::fcntl(m.get(), F_GETFL);
    if (fl < 0 || ::fcntl(m.get(), F_SETFL, fl | O_NONBLOCK) != 0) return false;
    // Assigned only after every checked step, so a false return leaves the caller's master and
    // slave untouched.
    master = std::move(m);
    slave = std::move(s);
    return true;
}

bool Tty_Size(int fd, int& rows, int& cols) {
    winsize ws = {};
    // A terminal whose size was never set reports 0 x 0, which counts as unknown.
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        rows = std::clamp<int>(ws.ws_row, SCREEN_MIN_ROWS, SCREEN_MAX_ROWS);
        // A width of 1 becomes 2, and 1200 becomes 1000.
        cols = std::clamp<int>(ws.ws_col, SCREEN_MIN_COLS, SCREEN_MAX_COLS);
        return true;
    }
    rows = 24;
    cols = 80;
    return false;
}

}  // namespace platform
