// Messages of the attach socket (platform/attach_protocol.h), sent and
// received by both ends, and the checks both make of the other end.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <string>

#include "platform/wire/attach_protocol.h"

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

// The attach socket as the program that starts a system makes it, before
// the server exists: bound, not yet listening (the process that listens is
// the one SO_PEERCRED names to every client: the server).
struct bound_socket {
    int fd = -1;
    std::string path;  // for messages
    dev_t dev = 0;     // the file bound: removed only while it is still this one
    ino_t ino = 0;
};

// The address of the file name in the directory dir, open as dir_fd: its
// path when that fits a socket address, else the same file reached through
// the descriptor (/proc/self/fd/N/name), so that a long XDG_RUNTIME_DIR or
// instance name costs nothing. False when not even that fits.
bool Socket_Address(int dir_fd, const std::string& dir, const std::string& name, sockaddr_un& sa);

// Removes the socket's file if it is still the one bound, and closes it.
void Socket_Remove(bound_socket& s);

// Whether the process pid has ended, waiting for its end at most ms: a
// server that closes its connections as it dies is still running for a
// moment after the client sees them closed.
bool Server_Ended(pid_t pid, int ms);

// What /proc shows of a process's state ('R', 'S', 'T' stopped, 'Z' ...),
// 0 when there is no such process.
char Process_State(pid_t pid);

}  // namespace platform::attach
