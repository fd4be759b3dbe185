#include "platform/server/terminfo.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#include <cstring>

#include "platform/server/tty/tty.h"

namespace platform::server {

namespace {

int On_Csi(const char* leader, const long args[], int argcount, const char* intermed, char command, void* user) {
    if (command != 't' || (leader && *leader) || (intermed && *intermed) || argcount < 1) return 0;
    screen& s = *static_cast<screen*>(user);
    if (!s.answer) return 0;
    unsigned short xpixel = 0, ypixel = 0;
    char buf[48];
    int n = 0;
    switch (CSI_ARG(args[0])) {
    case 18: n = std::snprintf(buf, sizeof buf, "\x1b[8;%d;%dt", s.rows, s.cols); break;
    case 19: n = std::snprintf(buf, sizeof buf, "\x1b[9;%d;%dt", s.rows, s.cols); break;
    case 14:
    case 16:
        Terminal_Pixels(xpixel, ypixel);
        if (xpixel == 0 || ypixel == 0) return 1;   // unknown: no answer, as a terminal without it
        if (CSI_ARG(args[0]) == 14)
            n = std::snprintf(buf, sizeof buf, "\x1b[4;%u;%ut", unsigned{ypixel}, unsigned{xpixel});
        else
            n = std::snprintf(buf, sizeof buf, "\x1b[6;%d;%dt", ypixel / s.rows, xpixel / s.cols);
        break;
    default: return 0;   // the other window operations are the user's terminal's, not a session's
    }
    if (n > 0) s.answer(buf, static_cast<std::size_t>(n), s.answer_user);
    return 1;
}

const VTermParserCallbacks size_fallbacks = {nullptr, nullptr, nullptr, On_Csi, nullptr, nullptr, nullptr};

bool Says_True_Colour(const char* v) { return v && (std::strcmp(v, "truecolor") == 0 || std::strcmp(v, "24bit") == 0); }

}  // namespace

std::vector<std::string> Session_Environment() {
    std::vector<std::string> env = {std::string("TERM=") + SESSION_TERM};
    env.emplace_back(Says_True_Colour(::getenv("COLORTERM")) ? "COLORTERM=truecolor" : "COLORTERM");
    return env;
}

void Terminal_Pixels(unsigned short& xpixel, unsigned short& ypixel) {
    winsize ws = {};
    if (::ioctl(tty_state.out_fd, TIOCGWINSZ, &ws) != 0) ws = {};
    xpixel = ws.ws_xpixel;
    ypixel = ws.ws_ypixel;
}

void Size_Queries_Answer(screen& s) { vterm_state_set_unrecognised_fallbacks(s.st.state, &size_fallbacks, &s); }

}  // namespace platform::server
