// What the programs in the sessions learn about their terminal, which is the
// server's emulator (libvterm) and not the user's terminal: TERM and
// COLORTERM in their environment. (Their pty's window size has the user's
// terminal's pixel size, tty/tty.h; the emulation answers their size
// queries itself, vt/vt.h.)
#pragma once

#include <string>
#include <vector>

namespace platform::server {

// The terminfo entry of libvterm's emulation: xterm's control sequences,
// 256 colours, the alternate screen, bracketed paste, the SGR mouse. It is
// in ncurses-base, so installed everywhere.
inline constexpr const char* SESSION_TERM = "xterm-256color";

// NAME=VALUE entries that replace the inherited ones in a session's
// environment; an entry "NAME" alone takes the variable out. TERM always;
// COLORTERM=truecolor when the user's terminal says it shows true colour
// (the server passes 24-bit colours through as they are), else none.
std::vector<std::string> Session_Environment();

}  // namespace platform::server
