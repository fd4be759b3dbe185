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
// libvterm 0.1.4 sets or resets only the first mode of a list: given
// CSI ? 1006;1000 h (ncurses' mouse on) it set the encoding and no mouse.
// So a mode list (CSI Pm h, CSI Pm l, CSI ? Pm h, CSI ? Pm l) reaches it as
// one sequence a mode, in order, each mode taking effect as in xterm; an
// empty parameter names no mode, and modes past the first
// CSI_MODE_LIST_MAX are dropped. To tell a list, the parameters of every
// plain or private ('?') sequence of digits and ';' are held until its
// final byte (the controls inside go out at once: libvterm carries them
// out where they stand, the sequence at its final byte), and what was held
// is given on in a canonical form: no leading zeros, numbers clamped to
// CSI_PARAM_MAX. A larger one would be truncated to an int in libvterm and
// might name a real mode there (2^32 + 1000 is mode 1000). A request for
// a list of modes (DECRQM, CSI ? Pm $ p) stays one sequence: it is
// answered for its first mode, as xterm answers it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::server {

// libvterm counts both separators towards its array of 16 arguments.
inline constexpr std::uint8_t CSI_MAX_SEPARATORS = 15;
// More modes than any program sets at once; more than any parameter means.
inline constexpr int CSI_MODE_LIST_MAX = 32;
inline constexpr std::uint16_t CSI_PARAM_MAX = 65535;

struct csi_guard {
    enum : std::uint8_t { ground, escape, params, string, string_esc } state = ground;
    std::uint8_t separators = 0;   // ';' and ':' given on in the sequence so far
    // The parameters of a sequence that may be a mode list, while held.
    bool holding = false;
    char leader = 0;                            // '?', or 0
    std::uint8_t list_count = 0;                // parameters begun (saturating)
    std::uint32_t list_given = 0;               // bit i: parameter i has digits
    std::uint16_t list[CSI_MODE_LIST_MAX] = {};
    std::uint16_t tail = 0;                     // parameter 15 on, as one (the separators dropped)
    bool tail_given = false;
    std::uint8_t utf8_len = 0;     // bytes of a UTF-8 character held until it is whole
    std::uint8_t utf8_need = 0;    // its continuation bytes still to come
    char utf8[4] = {};
    std::uint8_t held_len = 0;     // intermediates after ESC, held until the final byte
    char held[8] = {};             // no more than CSI_GUARD_SLACK
};

// Copies in[0..n) to out without the bytes the guard drops; returns the
// number of bytes written. Sequences may be split across calls, and a byte
// may become three, so out needs room for 3 * n + CSI_GUARD_SLACK bytes
// (what was held from the last call: intermediates, or a mode list given
// on as a sequence a mode, each ESC [ ?, five digits and the final byte).
inline constexpr std::size_t CSI_GUARD_GROWTH = 3;
inline constexpr std::size_t CSI_GUARD_SLACK = 9 * CSI_MODE_LIST_MAX;
std::size_t Csi_Guard_Filter(csi_guard& g, const char* in, std::size_t n, char* out);

}  // namespace platform::server

static_assert(sizeof(platform::server::csi_guard::held) <= platform::server::CSI_GUARD_SLACK);
static_assert(sizeof(platform::server::csi_guard::list_given) * 8 >= platform::server::CSI_MODE_LIST_MAX);
