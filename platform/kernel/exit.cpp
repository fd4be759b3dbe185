/*
 * Collects exit routines under a lock; a direct call or the atexit handler, whichever comes first,
 * runs them.
 */
#include "platform/kernel/exit.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform {

namespace {

std::mutex hooks_lock;
std::vector<void (*)()> hooks;
std::atomic<bool> hooks_ran{false};
bool atexit_registered = false;

void Run_At_Exit() { Run_Exit_Hooks(); }

}  // namespace

void At_Exit(void (*fn)()) {
    std::lock_guard guard(hooks_lock);
    if (!atexit_registered) {
        std::atexit(Run_At_Exit);
        atexit_registered = true;
    }
    for (auto* h : hooks)
        if (h == fn) return;
    hooks.push_back(fn);
}

void Run_Exit_Hooks() {
    // A second caller returns at once, even while the first is still running hooks.
    if (hooks_ran.exchange(true)) return;
    std::vector<void (*)()> to_run;
    {
        // The hooks run from a copy, unlocked, so one that calls At_Exit does not deadlock.
        std::lock_guard guard(hooks_lock);
        to_run = hooks;
    }
    for (auto it = to_run.rbegin(); it != to_run.rend(); ++it) (*it)();
}

}  // namespace platform
