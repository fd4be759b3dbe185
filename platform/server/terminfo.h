// What the programs in the sessions learn about their terminal, which is the
// server's emulator (libvterm) and not the user's terminal: TERM and
// COLORTERM in their environment, and the pixel size in their pty's window
// size. (The emulation answers their size queries itself: vt/vt.h.)
//
// Routines: Session_Environment, Terminal_Pixels.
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

// The user's terminal's size in pixels, as its pty reports it (0 when it
// does not).
void Terminal_Pixels(unsigned short& xpixel, unsigned short& ypixel);

}  // namespace platform::server
