// Processes inside the platform: what DosCWait's tree wait and a session's
// pty holder share, and the priority the session server goes back to.
//
// Routines: Restore_Normal_Priority, Own_Children, Wait_Tree.
#pragma once

#include <sys/types.h>

#include <vector>

namespace platform {

// Every thread of this process back at the user's normal priority: the
// nice value it had before any DosSetPrty (the session server, forked from
// a koru that has raised itself).
void Restore_Normal_Priority();

// The live and unreaped children of this process.
std::vector<pid_t> Own_Children();

// Waits, as a child subreaper, for the tree of root (0: whichever child
// ends first counts as the root): first for root itself, then for every
// descendant left behind that is still in this process's session. A
// process that has left the session (setsid: a daemon) does not hold the
// tree open and is neither waited for nor reaped. reaped, when given, is
// told of every child reaped. *root_status gets root's wait status. False
// when there was no child at all.
bool Wait_Tree(pid_t root, int* root_status, void (*reaped)(pid_t));

}  // namespace platform
