// The shell thread: starts the command shell, waits for its whole process
// tree, then reports the session's end to koru and ends the program.
#include <atomic>

#include "nima/monitor/monitor.h"

namespace nima::monitor {

namespace {

// The thread's own stack, as the platform call takes one; the platform may
// run the thread on a larger stack of its own.
std::uint8_t shell_stack[2048];

[[noreturn]] void End_Session(USHORT exit_code) {
    if (block != nullptr) {
        block->sess_slots[own_session].stat = 0;
        block->shell_ended = 1;
        // The slot is dead before koru is woken: a koru that wakes must not
        // find the current session still live.
        std::atomic_thread_fence(std::memory_order_release);
        DosSemClear(&block->wake_sem);
    }
    DosExit(1, exit_code);
}

}  // namespace

void Shell_Thread() {
    RESULTCODES res{};
    if (DosExecPgm(nullptr, 0, EXEC_ASYNC, shell_args, nullptr, &res, shell_pgm) != NO_ERROR) {
        // No process identifier to lower or wait for: end as after the
        // shell's end, with a code that tells the failure.
        End_Session(1);
    }
    DosSetPrty(1, 2, 0, res.codeTerminate);
    if (block != nullptr) block->sess_slots[own_session].KidPid = res.codeTerminate;
    PID pid = 0;
    DosCWait(1, 0, &res, &pid, 0);
    End_Session(0);
}

void Start_Shell_Thread() {
    TID tid = 0;
    if (DosCreateThread(&Shell_Thread, &tid, shell_stack + sizeof shell_stack) != NO_ERROR) End_Session(1);
}

}  // namespace nima::monitor
