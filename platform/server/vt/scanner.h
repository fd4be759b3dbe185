// The scanner in front of libvterm's parser: one pass over a session's
// output that makes the stream safe and canonical for libvterm 0.1.4 and,
// at every byte, knows where libvterm's parser stands and which modes give
// plain text a meaning of its own, so that the feed (vt.cpp) can write a
// line of plain text into the store itself.
//
// What libvterm 0.1.4 cannot take, and what it gets instead:
// - It keeps the parameters of a control sequence in a fixed array and
//   writes past it when a sequence carries more than 16; any program in a
//   session could crash the server with one line of output. Every parameter
//   separator past the 15th of a sequence is dropped (what libvterm then
//   sees is an over-long, meaningless parameter).
// - Bytes of 0x80 and up that follow an ESC, which libvterm skips, are
//   dropped: they would hide the sequence they sit in from what is known
//   here (a REP that hangs it, for one). Intermediates between ESC and a
//   '[', ']' or 'P' are dropped too: libvterm starts a plain control
//   sequence, OSC or DCS string there.
// - Its UTF-8 decoder keeps an unfinished character across control
//   sequences and writes and finishes it with whatever continuation byte
//   comes next, which may make it a C1 control that it prints with a width
//   of -1 (the cursor then leaves the screen). So a character is held until
//   it is whole (C0 controls and DEL found inside one go out before it, as
//   libvterm executes them), one that decodes to a C1 control is dropped,
//   and each broken character and each byte that starts none becomes
//   U+FFFD, which is what libvterm shows for most of them.
// - APC, PM and SOS strings (ESC _, ESC ^, ESC X ... ST), which it does not
//   know and would print as text, are dropped whole: no terminal shows
//   their payload. A byte of 0x80 and up inside a control sequence, where
//   libvterm abandons the sequence, becomes CAN, which abandons it plainly.
// - REP loops for ever when the last character has no width (nothing
//   printed yet, a combining character with nothing to combine with): only
//   a repeat of an ASCII character is let by, any other becomes a final
//   byte that libvterm ignores.
// - It sets or resets only the first mode of a list: given CSI ? 1006;1000 h
//   (ncurses' mouse on) it set the encoding and no mouse. So a mode list
//   (CSI Pm h, CSI Pm l, CSI ? Pm h, CSI ? Pm l) reaches it as one sequence
//   a mode, in order, each mode taking effect as in xterm; an empty
//   parameter names no mode, and modes past the first CSI_MODE_LIST_MAX are
//   dropped. To tell a list, the parameters of every plain or private ('?')
//   sequence of digits and ';' are held until its final byte (the controls
//   inside go out at once: libvterm carries them out where they stand, the
//   sequence at its final byte), and what was held is given on in a
//   canonical form: no leading zeros, numbers clamped to CSI_PARAM_MAX. A
//   larger one would be truncated to an int in libvterm and might name a
//   real mode there (2^32 + 1000 is mode 1000). A request for a list of
//   modes (DECRQM, CSI ? Pm $ p) stays one sequence: it is answered for its
//   first mode, as xterm answers it.
// Nothing else is changed.
//
// What plain text needs: a line of printable ASCII, colours (SGR) and
// carriage returns that starts at the left edge and ends in CR LF only puts
// characters into cells left to right and wraps at the right edge, as long
// as nothing makes its characters mean more: a character set other than
// ASCII, a single shift, insert mode, autowrap off, left and right margins,
// protected characters (a double-width line is the feed's to see). The
// scanner follows those modes as libvterm sets them from the stream it
// gives on, and hands the feed the lines of this kind that start where none
// of them holds. What it knows only ever errs towards "not plain".
//
// Routines: Scan_Output, Scanner_Plain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::server {

// libvterm counts both separators towards its array of 16 arguments.
inline constexpr std::uint8_t CSI_MAX_SEPARATORS = 15;
// More modes than any program sets at once; more than any parameter means.
inline constexpr int CSI_MODE_LIST_MAX = 32;
inline constexpr std::uint16_t CSI_PARAM_MAX = 65535;

struct output_scanner {
    // Where libvterm's parser stands. string: an OSC or DCS string, which
    // libvterm reads (text in it is no text); dropped: an APC, PM or SOS
    // string, which libvterm never sees.
    enum : std::uint8_t { ground, string, escape, csi, dropped, dropped_esc } state = ground;
    std::uint8_t utf8_len = 0;  // bytes of a UTF-8 character held until it is whole
    char utf8[4] = {};
    std::uint8_t held_len = 0;  // intermediates after ESC, held until the final byte
    char held[8] = {};          // no more than SCAN_SLACK
    // The control sequence being read, as libvterm is given it.
    char leader = 0;              // its private leader ('<' .. '?'), or 0
    char inter = 0;               // its first intermediate; '?' for a leader out of place; 0 none
    bool params = false;          // a digit or separator given on
    std::uint8_t separators = 0;  // ';' and ':' given on
    // Parameters 0..14 (while held: the modes of a list, up to
    // CSI_MODE_LIST_MAX), and parameter 15 with all that follows it, as one.
    std::uint16_t list[CSI_MODE_LIST_MAX] = {};
    std::uint16_t tail = 0;
    // While the parameters are held (the sequence may be a mode list).
    bool holding = false;
    bool tail_given = false;
    std::uint8_t list_count = 0;   // parameters begun (saturating)
    std::uint32_t list_given = 0;  // bit i: parameter i has digits
    // The modes that give plain text a meaning (each "may be" on), and
    // what REP would repeat.
    std::uint8_t ascii_sets = 0x0F;  // bit per G0..G3: shows ASCII as ASCII
    std::uint8_t gl = 0;             // the set shifted in
    bool single_shift = false;       // the next character comes from G2 or G3
    bool insert = false;             // insert mode
    bool autowrap = true;            // autowrap is surely on
    bool lr_margins = false;         // left and right margins in force
    bool protect = false;            // characters printed protected
    bool rep_safe = false;           // the last character printed is surely one libvterm can repeat
    bool region_set = false;         // a top and bottom margin may be set
    bool lr_set = false;             // left and right margins may be set (in force or not)
    bool line_start = true;          // the output so far ends with a line feed at ground
};

// A line of plain text in the output given on: out[start..nl], nl its line
// feed, last its last character (a carriage return comes after it).
struct plain_line {
    std::size_t start, last, nl;
};

// Plain text means only itself: the parser is at ground and no mode gives
// a line of ASCII a meaning of its own.
inline bool Scanner_Plain(const output_scanner& s) {
    // libvterm's parser is at ground in a string dropped here: it saw ESC \.
    const bool ground = s.state == output_scanner::ground || s.state == output_scanner::dropped ||
                        s.state == output_scanner::dropped_esc;
    return ground && (s.ascii_sets >> s.gl & 1) && !s.single_shift && !s.insert && s.autowrap && !s.lr_margins &&
           !s.protect;
}

// Copies in[0..n) to out as libvterm is to be given it; returns the number
// of bytes written, and sets lines to the plain lines of it that start
// where Scanner_Plain holds and lie whole in it. Sequences may be split
// across calls, and a byte may become three, so out needs room for
// SCAN_GROWTH * n + SCAN_SLACK bytes (what was held from the last call:
// intermediates, or a mode list given on as a sequence a mode, each ESC [ ?,
// five digits and the final byte).
inline constexpr std::size_t SCAN_GROWTH = 3;
inline constexpr std::size_t SCAN_SLACK = 9 * CSI_MODE_LIST_MAX;
std::size_t Scan_Output(output_scanner& s, const char* in, std::size_t n, char* out, std::vector<plain_line>& lines);

}  // namespace platform::server

static_assert(sizeof(platform::server::output_scanner::held) <= platform::server::SCAN_SLACK);
static_assert(sizeof(platform::server::output_scanner::list_given) * 8 >= platform::server::CSI_MODE_LIST_MAX);
