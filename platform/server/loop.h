// The server's loop: one thread, one epoll set over the user's terminal,
// a signalfd, and every session's pty and control channels. It makes the
// server object (server.h), which holds the sessions, and decides when the
// renderer draws.
#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/shm.h"
#include "platform/server/session.h"
#include "platform/wire/attach_io.h"

namespace platform::server {

struct server;

// The last words of a session whose program ended with an exit code of its
// own (not 0, not a signal's): what stood on its screen. They are written to
// the terminal once the system has ended, so that the message of a program
// that refused to start is not lost with its session.
struct last_words {
    pid_t pid = -1;  // the session's holder
    std::string text;
    bool reaped = false;
    bool failed = false;
};

// Sessions that could not be started, by what failed: said once the
// system has ended, beside the number that were.
struct start_failure {
    std::string why;
    int count = 0;
};

struct loop_state {
    shr_handover shared;
    std::vector<last_words> ended;
    std::vector<start_failure> start_failures;
    int started = 0;                 // sessions started besides session 0
    std::vector<std::string> notes;  // lines for the user at the end
    // What session 0 passed straight through ended within a line: the
    // terminal's main screen has its cursor there, after the restore too.
    bool line_open = false;
    int epoll_fd = -1;
    int signal_fd = -1;
    std::uint16_t next_sid = 1;
    bool frame_due = false;
    std::chrono::steady_clock::time_point last_frame;
    bool more_pending = false;                   // a capped read of the front session left output behind
    std::vector<std::uint16_t> background;       // sessions behind the front with output to read
    std::size_t background_next = 0;             // where the next turn starts
    std::vector<std::uint16_t> background_kept;  // reused: what a turn leaves for the next
    bool tty_gone = false;
    bool out_watched = false;  // EPOLLOUT armed: the terminal has output queued
    bool out_fd_added = false;
    int stop_signal = 0;
    bool session0_lost = false;  // session 0 could no longer be watched: the system ends
    char read_buf[16384];        // what a pty gave, until libvterm has it
};

// The loop's way into its epoll set. The server is a fork of the program
// that starts it: a test program puts one here that fails, to see what
// the server does with a descriptor it cannot watch.
extern int (*loop_epoll_ctl)(int epfd, int op, int fd, epoll_event* event);

// A live session (its pty still open); nullptr otherwise.
session* Find_Session(server& sv, std::uint16_t sid);
session& Front_Session(server& sv);

// DosStartSession for `caller`. sid and pid are set on success.
std::uint16_t Loop_Start_Session(server& sv, session& caller, std::string_view title, std::string_view name,
                                 std::string_view inputs, bool related, bool foreground, std::uint16_t& sid,
                                 pid_t& pid);
// DosSelectSession for `caller`: 0 its own, else a session it started
// (directly or through its children).
std::uint16_t Loop_Select_Request(server& sv, session& caller, std::uint16_t sid);
void Loop_Select(server& sv, session& s);
// Takes in everything the session's pty has produced so far.
void Loop_Drain_Pty(server& sv, session& s);
// Writes what waits in s.pty_out to the pty, as far as it takes it.
void Loop_Flush_Pty(server& sv, session& s);
void Loop_Leave_Passthrough(server& sv);
// Reading a channel stops while a wait is pending on it.
void Loop_Watch_Channel(server& sv, session& s, channel& ch, bool reading);
// The program's channels are gone: close both, drop its monitors.
void Loop_Close_Channels(server& sv, session& s);

// The attach socket's listening socket, its connections and the timer of
// their silence in the loop's set; false (errno set) when the set refuses.
enum class attach_watch { listener, connection, timer };
bool Loop_Watch_Attach(server& sv, int op, int fd, attach_watch what, std::uint32_t id);
// Takes the terminal: its descriptors are the server's from now on (a
// terminal attached before is let go of first). The keyboard protocol is
// asked afresh, every session gets this terminal's size and the front
// session is drawn whole. False when what is typed there could not be
// watched: the terminal is then let go of again, restored.
bool Loop_Take_Terminal(server& sv, int in_fd, int out_fd);
// Lets go of the terminal: put back as found first (unless it hung up),
// its descriptors closed. The sessions go on.
void Loop_Let_Go(server& sv, bool restore);
// The terminal's size, applied to every session.
void Loop_Resize(server& sv);
// A line (ending in "\n") for the user, written to the terminal once the
// system has ended and the terminal is restored.
void Loop_Note(server& sv, const std::string& line);
// Ends the system as when session 0's program ends, with code.
[[noreturn]] void Loop_End(server& sv, int code);
// An allocation failed while the server served an event: every session's
// history gives up its oldest half, and the next frame draws the terminal
// whole (the one under way may have been cut short).
void Loop_Short_Of_Memory(server& sv) noexcept;

struct server_start {
    pid_t pid0 = -1;   // session 0's program
    int master0 = -1;  // its pty
    int call0 = -1;    // the server's ends of its channels
    int wait0 = -1;
    int link = -1;                  // the first terminal client's socket (its terminal on the way)
    attach::bound_socket listener;  // the attach socket, bound; the server listens on it
    // The shared segments and instance locks of the program that started
    // the server: the segments go to every session's program, the locks are
    // kept until the server ends and then removed.
    shr_handover shared;
};
// Runs the server until session 0's program ends, on the terminal the
// first client sends (then on whichever is attached); exits with the
// program's status, which the attached client passes on.
[[noreturn]] void Server_Main(const server_start& st);

}  // namespace platform::server
