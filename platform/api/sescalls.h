// Sessions, served by the session server over the caller's control channel.
#pragma once

#include "platform/api/doscalls.h"

struct STARTDATA {
    USHORT Length;   // 24: the record ends after TermQ
    USHORT Related;  // 1: a child session of the caller's
    USHORT FgBg;     // 1: started in the background
    USHORT TraceOpt;
    const char* PgmTitle;
    const char* PgmName;    // path of the program
    const char* PgmInputs;  // its argument string, split like shell words without a shell
    const void* TermQ;
};

struct STATUSDATA {
    USHORT Length;     // 6
    USHORT SelectInd;  // 0 leave selectability unchanged
    USHORT BondInd;    // 1 bind the session to the caller's
};

USHORT DosStartSession(const STARTDATA* sd, USHORT* sid, USHORT* pid) noexcept;
// sid 0: the caller's own session. ERROR_SMG_SESSION_NOT_FOUND (369) once
// the session has ended.
USHORT DosSelectSession(USHORT sid, ULONG reserved) noexcept;
USHORT DosSetSession(USHORT sid, const STATUSDATA* sd) noexcept;
