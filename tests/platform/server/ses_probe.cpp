// ses_probe: a small program that drives the session server as session 0's
// program would. Each argument is one command; what the calls answer goes
// to the report (standard output, or the file of `log`).
//
//   log PATH                 report into PATH from here on
//   title TEXT               title of the sessions started next
//   start PATH [INPUTS]      DosStartSession (background, related)
//   startfg PATH [INPUTS]    the same in the foreground
//   select SID | bind SID    DosSelectSession | DosSetSession (bond)
//   wrt ROW COL ATTR TEXT    VioWrtCharStrAtt (ATTR hex)
//   chars ROW COL TEXT       VioWrtCharStr
//   ncell ROW COL N CH ATTR  VioWrtNCell (CH, ATTR hex)
//   nchar ROW COL N CH       VioWrtNChar (CH a character)
//   cells ROW COL HEX        VioWrtCellStr of the cells given in hex
//   read ROW COL LEN         VioReadCellStr, reported in hex
//   save | restore           the whole screen and the cursor, as the pop-up does
//   getmode | curpos         VioGetMode | VioGetCurPos
//   setcur ROW COL           VioSetCurPos
//   key                      KbdCharIn, waiting
//   monitor N                DosMonOpen + DosMonReg, then pass N records on,
//                            reporting each
//   tty TEXT | print TEXT    VioWrtTTY | printf (C escapes \n \r \e \xHH)
//   mark TEXT                a round trip to the server, then TEXT reported
//   wait-file PATH           until PATH exists (10 s at most)
//   nocore                   no core file if the process (the server too) dies
//   fail-watch N             the server (started by a later call) fails its
//                            Nth watch of a pty, session 0's the first
//   raise SIG | exit N
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <errno.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/mon_packet.h"
#include "platform/api/kbdcalls.h"
#include "platform/api/moncalls.h"
#include "platform/api/sescalls.h"
#include "platform/api/viocalls.h"
#include "platform/server/loop.h"

namespace {

FILE* report = stdout;
std::string title = "Probe";
std::vector<std::uint8_t> saved;
USHORT saved_row = 0, saved_col = 0;

void Report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Report(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(report, fmt, ap);
    va_end(ap);
    fputc('\n', report);
    fflush(report);
}

std::string Unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'e':
                out += '\x1b';
                break;
            case 'x':
                if (i + 2 < s.size() + 1) {
                    out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
                    i += 2;
                }
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The first n fields split at blanks; the rest of the text is the last one.
std::vector<std::string> Fields(const std::string& line, std::size_t n) {
    std::vector<std::string> f;
    std::size_t at = 0;
    while (f.size() + 1 < n && at < line.size()) {
        std::size_t sp = line.find(' ', at);
        if (sp == std::string::npos) break;
        f.push_back(line.substr(at, sp - at));
        at = sp + 1;
    }
    if (at <= line.size()) f.push_back(line.substr(at));
    while (f.size() < n) f.emplace_back();
    return f;
}

USHORT Num(const std::string& s, int base = 10) { return static_cast<USHORT>(std::strtol(s.c_str(), nullptr, base)); }

void Start(const std::vector<std::string>& f, USHORT fgbg) {
    STARTDATA sd = {};
    sd.Length = 24;
    sd.Related = 1;
    sd.FgBg = fgbg;
    sd.PgmTitle = title.c_str();
    sd.PgmName = f[1].c_str();
    sd.PgmInputs = f[2].c_str();
    USHORT sid = 0, pid = 0;
    USHORT rc = DosStartSession(&sd, &sid, &pid);
    Report("start rc=%u sid=%u", rc, sid);
}

void Monitor(int n) {
    HMONITOR h = 0;
    static std::uint8_t in[64], out[64];
    in[0] = out[0] = 64;
    USHORT rc = DosMonOpen("KBD$", &h);
    USHORT rc2 = DosMonReg(h, in, out, 1, -1);
    Report("monitor rc=%u,%u", rc, rc2);
    for (int i = 0; i < n; ++i) {
        mon_packet p = {};
        USHORT count = 14;
        rc = DosMonRead(in, 0, &p, &count);
        Report("record rc=%u key=%04x", rc, Key_Word(p));
        DosMonWrite(out, &p, count);
    }
}

// The server's watches of ptys (a pty's main side answers TIOCGPTN), counted.
int pty_watches = 0, failing_pty_watch = 0;
int Failing_Epoll_Ctl(int epfd, int op, int fd, epoll_event* event) {
    int n;
    if (op == EPOLL_CTL_ADD && ::ioctl(fd, TIOCGPTN, &n) == 0 && ++pty_watches == failing_pty_watch) {
        errno = ENOSPC;
        return -1;
    }
    return ::epoll_ctl(epfd, op, fd, event);
}

int Run(const std::string& line) {
    auto f = Fields(line, 2);
    const std::string& cmd = f[0];
    if (cmd == "log") {
        FILE* fp = fopen(f[1].c_str(), "ae");
        if (fp) report = fp;
    } else if (cmd == "title") {
        title = f[1];
    } else if (cmd == "start" || cmd == "startfg") {
        Start(Fields(line, 3), cmd == "start" ? 1 : 0);
    } else if (cmd == "select") {
        Report("select rc=%u", DosSelectSession(Num(f[1]), 0));
    } else if (cmd == "bind") {
        STATUSDATA sd = {6, 0, 1};
        Report("bind rc=%u", DosSetSession(Num(f[1]), &sd));
    } else if (cmd == "wrt") {
        auto g = Fields(line, 5);
        std::string text = Unescape(g[4]);
        std::uint8_t attr = static_cast<std::uint8_t>(Num(g[3], 16));
        VioWrtCharStrAtt(text.data(), static_cast<USHORT>(text.size()), Num(g[1]), Num(g[2]), &attr, 0);
    } else if (cmd == "chars") {
        auto g = Fields(line, 4);
        std::string text = Unescape(g[3]);
        VioWrtCharStr(text.data(), static_cast<USHORT>(text.size()), Num(g[1]), Num(g[2]), 0);
    } else if (cmd == "ncell") {
        auto g = Fields(line, 6);
        std::uint8_t cell[2] = {static_cast<std::uint8_t>(Num(g[4], 16)), static_cast<std::uint8_t>(Num(g[5], 16))};
        VioWrtNCell(cell, Num(g[3]), Num(g[1]), Num(g[2]), 0);
    } else if (cmd == "nchar") {
        auto g = Fields(line, 5);
        VioWrtNChar(g[4].c_str(), Num(g[3]), Num(g[1]), Num(g[2]), 0);
    } else if (cmd == "cells") {
        auto g = Fields(line, 4);
        std::vector<std::uint8_t> cells;
        for (std::size_t i = 0; i + 1 < g[3].size(); i += 2)
            cells.push_back(static_cast<std::uint8_t>(Num(g[3].substr(i, 2), 16)));
        VioWrtCellStr(cells.data(), static_cast<ULONG>(cells.size()), Num(g[1]), Num(g[2]), 0);
    } else if (cmd == "read") {
        auto g = Fields(line, 4);
        ULONG len = std::strtoul(g[3].c_str(), nullptr, 10);
        std::vector<std::uint8_t> cells(len);
        USHORT rc = VioReadCellStr(cells.data(), &len, Num(g[1]), Num(g[2]), 0);
        std::string hex;
        char b[3];
        for (ULONG i = 0; i < len; ++i) {
            snprintf(b, sizeof b, "%02x", cells[i]);
            hex += b;
        }
        Report("read rc=%u len=%lu %s", rc, static_cast<unsigned long>(len), hex.c_str());
    } else if (cmd == "save") {
        VIOMODEINFO mode = {};
        mode.cb = 14;
        VioGetMode(&mode, 0);
        VioGetCurPos(&saved_row, &saved_col, 0);
        ULONG len = static_cast<ULONG>(mode.row) * mode.col * 2;
        saved.assign(len, 0);
        USHORT rc = VioReadCellStr(saved.data(), &len, 0, 0, 0);
        saved.resize(len);
        Report("save rc=%u len=%lu cur=%u,%u", rc, static_cast<unsigned long>(len), saved_row, saved_col);
    } else if (cmd == "restore") {
        VioWrtCellStr(saved.data(), static_cast<ULONG>(saved.size()), 0, 0, 0);
        VioSetCurPos(saved_row, saved_col, 0);
    } else if (cmd == "getmode") {
        VIOMODEINFO mode = {};
        mode.cb = 14;
        USHORT rc = VioGetMode(&mode, 0);
        Report("mode rc=%u rows=%u cols=%u", rc, mode.row, mode.col);
    } else if (cmd == "curpos") {
        USHORT r = 0, c = 0;
        USHORT rc = VioGetCurPos(&r, &c, 0);
        Report("curpos rc=%u row=%u col=%u", rc, r, c);
    } else if (cmd == "setcur") {
        auto g = Fields(line, 3);
        VioSetCurPos(Num(g[1]), Num(g[2]), 0);
    } else if (cmd == "key") {
        KBDKEYINFO k = {};
        USHORT rc = KbdCharIn(&k, IO_WAIT, 0);
        Report("key rc=%u ch=%02x scan=%02x", rc, k.chChar, k.chScan);
    } else if (cmd == "monitor") {
        Monitor(Num(f[1]));
    } else if (cmd == "tty") {
        std::string text = Unescape(f[1]);
        Report("tty rc=%u", VioWrtTTY(text.data(), static_cast<USHORT>(text.size()), 0));
    } else if (cmd == "print") {
        std::string text = Unescape(f[1]);
        fputs(text.c_str(), stdout);
        fflush(stdout);
    } else if (cmd == "mark") {
        USHORT r, c;
        VioGetCurPos(&r, &c, 0);  // everything posted before is served by now
        Report("%s", f[1].c_str());
    } else if (cmd == "wait-file") {
        struct stat st;
        for (int i = 0; i < 2000 && stat(f[1].c_str(), &st) != 0; ++i) {
            timespec ts = {0, 5000000};
            nanosleep(&ts, nullptr);
        }
    } else if (cmd == "fail-watch") {
        failing_pty_watch = Num(f[1]);
        platform::server::loop_epoll_ctl = Failing_Epoll_Ctl;
    } else if (cmd == "nocore") {
        rlimit rl = {0, 0};
        setrlimit(RLIMIT_CORE, &rl);
    } else if (cmd == "raise") {
        raise(Num(f[1]));
    } else if (cmd == "exit") {
        return Num(f[1]);
    } else {
        Report("unknown command '%s'", cmd.c_str());
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        int code = Run(argv[i]);
        if (code >= 0) return code;
    }
    return 0;
}
