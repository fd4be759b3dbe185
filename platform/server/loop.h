// The server's loop: one thread, one epoll set over the user's terminal,
// a signalfd, and every session's pty and control channels. It owns the
// sessions and decides when the renderer draws.
#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/shm.h"
#include "platform/server/session.h"
#include "platform/wire/attach_io.h"

namespace platform::server {

// Every session, session 0 (the first program) first. A session whose pty
// closed during an event batch is freed after the batch.
extern std::vector<std::unique_ptr<session>> sessions;
extern std::uint16_t front_sid;
// Until the first session starts (or a program draws cells), session 0's
// output goes straight to the terminal, as it would without the server.
extern bool passthrough;
// The loop's way into its epoll set. The server is a fork of the program
// that starts it: a test program puts one here that fails, to see what
// the server does with a descriptor it cannot watch.
extern int (*loop_epoll_ctl)(int epfd, int op, int fd, epoll_event* event);

// A live session (its pty still open); nullptr otherwise.
session* Find_Session(std::uint16_t sid);
session& Front_Session();

// DosStartSession for `caller`. sid and pid are set on success.
std::uint16_t Loop_Start_Session(session& caller, std::string_view title, std::string_view name,
                                 std::string_view inputs, bool related, bool foreground, std::uint16_t& sid,
                                 pid_t& pid);
// DosSelectSession for `caller`: 0 its own, else a session it started
// (directly or through its children).
std::uint16_t Loop_Select_Request(session& caller, std::uint16_t sid);
void Loop_Select(session& s);
// Takes in everything the session's pty has produced so far.
void Loop_Drain_Pty(session& s);
// Writes what waits in s.pty_out to the pty, as far as it takes it.
void Loop_Flush_Pty(session& s);
void Loop_Leave_Passthrough();
// Reading a channel stops while a wait is pending on it.
void Loop_Watch_Channel(session& s, channel& ch, bool reading);
// The program's channels are gone: close both, drop its monitors.
void Loop_Close_Channels(session& s);

// The attach socket's listening socket, its connections and the timer of
// their silence in the loop's set; false (errno set) when the set refuses.
enum class attach_watch { listener, connection, timer };
bool Loop_Watch_Attach(int op, int fd, attach_watch what, std::uint32_t id);
// Takes the terminal: its descriptors are the server's from now on (a
// terminal attached before is let go of first). The keyboard protocol is
// asked afresh, every session gets this terminal's size and the front
// session is drawn whole. False when what is typed there could not be
// watched: the terminal is then let go of again, restored.
bool Loop_Take_Terminal(int in_fd, int out_fd);
// Lets go of the terminal: put back as found first (unless it hung up),
// its descriptors closed. The sessions go on.
void Loop_Let_Go(bool restore);
// The terminal's size, applied to every session.
void Loop_Resize();
// A line (ending in "\n") for the user, written to the terminal once the
// system has ended and the terminal is restored.
void Loop_Note(const std::string& line);
// Ends the system as when session 0's program ends, with code.
[[noreturn]] void Loop_End(int code);
// An allocation failed while the server served an event: every session's
// history gives up its oldest half, and the next frame draws the terminal
// whole (the one under way may have been cut short).
void Loop_Short_Of_Memory() noexcept;

struct server_start {
    pid_t pid0 = -1;     // session 0's program
    int master0 = -1;    // its pty
    int call0 = -1;      // the server's ends of its channels
    int wait0 = -1;
    int link = -1;       // the first terminal client's socket (its terminal on the way)
    attach::bound_socket listener;   // the attach socket, bound; the server listens on it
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
