// The Kbd service: the key buffer at the end of the caller's session chain.
#pragma once

#include "platform/api/doscalls.h"

struct KBDKEYINFO {
    std::uint8_t chChar;
    std::uint8_t chScan;
    std::uint8_t fbStatus;
    std::uint8_t bNlsShift;
    USHORT fsState;
    ULONG time;
};

inline constexpr USHORT IO_WAIT = 0;
inline constexpr USHORT IO_NOWAIT = 1;

USHORT KbdCharIn(KBDKEYINFO* key, USHORT wait, USHORT hkbd);
