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

#include <cstdint>
#include <string>
#include <vector>

#include "platform/wire/attach_io.h"

namespace platform::server {

// Listens on the socket the program bound, and takes the first client's
// terminal from link (waiting a little for it, so that nothing session 0
// prints is lost).
void Attach_Setup(int link, const attach::bound_socket& listener);
void Attach_On_Listen();
void Attach_On_Client(std::uint32_t id, std::uint32_t events);
// The silence timer fired: connections past their deadline are closed.
void Attach_On_Silence();
// The attached terminal hung up: it is let go of without a byte written.
// False when the system could never be attached again (no socket).
bool Attach_Hung_Up();
// The attached client is stopped (a SIGSTOP it could not tell the server
// of): the terminal is let go of, restored, until the client attaches it
// again on continue. Looked at before every read of the terminal, so that
// no key typed for the shell that took the terminal is read, and before
// every frame, where a look of the last 20 ms that found the client running
// holds. True when there is no terminal now.
bool Attach_Client_Stopped(bool for_frame = false);
// Tells the attached client what would undo the terminal's state, when
// that changed, for it to write should the server vanish.
void Attach_Sync_Undo();
// The system has ended: the socket is removed and every terminal client
// (and the first one, should it never have been attached) told the lines
// for the user in notes, then the exit status.
void Attach_End(int code, const std::vector<std::string>& notes);
// The server cannot run at all: the first client, on link, is told the
// line and the exit status.
void Attach_Fail_First(int link, const std::string& line, int code);

}  // namespace platform::server
