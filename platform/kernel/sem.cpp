// RAM semaphores as futexes on the 32-bit cells of the shared block.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/api/doscalls.h"

namespace platform {

namespace {

// The cell as a futex word. ram_sem is packed (alignment 1), so the
// alignment the futex needs is checked here rather than assumed.
std::uint32_t* Sem_Cell(HSEM sem) {
    if (sem == nullptr || reinterpret_cast<std::uintptr_t>(sem) % alignof(std::uint32_t) != 0) return nullptr;
    return reinterpret_cast<std::uint32_t*>(sem);
}

long Futex(std::uint32_t* cell, int op, std::uint32_t val, const timespec* timeout) {
    return syscall(SYS_futex, cell, op, val, timeout, nullptr, 0);
}

}  // namespace

}  // namespace platform

USHORT DosSemSet(HSEM sem) noexcept {
    auto* cell = platform::Sem_Cell(sem);
    if (cell == nullptr) return ERROR_INVALID_PARAMETER;
    std::atomic_ref<std::uint32_t>(*cell).store(1);
    return NO_ERROR;
}

USHORT DosSemClear(HSEM sem) noexcept {
    auto* cell = platform::Sem_Cell(sem);
    if (cell == nullptr) return ERROR_INVALID_PARAMETER;
    std::atomic_ref<std::uint32_t>(*cell).store(0);
    // FUTEX_WAKE, not FUTEX_WAKE_PRIVATE: the waiter is another process.
    platform::Futex(cell, FUTEX_WAKE, INT_MAX, nullptr);
    return NO_ERROR;
}

USHORT DosSemWait(HSEM sem, LONG timeout_ms) {
    using clock = std::chrono::steady_clock;
    auto* cell = platform::Sem_Cell(sem);
    if (cell == nullptr) return ERROR_INVALID_PARAMETER;
    std::atomic_ref<std::uint32_t> word(*cell);
    const bool forever = timeout_ms < 0;
    const auto deadline = clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    for (;;) {
        const std::uint32_t seen = word.load();
        if (seen == 0) return NO_ERROR;
        timespec ts{};
        const timespec* limit = nullptr;
        if (!forever) {
            const auto left = deadline - clock::now();
            if (left <= clock::duration::zero()) return ERROR_SEM_TIMEOUT;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            limit = &ts;
        }
        // FUTEX_WAIT's relative time-out runs on the monotonic clock, like
        // the deadline. A wake, a changed cell (EAGAIN), a signal (EINTR)
        // or the time-out all lead back to the test at the top.
        platform::Futex(cell, FUTEX_WAIT, seen, limit);
    }
}
