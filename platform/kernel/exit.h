// Exit hooks of the platform: work that must happen however the process
// ends normally (return from main, exit(), DosExit from any thread), such as
// removing the shared block's name when this process is its last holder.
#pragma once

namespace platform {

// Registers fn to run once at process exit, in reverse order of
// registration. Registering the same routine twice runs it once.
void At_Exit(void (*fn)());

// Runs every registered hook once; later calls do nothing. DosExit calls it
// before _exit, and an atexit handler calls it on a normal exit.
void Run_Exit_Hooks();

}  // namespace platform
