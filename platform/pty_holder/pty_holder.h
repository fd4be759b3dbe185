// The pty holder, a program of its own (koru-pty), and what it tells the
// session server that started it.
//
//   koru-pty REPORT_FD PROGRAM [ARGUMENT...]
//
// Standard input, output and error are the session's pty. The holder leads
// the session (the pty is its controlling terminal), starts PROGRAM with the
// environment and the descriptors it was given, writes a holder_report to
// REPORT_FD and closes everything but the pty. The program, when its exec
// fails, writes its errno there as one int; the descriptor is closed at a
// successful exec, so the server reads to the end: nothing more means the
// program runs. The holder then only waits, for the program and for what it
// leaves behind in the session (a daemon that left it does not count), and
// ends with the program's exit status (128 + the signal's number when a
// signal ended it).
//
// It is spawned, not forked from the server, so it holds nothing of the
// server's memory: a few pages whatever the screens (some 100 KiB where it
// is built on the C library).
#pragma once

#include <cstdint>

namespace platform::pty_holder {

inline constexpr const char* HOLDER_NAME = "koru-pty";

struct holder_report {
    std::int32_t program;  // the program's pid, -1 when it was not started
    std::int32_t err;      // why not (an errno), 0 when it was
};

}  // namespace platform::pty_holder
