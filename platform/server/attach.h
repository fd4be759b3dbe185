// The server's side of the attach socket (platform/attach_protocol.h): the
// listening socket in the user's private directory, the connections of
// terminal clients and of the attach, detach and list commands, and which
// client's terminal is attached now.
//
// A connection that is not a terminal client's must speak within
// SILENCE_MS of its making and of its last message, or it is closed: one
// timer, armed for the earliest such deadline only while there is one, so
// that an idle server never wakes for it.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/wire/attach_io.h"

namespace platform::server {

struct server;

struct conn {
    unique_fd fd;
    std::uint32_t id = 0;
    bool terminal = false;        // a terminal client (attached now, or suspended)
    bool first = false;           // the client that started the system
    pid_t pid = 0;                // the peer's
    unique_fd stat;               // its /proc/<pid>/stat while its terminal is attached
    long long running_until = 0;  // CLOCK_MONOTONIC ns: found running, trusted so far
    long long silent_until = 0;   // CLOCK_MONOTONIC ns: closed when nothing came by then; 0 never
};

struct attach_state {
    unique_fd listen;
    unique_fd silence;            // timerfd for the earliest silent_until
    long long silence_armed = 0;  // the deadline it is armed for, 0 none
    std::string path;             // of the socket, removed at the end if still ours
    dev_t dev = 0;
    ino_t ino = 0;
    // A descriptor held in reserve: with none left for a connection, the
    // listener stays readable and a level-triggered loop would spin on it,
    // so the reserve is let go to take the connection and close it.
    unique_fd spare;
    bool listen_paused = false;  // no reserve either: not watched until a connection goes
    std::vector<conn> conns;
    std::uint32_t next_id = 1;
    std::uint32_t attached = 0;  // the connection whose terminal is attached; 0 none
    time_t since = 0;
    std::string undo_sent;
    std::string instance;
};

// Listens on the socket the program bound, and takes the first client's
// terminal from link (waiting a little for it, so that nothing session 0
// prints is lost).
void Attach_Setup(server& sv, int link, const attach::bound_socket& listener);
void Attach_On_Listen(server& sv);
void Attach_On_Client(server& sv, std::uint32_t id, std::uint32_t events);
// The silence timer fired: connections past their deadline are closed.
void Attach_On_Silence(server& sv);
// The attached terminal hung up: it is let go of without a byte written.
// False when the system could never be attached again (no socket).
bool Attach_Hung_Up(server& sv);
// The attached client is stopped (a SIGSTOP it could not tell the server
// of): the terminal is let go of, restored, until the client attaches it
// again on continue. Looked at before every read of the terminal, so that
// no key typed for the shell that took the terminal is read, and before
// every frame, where a look of the last 20 ms that found the client running
// holds. True when there is no terminal now.
bool Attach_Client_Stopped(server& sv, bool for_frame = false);
// Tells the attached client what would undo the terminal's state, when
// that changed, for it to write should the server vanish.
void Attach_Sync_Undo(server& sv);
// The system has ended: the socket is removed and every terminal client
// (and the first one, should it never have been attached) told the lines
// for the user in notes, then the exit status.
void Attach_End(server& sv, int code, const std::vector<std::string>& notes);
// The server cannot run at all: the first client, on link, is told the
// line and the exit status.
void Attach_Fail_First(int link, const std::string& line, int code);

}  // namespace platform::server
