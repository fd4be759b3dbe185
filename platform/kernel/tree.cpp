/*
 * Runs the shared tree wait over the C library's syscall(), whose -1 and errno become the -errno
 * that the wait's loops compare against.
 */
#include "platform/kernel/tree.h"

#include <errno.h>
#include <unistd.h>

#include "platform/kernel/tree_wait.h"

namespace platform {

namespace {

long Sys(long n, long a, long b, long c, long d, long e, long f) {
    const long r = ::syscall(n, a, b, c, d, e, f);
    return r == -1 ? -errno : r;
}

}  // namespace

bool Wait_Tree(pid_t root, int* root_status, void (*reaped)(pid_t)) {
    return tree_wait::Tree_Wait(Sys, root, root_status, reaped);
}

}  // namespace platform
