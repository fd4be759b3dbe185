// The fake platform: every old call over scripted state, so the programs'
// routines run in a unit test without a terminal or a server. A test binary
// links platform_fake instead of platform. Files and the environment are
// the real kernel services; everything else is here.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/mon_packet.h"
#include "common/shmem_block.h"
#include "platform/api/doscalls.h"
#include "platform/api/kbdcalls.h"
#include "platform/api/moncalls.h"
#include "platform/api/sescalls.h"
#include "platform/api/viocalls.h"

namespace fake {

// Thrown by DosExit, so a test sees the exit code instead of losing the process.
struct exit_called {
    int code;
};
// Thrown by a blocking call (DosMonRead, KbdCharIn, DosSemWait without limit)
// when the script holds nothing more: ends loops that never return.
struct script_ended {};

// Every call, in order, as text: "DosSemClear(wake_sem)", "DosSelectSession(3)",
// "DosSetSession(3,6,0,1)", "DosStartSession", "DosSleep(1000)", "VioWrtNCell(...)".
extern std::vector<std::string> calls;
std::size_t Count_Calls(const std::string& prefix);

// Shared memory: one block. DosAllocShrSeg zeroes nothing (the program does).
extern USHORT alloc_shr_status;  // returned by DosAllocShrSeg (0: the block is handed out)
extern USHORT get_shr_status;    // returned by DosGetShrSeg
// The attach socket: "" it is made, else why it cannot be (the one line).
extern std::string attach_socket_refused;
shmem_block& Block();  // the fake's block (always addressable)

// Semaphores. DosSemWait calls on_sem_wait when set (the hook may change the
// block, e.g. post a request and clear the semaphore); afterwards a clear
// semaphore returns 0, a set one with a limit returns ERROR_SEM_TIMEOUT and
// a set one without limit throws script_ended. Time-outs in a row on one
// semaphore count as idle time (their limits added up, back to 0 at a wait
// that returns 0 or on another semaphore): once idle_limit_ms (10 s) have
// passed so, a wait that would time out throws script_ended too, which ends
// a loop that waits in steps forever.
extern std::function<void(HSEM sem, LONG timeout_ms)> on_sem_wait;
extern LONG idle_limit_ms;
extern LONG idle_ms;

// Sessions. The default start gives sid 100+n and pid 200+n for the n-th start.
struct started_session {
    std::string title, name, inputs;
    USHORT fgbg = 0, related = 0;
};
extern std::vector<started_session> started;
extern std::function<USHORT(const STARTDATA& sd, USHORT* sid, USHORT* pid)> on_start_session;
extern std::set<USHORT> gone_sids;  // DosSelectSession and DosSetSession answer 369 for these
extern USHORT select_status;        // otherwise this (0)

// Kbd: KbdCharIn takes keys from here; throws script_ended when empty.
extern std::deque<KBDKEYINFO> kbd_keys;
void Push_Chars(const std::string& chars);  // one key per character (scan 0)

// Monitors: DosMonRead takes records from mon_input; when it is empty it calls
// on_mon_empty (which may refill it) and then throws script_ended if it is
// still empty. DosMonWrite appends to mon_output.
extern std::deque<mon_packet> mon_input;
extern std::vector<mon_packet> mon_output;
extern std::function<void()> on_mon_empty;
mon_packet Key(std::uint16_t key_word, std::uint16_t fs_state = 0, std::uint16_t dd_flags = 0);
void Push_Key(std::uint16_t key_word, std::uint16_t fs_state = 0, std::uint16_t dd_flags = 0);

// Video: a cell screen (character, attribute), cursor, and the TTY text.
extern int rows, cols;                   // set before Reset_Screen / the first Vio call
extern std::vector<std::uint8_t> cells;  // rows * cols * 2
extern int cursor_row, cursor_col;
extern std::string tty;         // everything VioWrtTTY wrote
extern std::size_t vio_writes;  // number of Vio write calls (drawing cost)
void Reset_Screen(int rows = 25, int cols = 80, std::uint8_t ch = ' ', std::uint8_t attr = 0x07);
std::uint8_t Char_At(int row, int col);
std::uint8_t Attr_At(int row, int col);
std::string Text_At(int row, int col, int n);  // characters only
// The code page (VioSetCp) and what cells written in 1208 show, as the
// server keeps them: uni[i] the UTF-8 of cell i's character ("" for the
// glyph of its PC byte), half[i] 1 for a wide character's cell, 2 for its
// right half (whose PC byte is a blank). A PC write clears both; a
// VioWrtCellStr from the first cell that writes back what a VioReadCellStr
// from there read puts them back as they were at that read, as the
// server's exact restore does.
extern USHORT code_page;
extern std::vector<std::string> uni;
extern std::vector<std::uint8_t> half;
// The characters cells [col, col + n) of a row show, in UTF-8: a PC byte as
// its code-page-437 glyph (byte 0 a blank), a wide character once.
std::string Shown_At(int row, int col, int n);

// Processes and threads. DosCreateThread records the routine without running it.
extern void (*thread_fn)();
extern std::function<USHORT(const char* args, RESULTCODES* res, const char* pgm)> on_exec;
extern std::function<USHORT(RESULTCODES* res)> on_cwait;
extern bool fail_alloc_seg;  // DosAllocSeg returns ERROR_NOT_ENOUGH_MEMORY

// Back to the start state: block zeroed, queues empty, hooks cleared, 25x80 screen.
void Reset();

}  // namespace fake
