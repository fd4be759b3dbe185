// Processes inside the platform: the priority the session server goes back to.
#pragma once

namespace platform {

// Every thread of this process back at the user's normal priority: the
// nice value it had before any DosSetPrty (the session server, forked from
// a koru that has raised itself).
void Restore_Normal_Priority();

}  // namespace platform
