// Messages of the attach socket (platform/attach_protocol.h), sent and
// received by both ends, and the checks both make of the other end.
//
// Routines: Attach_Send, Attach_Recv, Cred_Is_Us, Peer_Is_Us, Instance_Name.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/attach_protocol.h"

namespace platform::attach {

// A message of the given kind, everything else zero.
message Make(std::uint16_t kind, std::int32_t code = 0);

// Sends one message with up to two descriptors. dontwait: give up instead
// of blocking when the peer's queue is full. False when it did not go.
bool Attach_Send(int fd, const message& m, const int* fds = nullptr, int nfds = 0, bool dontwait = false);

// One message into m, the descriptors that came with it into fds (at most
// max_fds, close-on-exec; any beyond are closed). Never blocks. Returns 1
// for a message, 0 at the end of the connection, -2 when nothing waits, -1
// on an error or a malformed message (its descriptors are closed), -3 for a
// whole message whose descriptors did not come for lack of room (m holds
// it; nothing came with it). *nfds is set to how many came.
int Attach_Recv(int fd, message& m, int* fds, int max_fds, int* nfds);

// A peer with these credentials (SO_PEERCRED's) runs as this process's
// effective user: the one test both ends make of the other.
bool Cred_Is_Us(const ucred& peer);

// The process at the other end of a Unix socket runs as this process's
// effective user. *pid gets its pid when asked for.
bool Peer_Is_Us(int fd, pid_t* pid = nullptr);

// The system's name from KORU_INSTANCE ("" for the default one); false
// with why set when the value cannot name a system.
bool Instance_Name(std::string& name, std::string& why);

// How a user names the system in a command: "KORU_INSTANCE=name " or "".
std::string Instance_Prefix(const std::string& name);

}  // namespace platform::attach
