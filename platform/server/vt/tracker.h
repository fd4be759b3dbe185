// The fast path's tracker: a session's output follows it on its way to
// libvterm, and it tells when a line of plain text may go straight into the
// store.
//
// libvterm's state spends most of its time on text, one character at a
// time. A line of printable ASCII, colours (SGR) and carriage returns that
// starts at the left edge and ends in CR LF only puts characters into cells
// left to right and wraps at the right edge, as long as nothing makes its
// characters mean more: a character set other than ASCII, a single shift,
// insert mode, autowrap off, left and right margins, protected characters,
// a double-width line. The tracker follows libvterm's parser state and
// those modes (beside the guard, which has a parser of its own: csi_guard.h);
// while none holds, the feed (vt.cpp) writes the line's characters into the
// store itself and gives libvterm only what moves its state.
//
// Routines: Tracker_Follow, Tracker_Plain, Tracker_Plain_Line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::server {

// Where the tracker's parser stands.
enum : std::uint8_t { T_GROUND, T_ESC, T_ESC_INTER, T_CSI, T_STRING, T_UNSURE };

// What the feed knows of the byte stream it has given libvterm: where its
// parser stands, and the modes that decide what a line of plain text
// does. It only ever errs towards "not sure".
struct feed_tracker {
    std::uint8_t state = 0;          // 0 ground, else inside or maybe inside a sequence
    std::uint8_t csi_leader = 0;     // of the control sequence being read
    std::uint8_t csi_inter = 0;      // its first intermediate byte, 0 none
    bool csi_params = false;
    std::uint8_t csi_count = 0;      // parameters, the first CSI_TRACKED kept
    static constexpr int CSI_TRACKED = 16;
    std::uint32_t csi_args[CSI_TRACKED] = {};
    std::uint32_t csi_num = 0;       // the parameter being read
    std::uint8_t esc_inter = 0;      // the intermediate of an escape sequence
    bool esc_more = false;           // and there were more
    bool rep_safe = false;           // the last character printed is surely one libvterm can repeat
    bool region_set = false;         // a top and bottom margin may be in force
    bool lr_margins = false;         // left and right margins may be in force
    bool lr_set = false;             // left and right margins may be set (in force or not)
    // Text is written as it comes (ASCII one cell each, wrapping at the
    // right edge) only while all of these say so.
    std::uint8_t ascii_sets = 0x0F;  // bit per G0..G3: shows ASCII as ASCII
    std::uint8_t gl = 0;             // the set shifted in
    bool single_shift = false;       // the next character comes from G2 or G3
    bool insert = false;             // insert mode may be on
    bool autowrap = true;            // autowrap is surely on
    bool protect = false;            // characters may be printed protected
    bool line_start = true;          // the last feed ended with a line feed in ground state
};

// Follows libvterm's parser over the bytes, patching REPs in place.
void Tracker_Follow(feed_tracker& t, unsigned char* p, std::size_t len);
// Plain text may be written straight into the store: the parser is at
// ground, and no mode gives a line of ASCII a meaning of its own.
bool Tracker_Plain(const feed_tracker& t);
// The line feed that ends the line at p when it is one to write directly
// (printable ASCII, carriage returns and SGR sequences, at least one
// character and a CR after the last), else nullptr; last is its last
// character.
const unsigned char* Tracker_Plain_Line(const unsigned char* p, const unsigned char* end, const unsigned char*& last);

}  // namespace platform::server
