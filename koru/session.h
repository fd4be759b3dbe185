// Starting, selecting and finding sessions, the status listing, the
// request-serving loop and koru's console menu.
#pragma once

#include <cstdint>

#include "platform/api/doscalls.h"

namespace koru {

// The session koru made current last; 2 before the first selection, so
// the first selection of session 1 leaves prev_session = 2.
extern SHORT cur_session;
// Second character of an extended key (its scan code) still to be read
// by Read_Char; -1 when none is pending.
extern int pending_char;

// Starts session n (1-9) and waits for its nima's hand-shake. 0, or the
// status of DosStartSession.
USHORT Make_Session(SHORT n);
// Makes n current and brings it to the front. The status of DosSelectSession.
USHORT Select_Session(SHORT n);
int Any_Live_Session();
// The first live session after cur_session in cyclic order, cur_session
// itself last; 0 when none is live.
SHORT Next_Live_Session();
void List_Sessions();
// One character from koru's keyboard, without echo; an extended key comes
// as two characters, 0 or 0xE0 and then its scan code.
int Read_Char();
// Serves requests, starting with `target`; shows the menu for targets
// outside 1-9. Ends the program (exit code 0 or 3).
[[noreturn]] void Control_Loop(SHORT target);
// The menu, from its entry on; the session the user picked (1-9).
SHORT Menu();

}  // namespace koru
