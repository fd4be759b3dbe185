// Sleep, the verify switch and the Ctrl-C / Ctrl-Break signals.

#include <cerrno>
#include <csignal>
#include <ctime>

#include "platform/api/doscalls.h"
#include "platform/kernel/verify.h"

namespace platform {

namespace {

constexpr USHORT SIG_CTRLC = 1;
constexpr USHORT SIG_CTRLBREAK = 4;
constexpr USHORT SIGA_DEFAULT = 0;
constexpr USHORT SIGA_IGNORE = 1;
constexpr USHORT SIGA_ACCEPT = 2;

}  // namespace

}  // namespace platform

USHORT DosSleep(ULONG ms) noexcept {
    // Splitting the milliseconds keeps tv_nsec below one second, as nanosleep demands: 2500 ms
    // becomes 2 s and 500,000,000 ns.
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
    // When a signal interrupts the sleep, nanosleep writes the unslept time back into left, so the
    // loop resumes the rest instead of starting over; any other failure ends it.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return NO_ERROR;
}

USHORT DosSetVerify(USHORT on) noexcept {
    // A value above 1 is refused before the switch is touched.
    if (on > 1) return ERROR_INVALID_PARAMETER;
    platform::verify_writes = on != 0;
    return NO_ERROR;
}

USHORT DosSetSigHandler(PFNSIGHANDLER handler, PFNSIGHANDLER* prev_handler, USHORT* prev_action, USHORT action,
                        USHORT sig) noexcept {
    using namespace platform;
    int signo;
    if (sig == SIG_CTRLC) signo = SIGINT;
    else if (sig == SIG_CTRLBREAK) signo = SIGQUIT;
    else return ERROR_INVALID_PARAMETER;
    // A handler routine of the old kind (called with the signal's argument,
    // acknowledged later) is not offered; default and ignore are.
    if (handler != nullptr || (action != SIGA_DEFAULT && action != SIGA_IGNORE)) return ERROR_INVALID_PARAMETER;

    struct sigaction act {};
    act.sa_handler = action == SIGA_IGNORE ? SIG_IGN : SIG_DFL;
    sigemptyset(&act.sa_mask);
    struct sigaction old {};
    if (sigaction(signo, &act, &old) != 0) return ERROR_INVALID_PARAMETER;
    // The outputs are written only once sigaction has succeeded, so a failed call leaves them as
    // they were.
    if (prev_handler != nullptr) *prev_handler = nullptr;
    if (prev_action != nullptr) {
        if (old.sa_handler == SIG_IGN) *prev_action = SIGA_IGNORE;
        else if (old.sa_handler == SIG_DFL) *prev_action = SIGA_DEFAULT;
        else *prev_action = SIGA_ACCEPT;
    }
    return NO_ERROR;
}
