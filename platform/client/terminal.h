// The terminal client: the process on the user's terminal while a system is
// attached to it. It hands the terminal's descriptors to the session server
// (which then reads and writes the terminal itself), passes on what only it
// hears (SIGWINCH, stop and continue, a request to end), and when the server
// lets go of the terminal it puts back the modes and file flags it saved and
// exits with the status the server gives.
//
// Also the commands that reach a running system from outside it: attach,
// detach and list.
//
// And the attach socket itself, made by the program that starts a system
// before anything else is touched.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/wire/attach_io.h"

namespace platform::client {

// Runs the client on standard input and output, talking to the server on
// link; never returns. server: the server's pid when known (else the
// server tells it); answer_ms: how long the server may take to answer the
// first attach (-1: without limit).
[[noreturn]] void Client_Run(int link, pid_t server = 0, int answer_ms = -1);

// koru --attach: attaches this terminal to the running system of this
// user and KORU_INSTANCE (taking it over from another terminal); the exit
// status to end with when it cannot.
int Attach_Command();
// koru --detach: lets the system's terminal go.
int Detach_Command();
// koru --list: one line per running system of this user.
int List_Command();

// Makes the attach socket of the system this process is to start (the
// user's and KORU_INSTANCE's), bound in the user's private directory, for
// the session server it will start: a system that could not be detached
// and attached again must not start at all. Called by a program that holds
// the system's instance lock (so no other server of that name runs), before
// it touches anything; the first session call makes it otherwise. A socket
// of the user's standing there that nobody listens on was left by a killed
// server and is replaced; anything else at that name is left alone and
// refused: false with why set to one line naming the path and what stands
// there. The file goes when the process ends, unless a server took it.
bool Attach_Socket_Make(std::string& why);
// The socket made, for the server being started: from now on its file is
// the server's to remove. False with why set when it cannot be made.
bool Attach_Socket_Take(attach::bound_socket& out, std::string& why);

}  // namespace platform::client
