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
// Header only: the feed follows every byte through it, and a call out of
// the feed's loop costs the fast path a tenth of its speed.
#pragma once

#include <algorithm>
#include <array>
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

// Plain text may be written straight into the store: the parser is at
// ground, and no mode gives a line of ASCII a meaning of its own.
inline bool Tracker_Plain(const feed_tracker& t) {
    return t.state == T_GROUND && (t.ascii_sets >> t.gl & 1) && !t.single_shift && !t.insert && t.autowrap &&
           !t.lr_margins && !t.protect;
}

// The line feed that ends the line at p when it is one to write directly
// (printable ASCII, carriage returns and SGR sequences, at least one
// character and a CR after the last), else nullptr; last is its last
// character.
inline const unsigned char* Tracker_Plain_Line(const unsigned char* p, const unsigned char* end, const unsigned char*& last) {
    last = nullptr;
    bool cr_after = false;
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x20 && c < 0x7F) {
            last = p++;
            cr_after = false;
        } else if (c == '\r') {
            cr_after = true;
            ++p;
        } else if (c == '\n') {
            return last && cr_after ? p : nullptr;
        } else if (c == 0x1B && end - p > 2 && p[1] == '[') {
            const unsigned char* q = p + 2;
            while (q < end && ((*q >= '0' && *q <= '9') || *q == ';' || *q == ':')) ++q;
            if (q == end || *q != 'm') return nullptr;
            p = q + 1;
        } else {
            return nullptr;
        }
    }
    return nullptr;   // not whole in this feed
}

namespace tracker_detail {

// Bytes that may stand in a run of text; the rest end it.
constexpr std::array<bool, 256> Make_Plain() {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7F; ++c) t[static_cast<std::size_t>(c)] = true;
    for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = true;
    t['\t'] = t['\r'] = t['\n'] = true;
    return t;
}
inline constexpr auto plain_byte = Make_Plain();

// What RIS gives (libvterm 0.1.4 knows no soft reset).
inline void Reset_Modes(feed_tracker& t) {
    t.region_set = t.lr_margins = t.lr_set = false;
    t.ascii_sets = 0x0F;
    t.gl = 0;
    t.single_shift = t.insert = t.protect = false;
    t.autowrap = true;
}

inline bool Has_Arg(const feed_tracker& t, std::uint32_t v) {
    const int n = std::min<int>(t.csi_count, feed_tracker::CSI_TRACKED);
    for (int i = 0; i < n; ++i)
        if (t.csi_args[i] == v) return true;
    return false;
}

inline void Csi_Arg_End(feed_tracker& t) {
    if (t.csi_count < feed_tracker::CSI_TRACKED) t.csi_args[t.csi_count] = t.csi_num;
    if (t.csi_count < 255) ++t.csi_count;
    t.csi_num = 0;
}

// The final byte of a control sequence; at is where it stands, so that a
// REP libvterm must not see can be made a sequence it ignores.
inline void Csi_Final(feed_tracker& t, unsigned char* at) {
    if (t.csi_params) Csi_Arg_End(t);
    const unsigned char c = *at;
    const bool plain = t.csi_leader == 0 && t.csi_inter == 0;
    const bool bare = plain && !t.csi_params;
    switch (c) {
    case 'b':
        // REP loops for ever in libvterm 0.1.4 when the last character has
        // no width (nothing printed yet, a combining character with nothing
        // to combine with). Only a repeat of an ASCII character is let by:
        // other final bytes are ignored.
        if (t.csi_leader == 0 && t.csi_inter == 0 && !t.rep_safe) *at = '~';
        break;
    case 'r':
        // DECSTBM: only the bare form surely means the whole screen; a
        // private 'r' may restore modes.
        t.region_set = !bare;
        if (t.csi_leader != 0) {
            t.lr_margins = t.lr_set = true;
            t.autowrap = false;
        }
        break;
    case 's':
        if (plain) t.lr_set = t.csi_params;   // DECSLRM, whatever the mode
        break;
    case 'h':
    case 'l': {
        // The guard gives libvterm a mode list as one sequence a mode. What
        // is still a list here (sub-parameters, CSI ? 7:69 h) libvterm 0.1.4
        // reads for its first mode only: a mode counts as set to the worse
        // state when it is anywhere in the list, to the better one only
        // when it comes first.
        const bool on = c == 'h';
        const std::uint32_t first = t.csi_count > 0 ? t.csi_args[0] : 0;
        if (t.csi_inter != 0) {   // nothing libvterm knows: expect the worst
            t.lr_margins = t.insert = true;
            t.autowrap = false;
        } else if (t.csi_leader == '?') {
            if (on ? first == 7 : Has_Arg(t, 7)) t.autowrap = on;
            if (on ? Has_Arg(t, 69) : first == 69) t.lr_margins = on;
        } else if (t.csi_leader == 0 && (on ? Has_Arg(t, 4) : first == 4)) {
            t.insert = on;
        }
        break;
    }
    case 'q':
        // DECSCA: 1 protects what is printed next, 0 and 2 do not.
        if (t.csi_leader == 0 && t.csi_inter == '"')
            t.protect = t.csi_count > 0 && t.csi_args[0] != 0 && t.csi_args[0] != 2;
        break;
    default:
        break;
    }
}

// ESC and a final byte, with or without one intermediate before it.
inline void Esc_Final(feed_tracker& t, unsigned char c, unsigned char inter, bool more_inters) {
    if (inter == 0) {
        switch (c) {
        case 'c': Reset_Modes(t); t.rep_safe = false; break;        // RIS
        case 'N': case 'O': t.single_shift = true; break;            // SS2, SS3
        case 'n': t.gl = 2; break;                                   // LS2
        case 'o': t.gl = 3; break;                                   // LS3
        default: break;
        }
        return;
    }
    // Designations: G0..G3 from a 94-character set ( ) * +, or G1..G3 from
    // a 96-character one - . /; only the 94-set B is ASCII.
    int set = -1;
    switch (inter) {
    case '(': set = 0; break;
    case ')': case '-': set = 1; break;
    case '*': case '.': set = 2; break;
    case '+': case '/': set = 3; break;
    default: return;
    }
    const bool ascii = c == 'B' && !more_inters && inter != '-' && inter != '.' && inter != '/';
    const auto bit = static_cast<std::uint8_t>(1u << set);
    t.ascii_sets = static_cast<std::uint8_t>(ascii ? t.ascii_sets | bit : t.ascii_sets & ~bit);
}

}  // namespace tracker_detail

// Follows libvterm's parser over the bytes, patching REPs in place.
inline void Tracker_Follow(feed_tracker& t, unsigned char* p, std::size_t len) {
    using namespace tracker_detail;
    for (std::size_t i = 0; i < len; ++i) {
        if (t.state == T_GROUND) {
            // Most output is text: skip it whole; the last printable
            // character tells whether REP may repeat it.
            std::size_t j = i;
            while (j < len && plain_byte[p[j]]) ++j;
            for (std::size_t k = j; k > i; --k) {
                if (p[k - 1] >= 0x20) {
                    t.rep_safe = p[k - 1] < 0x7F;
                    t.single_shift = false;
                    break;
                }
            }
            if (j == len) break;
            i = j;
        }
        const unsigned char c = p[i];
        if (c == 0x0E || c == 0x0F) {
            // SO and SI are carried out wherever they stand, except perhaps
            // inside strings: there only the worse of the two counts.
            if (c == 0x0E) {
                t.gl = 1;
            } else if (t.state != T_STRING && t.state != T_UNSURE) {
                t.gl = 0;
            }
            continue;
        }
        if (t.state == T_GROUND) {
            if (c == 0x1B) t.state = T_ESC;
            continue;   // the other controls leave the parser where it is
        }
        if (c == 0x18 || c == 0x1A) {   // CAN and SUB end any sequence
            t.state = T_GROUND;
            continue;
        }
        if (c == 0x1B) {                 // ESC starts over from anywhere
            t.state = T_ESC;
            continue;
        }
        switch (t.state) {
        case T_ESC:
            if (c < 0x20 || c == 0x7F) break;   // controls are carried out inside, DEL ignored
            if (c < 0x30) {
                t.state = T_ESC_INTER;
                t.esc_inter = c;
                t.esc_more = false;
            } else if (c == '[') {
                t.state = T_CSI;
                t.csi_leader = t.csi_inter = 0;
                t.csi_params = false;
                t.csi_count = 0;
                t.csi_num = 0;
            } else if (c == ']' || c == 'P') {
                t.state = T_STRING;
            } else if (c < 0x7F) {
                Esc_Final(t, c, 0, false);
                t.state = T_GROUND;
            } else {
                t.state = T_UNSURE;
            }
            break;
        case T_ESC_INTER:
            if (c < 0x20 || c == 0x7F) break;
            if (c < 0x30) {
                t.esc_more = true;
            } else if (c < 0x7F) {
                Esc_Final(t, c, t.esc_inter, t.esc_more);
                t.state = T_GROUND;
            } else {
                t.state = T_UNSURE;
            }
            break;
        case T_CSI:
            if (c < 0x20 || c == 0x7F) break;
            if (c >= 0x80) {
                t.state = T_UNSURE;
            } else if (c < 0x30) {
                if (t.csi_inter == 0) t.csi_inter = c;
            } else if (c < 0x40) {
                if (c >= 0x3C && !t.csi_params && t.csi_leader == 0) {
                    t.csi_leader = c;
                } else if (c >= 0x3C) {
                    t.csi_inter = '?';   // a leader in the middle: an odd sequence
                } else if (c <= '9') {
                    t.csi_params = true;
                    t.csi_num = std::min<std::uint32_t>(t.csi_num * 10 + (c - '0'), 100000);
                } else {
                    t.csi_params = true;
                    Csi_Arg_End(t);
                }
            } else {
                Csi_Final(t, p + i);
                t.state = T_GROUND;
            }
            break;
        case T_STRING:
            if (c == 0x07) t.state = T_GROUND;   // BEL ends OSC and DCS strings as ST does
            break;
        default:
            break;   // not sure: only ESC, CAN or SUB tell again
        }
    }
}

}  // namespace platform::server
