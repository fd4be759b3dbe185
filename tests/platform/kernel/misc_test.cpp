// Signals and private segments.

#include <csignal>

#include <gtest/gtest.h>

#include "child.h"
#include "platform/api/doscalls.h"

namespace {

using namespace kernel_test;

TEST(DosSetSigHandler, IgnoresCtrlCAndCtrlBreak) {
    // Run in a child because the last SIGINT is meant to kill it; codes 90 to 93 name a failed
    // step.
    const pid_t kid = Fork_Child([] {
        // Start values that no correct call returns, so outputs left unwritten are noticed.
        USHORT prev = 0xFFFF;
        PFNSIGHANDLER prev_fn = reinterpret_cast<PFNSIGHANDLER>(1);
        if (DosSetSigHandler(nullptr, &prev_fn, &prev, 1, 1) != NO_ERROR || prev != 0 || prev_fn != nullptr) return 90;
        // Signal 4 is Ctrl-Break, raised here as SIGQUIT; signal 1 is Ctrl-C, raised as SIGINT.
        if (DosSetSigHandler(nullptr, nullptr, nullptr, 1, 4) != NO_ERROR) return 91;
        raise(SIGINT);
        raise(SIGQUIT);
        // Action 0 restores the default, and the previous action must read 1, the ignore set
        // above.
        if (DosSetSigHandler(nullptr, nullptr, &prev, 0, 1) != NO_ERROR || prev != 1) return 92;
        raise(SIGINT);  // the default again: ends the child
        return 93;
    });
    EXPECT_EQ(Wait_Child(kid), 128 + SIGINT);
}

TEST(DosSetSigHandler, RefusesHandlerRoutinesAndOtherSignals) {
    const PFNSIGHANDLER routine = [](USHORT, USHORT) {};
    EXPECT_EQ(DosSetSigHandler(routine, nullptr, nullptr, 2, 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSetSigHandler(nullptr, nullptr, nullptr, 1, 3), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSetSigHandler(nullptr, nullptr, nullptr, 4, 1), ERROR_INVALID_PARAMETER);
    struct sigaction now {};
    // A null new action only reads the current one.
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);  // nothing changed by a refused call
}

TEST(DosAllocSeg, SelectorAddressesOnlyItsOwnBytes) {
    SEL a = 0, b = 0;
    ASSERT_EQ(DosAllocSeg(100, &a, 0), NO_ERROR);
    ASSERT_EQ(DosAllocSeg(0, &b, 0), NO_ERROR);  // 0 asks for a whole 64 KiB
    EXPECT_NE(a, 0);
    EXPECT_NE(a, b);
    auto* pa = static_cast<unsigned char*>(MAKEP(a, 0));
    ASSERT_NE(pa, nullptr);
    EXPECT_EQ(MAKEP(a, 99), pa + 99);
    // Offsets 0 to 99 are valid in a segment of 100 bytes; the first one past it gives null.
    EXPECT_EQ(MAKEP(a, 100), nullptr);
    EXPECT_NE(MAKEP(b, 65535), nullptr);
    for (int i = 0; i < 100; ++i) pa[i] = static_cast<unsigned char>(i);  // the whole segment is ours

    EXPECT_EQ(DosFreeSeg(a), NO_ERROR);
    EXPECT_EQ(MAKEP(a, 0), nullptr);
    // A freed selector is no longer known, and 0 never is one.
    EXPECT_EQ(DosFreeSeg(a), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosFreeSeg(0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(MAKEP(0, 0), nullptr);
    EXPECT_EQ(DosFreeSeg(b), NO_ERROR);
}

}  // namespace
