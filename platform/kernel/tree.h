// Waiting for a process tree: DosCWait's tree wait, on the C library's
// system call function. A session's pty holder waits with the same code
// (tree_wait.h) on system calls of its own.
#pragma once

#include <sys/types.h>

namespace platform {

// Waits, as a child subreaper, for the tree of root (0: whichever child
// ends first counts as the root): first for root itself, then for every
// descendant left behind that is still in this process's session. A
// process that has left the session (setsid: a daemon) does not hold the
// tree open and is not waited for. reaped, when given, is told of every
// child reaped. *root_status gets root's wait status. False when there was
// no child at all.
bool Wait_Tree(pid_t root, int* root_status, void (*reaped)(pid_t));

}  // namespace platform
