// Start-up: the command line, the start-data record, the shared block, the
// name file, the trace, signals and priority.
#pragma once

#include <cstdint>
#include <string>

#include "common/shmem_block.h"
#include "platform/api/sescalls.h"

namespace koru {

// Exit code when koru cannot take its place and starts nothing: the shared
// block cannot be created, most often because another koru of this user
// (and the same KORU_INSTANCE) already runs, or the system's socket cannot
// be made.
inline constexpr USHORT EXIT_BLOCK_TAKEN = 4;

extern bool trace;
extern SHORT start_count;      // -1 .. -9: sessions 2..n started at once
extern SHORT q_mode;           // 0x71 "q", 0x51 "Q" (write back), 0: no set_file
extern std::string set_file;   // meaningful only while q_mode is nonzero
extern std::string pgm_title;  // the texts behind Sd's three references
extern std::string pgm_name;
extern std::string pgm_inputs;
extern STARTDATA Sd;
extern char* title_digit;  // the title's first "*", or nullptr
extern shmem_block* shm;   // the block, once created

// Fixed fields of Sd and the default texts; forgets any earlier options.
void Set_Defaults();
// Reads the options from argv[1] on. -h prints the usage text and ends
// the program with exit code 0.
void Read_Options(int argc, char** argv);
// The whole of koru after main: start-up, then the session control loop.
[[noreturn]] void Start_Up(int argc, char** argv);

}  // namespace koru
