// A guard in front of libvterm's parser for a session's output. libvterm
// 0.1.4 keeps the parameters of a control sequence in a fixed array and
// writes past it when a sequence carries more than 16; any program in a
// session could crash the server with one line of output. The guard drops
// every parameter separator past the 15th of a sequence (what libvterm then
// sees is an over-long, meaningless parameter instead of a write out of
// bounds). It also drops the bytes of 0x80 and up that follow an ESC, which
// libvterm skips but which would hide the sequence they sit in from every
// check made before libvterm (a REP that hangs it, for one). Nothing else is
// changed. libvterm is given UTF-8 only in whole, well-formed characters:
// its decoder keeps an unfinished character across control sequences and
// writes and finishes it with whatever continuation byte comes next, which
// may make it a C1 control that it prints with a width of -1 (the cursor
// then leaves the screen). So a character is held until it is whole (C0
// controls and DEL found inside one go out before it, as libvterm executes
// them), one that decodes to a C1 control is dropped, and each broken
// character and each byte that starts none becomes U+FFFD, which is what
// libvterm shows for most of them. APC, PM and SOS strings (ESC _, ESC ^, ESC X ... ST), which
// libvterm does not know and would print as text, are dropped whole: no
// terminal shows their payload. A byte of 0x80 and up inside a control sequence, where libvterm
// abandons the sequence, becomes CAN, which abandons it plainly.
// Intermediates between ESC and a '[', ']' or 'P' are dropped too: libvterm
// starts a plain control sequence, OSC or DCS string there, and so must
// everything that reads the stream before it.
//
// Routines: Csi_Guard_Filter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::sesmgr {

struct csi_guard {
    enum : std::uint8_t { ground, escape, params, string, string_esc } state = ground;
    std::uint8_t separators = 0;   // ';' and ':' seen in the sequence so far
    std::uint8_t utf8_len = 0;     // bytes of a UTF-8 character held until it is whole
    std::uint8_t utf8_need = 0;    // its continuation bytes still to come
    char utf8[4] = {};
    std::uint8_t held_len = 0;     // intermediates after ESC, held until the final byte
    char held[8] = {};             // no more than CSI_GUARD_SLACK
};

// libvterm counts both separators towards its array of 16 arguments.
inline constexpr std::uint8_t CSI_MAX_SEPARATORS = 15;

// Copies in[0..n) to out without the bytes the guard drops; returns the
// number of bytes written. Sequences may be split across calls, and a byte
// may become three, so out needs room for 3 * n + CSI_GUARD_SLACK bytes
// (intermediates held from the last call).
inline constexpr std::size_t CSI_GUARD_GROWTH = 3;
inline constexpr std::size_t CSI_GUARD_SLACK = 8;
std::size_t Csi_Guard_Filter(csi_guard& g, const char* in, std::size_t n, char* out);

}  // namespace platform::sesmgr

static_assert(sizeof(platform::sesmgr::csi_guard::held) <= platform::sesmgr::CSI_GUARD_SLACK);
