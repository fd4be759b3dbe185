// nima's keyboard monitor core: start-up and the shell thread, the monitor
// loop and hot keys, the typed line and recall page, playback and the
// pop-up procedure. All state is program-wide and lives on the main thread,
// except the few block fields the shell thread writes.
#pragma once

#include <cstdint>

#include "common/mon_packet.h"
#include "common/name_entry.h"
#include "common/shmem_block.h"
#include "platform/api/doscalls.h"

namespace nima::monitor {

// Start-up (start.cpp)
extern shmem_block* block;        // nullptr while detached
extern name_entry* name_tab;      // first entry of name_table; nullptr while detached
extern std::int16_t own_session;  // 0 while detached
extern bool detached;
extern bool verify_on;            // option -v
extern const char* shell_pgm;     // path handed to DosExecPgm
extern const char* shell_args;    // program name NUL argument string NUL NUL
extern char arg_block[256];       // the argument block built from -c (or the built-in shell)

inline constexpr int ARG_BLOCK_SIZE = 256;

// Reads the command line into the state above. Returns 0, or 2 after a
// message on stderr when the -c command line does not fit the argument block.
int Read_Options(int argc, char** argv);
// Attaches the shared block and answers koru's start hand-shake; sets
// detached when the block cannot be had or names no valid session.
void Attach_Block();
// The session digit: SESSION's first character, the title's '#', and the
// reference to the '*' of the session status text.
void Patch_Texts();
// The whole program: returns only after --help or --version (exit code 0)
// or on a command-line error (exit code 2).
int Nima_Main(int argc, char** argv);

// Shell thread (shell.cpp)
// Runs the shell, waits for its whole process tree, marks the slot dead,
// wakes koru and ends the program: exit code 0, or 1 when the shell could
// not be started.
[[noreturn]] void Shell_Thread();
// Creates the shell thread; when that fails, ends as after the shell's end.
void Start_Shell_Thread();

// Monitor loop (loop.cpp)
extern mon_packet mon_rec;        // the one record: read into, written on, built by playback
extern std::uint8_t mon_in[64];
extern std::uint8_t mon_out[64];
extern USHORT rec_count;
extern USHORT screen_rows;        // taken once at the monitor set-up
extern USHORT screen_cols;
extern std::uint16_t key_word;    // the key Mon_Read_Key returned last
extern bool monitor_ok;           // DosMonOpen and DosMonReg succeeded

void Monitor_Setup();
// Never returns. Without a monitor in the chain it sleeps until the shell
// thread ends the program.
[[noreturn]] void Monitor_Loop();
// Blocks until the program ends; used when no record can ever arrive.
[[noreturn]] void Idle_Forever();

// Typed line and recall page (typed.cpp)
extern name_entry typed_line;
extern name_entry recall_page[9]; // 8 newest, 0 oldest
extern name_entry* cur_page;      // first entry of the page shown; page 4 is recall_page
extern std::int16_t cur_row;      // 0-8 entry of cur_page, 9 typed_line, 10 the session row
extern std::int16_t cur_col;
extern std::int16_t frame_dirty;

// The entry of the current row: typed_line for rows 9 and up (and for
// anything outside 0-8).
name_entry& Current_Entry();
// An entry's len clamped to 0..81: entries of name_table are written by
// other processes.
int Entry_Len(const name_entry& e);

std::uint16_t Mon_Read_Key();
void Insert_Char(std::uint8_t ch);
void Push_Typed_Line();
std::int16_t Play_Text(std::int16_t row);
// Saves the screen, runs the pop-up, restores, posts the requests and plays
// the chosen text. Called with the triggering record already consumed.
void Popup_Procedure();

}  // namespace nima::monitor
