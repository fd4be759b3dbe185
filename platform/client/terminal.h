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
// Routines: Client_Run, Attach_Command, Detach_Command, List_Command.
#pragma once

namespace platform::client {

// Runs the client on standard input and output, talking to the server on
// link; never returns.
[[noreturn]] void Client_Run(int link);

// koru --attach: attaches this terminal to the running system of this
// user and KORU_INSTANCE (taking it over from another terminal); the exit
// status to end with when it cannot.
int Attach_Command();
// koru --detach: lets the system's terminal go.
int Detach_Command();
// koru --list: one line per running system of this user.
int List_Command();

}  // namespace platform::client
