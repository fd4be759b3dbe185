// mon_probe: a keyboard monitor for the server's tests, run as a session's
// program. It forks: the child registers at the front of the session's
// chain and logs every record it reads; the parent becomes the session's
// command (so the monitor can end while the shell goes on, as when a
// monitor program dies).
//
//   mon_probe LOG [drop=CHARS] [stop=C] [resume=PATH] [exit=C] [inject=C:TEXT] -- COMMAND...
//
//   LOG        one line per record read: "rec KEYW fs=FSST dd=DDFL"
//   drop=      records with one of these characters are not passed on
//   stop=C     after the record of C, no more reads (until PATH exists,
//              when resume= is given); C is not passed on
//   exit=C     the record of C ends the monitor's process (not passed on)
//   inject=C:T the record of C is replaced by one record per byte of T
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/mon_packet.h"
#include "platform/api/moncalls.h"

namespace {

FILE* log_file = nullptr;
std::string drop_chars, resume_path, inject_text;
int stop_char = -1, exit_char = -1, inject_char = -1;
std::uint8_t mon_in[64], mon_out[64];

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(log_file, fmt, ap);
    va_end(ap);
    std::fflush(log_file);
}

void Wait_For_File(const std::string& path) {
    struct stat st;
    for (;;) {
        if (!path.empty() && ::stat(path.c_str(), &st) == 0) return;
        timespec ts = {0, 5000000};
        ::nanosleep(&ts, nullptr);
    }
}

[[noreturn]] void Monitor() {
    HMONITOR h = 0;
    mon_in[0] = mon_out[0] = 64;
    USHORT rc1 = DosMonOpen("KBD$", &h);
    USHORT rc2 = DosMonReg(h, mon_in, mon_out, 1, -1);
    Log("monitor rc=%u,%u\n", rc1, rc2);
    for (;;) {
        mon_packet p = {};
        USHORT count = MON_PACKET_SIZE;
        if (DosMonRead(mon_in, 0, &p, &count) != 0) ::_exit(1);
        Log("rec %04x fs=%04x dd=%04x\n", Key_Word(p), static_cast<unsigned>(p.fsState),
            static_cast<unsigned>(p.DDFlags));
        const bool press = !(p.DDFlags & DDF_RELEASE);
        const int ch = p.chChar;
        if (press && ch == exit_char) {
            Log("exiting\n");
            ::_exit(0);
        }
        if (press && ch == stop_char) {
            Log("stopped\n");
            Wait_For_File(resume_path);
            Log("resumed\n");
            continue;
        }
        if (ch != 0 && drop_chars.find(static_cast<char>(ch)) != std::string::npos) continue;
        if (press && ch == inject_char) {
            for (char c : inject_text) {
                mon_packet q = p;
                q.chChar = static_cast<std::uint8_t>(c);
                q.chScan = 0;
                DosMonWrite(mon_out, &q, count);
            }
            continue;
        }
        DosMonWrite(mon_out, &p, count);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    int i = 2;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        std::string a = argv[i];
        auto eq = a.find('=');
        std::string key = a.substr(0, eq), value = eq == std::string::npos ? "" : a.substr(eq + 1);
        if (key == "drop") drop_chars = value;
        else if (key == "stop" && !value.empty()) stop_char = static_cast<unsigned char>(value[0]);
        else if (key == "resume") resume_path = value;
        else if (key == "exit" && !value.empty()) exit_char = static_cast<unsigned char>(value[0]);
        else if (key == "inject" && value.size() >= 2 && value[1] == ':') {
            inject_char = static_cast<unsigned char>(value[0]);
            inject_text = value.substr(2);
        }
    }
    if (i + 1 >= argc) return 2;
    log_file = std::fopen(argv[1], "ae");
    if (!log_file) return 2;
    pid_t pid = ::fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        // The monitor keeps no hold on the pty: the session ends with its command.
        int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        if (null > 2) ::close(null);
        Monitor();
    }
    // The channel is close-on-exec: the command cannot reach the server.
    ::execvp(argv[i + 1], argv + i + 1);
    return 127;
}
