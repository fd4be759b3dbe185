// What the programs in the sessions learn about their terminal, which is the
// server's emulator (libvterm) and not the user's terminal: TERM and
// COLORTERM in their environment, the pixel size in their pty's window
// size, and the answers to the size queries libvterm leaves unanswered.
//
// Routines: Session_Environment, Terminal_Pixels, Size_Queries_Answer.
#pragma once

#include <string>
#include <vector>

#include "platform/server/video/screen.h"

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

// Answers to the window reports of a screen's program: text area and
// screen in characters (CSI 18 t, CSI 19 t), and, where the terminal tells
// its pixel size, the text area and a cell in pixels (CSI 14 t, CSI 16 t).
// Installed on a screen when it opens.
void Size_Queries_Answer(screen& s);

}  // namespace platform::server
