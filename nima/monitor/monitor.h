// nima's keyboard monitor core: start-up and the shell thread, the monitor
// loop and hot keys, playback and the pop-up procedure. The typed line and
// recall page, the block and the monitor's record are nima's shared state
// (nima/state.h), which the pop-up and the calculator use too. All state is
// program-wide and lives on the main thread, except the few block fields
// the shell thread writes.
#pragma once

#include <cstdint>

#include "nima/state.h"

namespace nima::monitor {

// Start-up (start.cpp)
extern std::int16_t own_session;  // 0 while detached
extern bool detached;
extern bool verify_on;          // option -v
extern const char* shell_pgm;   // path handed to DosExecPgm
extern const char* shell_args;  // program name NUL argument string NUL NUL
extern char arg_block[256];     // the argument block built from -c (or the built-in shell)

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
extern USHORT screen_rows;  // taken once at the monitor set-up
extern USHORT screen_cols;
extern bool monitor_ok;  // DosMonOpen and DosMonReg succeeded

void Monitor_Setup();
// Never returns. Without a monitor in the chain it sleeps until the shell
// thread ends the program.
[[noreturn]] void Monitor_Loop();

// Playback (play.cpp)
std::int16_t Play_Text(std::int16_t row);
// Pop-up procedure (popup_proc.cpp)
// Saves the screen, runs the pop-up, restores, posts the requests and plays
// the chosen text. Called with the triggering record already consumed.
void Popup_Procedure();

}  // namespace nima::monitor
