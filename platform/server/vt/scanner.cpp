#include "platform/server/vt/scanner.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/base/utf8.h"

namespace platform::server {

namespace {

using sc = output_scanner;
constexpr std::uint8_t ESC = 0x1B, CAN = 0x18, SUB = 0x1A, SO = 0x0E, SI = 0x0F;
constexpr std::size_t no_char = static_cast<std::size_t>(-1);

// One call's pass: the scanner, where its output goes, and the line being
// read, while it may still be one to write directly.
struct pass {
    sc& s;
    char* out;
    std::vector<plain_line>& lines;
    std::size_t w = 0;
    // in_esc: an ESC ended the text so far; in_sgr: then '[', and so far
    // nothing but parameters.
    enum : std::uint8_t { no_line, in_text, in_esc, in_sgr } line = no_line;
    std::size_t start = 0;
    std::size_t last = no_char;
    bool cr_after = false;

    void Put(std::uint8_t b) { out[w++] = static_cast<char>(b); }
};

// A C0 control (or DEL) that libvterm carries out (skips) wherever it
// stands, even inside a sequence or a character.
bool Inside_Control(std::uint8_t b) { return (b < 0x20 && b != ESC && b != CAN && b != SUB) || b == 0x7F; }

bool Plain_Modes(const sc& s) {
    return (s.ascii_sets >> s.gl & 1) && !s.single_shift && !s.insert && s.autowrap && !s.lr_margins && !s.protect;
}

// The end of the run of printable ASCII at i, eight bytes at a time.
std::size_t Printable_Run(const char* in, std::size_t i, std::size_t n) {
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    while (i + 8 <= n) {
        std::uint64_t x;
        std::memcpy(&x, in + i, 8);
        // A high bit, a byte below 0x20 or a DEL (which 0x7F + 1 shows).
        if ((x | ((x - 0x20 * ones) & ~x) | (x + ones)) & highs) break;
        i += 8;
    }
    return i;
}

void Printed_Ascii(pass& p) {
    p.s.rep_safe = true;
    p.s.single_shift = false;
    if (p.line == pass::in_text) {
        p.last = p.w - 1;
        p.cr_after = false;
    }
}

// Any other character printed (p.w past it): REP would not know its width.
void Printed_Other(pass& p) {
    if (p.s.state != sc::ground) return;
    p.s.rep_safe = false;
    p.s.single_shift = false;
    p.line = pass::no_line;
}

void Line_Feed(pass& p) {
    if (p.line == pass::in_text && p.last != no_char && p.cr_after) p.lines.push_back({p.start, p.last, p.w - 1});
    if (Plain_Modes(p.s)) {
        p.line = pass::in_text;
        p.start = p.w;
        p.last = no_char;
        p.cr_after = false;
    } else {
        p.line = pass::no_line;
    }
}

// A control carried out where it stands (not ESC, CAN or SUB).
void Control(pass& p, std::uint8_t b) {
    p.Put(b);
    if (b == SO) {
        p.s.gl = 1;
    } else if (b == SI && p.s.state != sc::string) {
        p.s.gl = 0;  // inside a string only the worse of SO and SI counts
    }
    if (p.s.state == sc::string) {
        if (b == 0x07) p.s.state = sc::ground;  // BEL ends OSC and DCS strings as ST does
        return;
    }
    if (p.s.state == sc::ground && b == '\r') {
        p.cr_after = true;
    } else if (p.s.state == sc::ground && b == '\n') {
        Line_Feed(p);
    } else {
        p.line = pass::no_line;
    }
}

void Put_Replacement(pass& p) {
    p.Put(0xEF);
    p.Put(0xBF);
    p.Put(0xBD);
    Printed_Other(p);
}

// A whole character; U+0080..U+009F (C1 controls) are dropped.
void Put_Char(pass& p, const char* bytes, std::size_t len, char32_t cp) {
    if (cp >= 0x80 && cp <= 0x9F) return;
    std::memcpy(p.out + p.w, bytes, len);
    p.w += len;
    Printed_Other(p);
}

// What RIS gives (libvterm 0.1.4 knows no soft reset).
void Reset_Modes(sc& s) {
    s.region_set = s.lr_margins = s.lr_set = false;
    s.ascii_sets = 0x0F;
    s.gl = 0;
    s.single_shift = s.insert = s.protect = false;
    s.autowrap = true;
    s.rep_safe = false;
}

// ESC and a final byte, with or without intermediates before it.
void Esc_Final(sc& s, std::uint8_t c) {
    if (s.held_len == 0) {
        switch (c) {
            case 'c':
                Reset_Modes(s);
                break;  // RIS
            case 'N':
            case 'O':
                s.single_shift = true;
                break;  // SS2, SS3
            case 'n':
                s.gl = 2;
                break;  // LS2
            case 'o':
                s.gl = 3;
                break;  // LS3
            default:
                break;
        }
        return;
    }
    // Designations: G0..G3 from a 94-character set ( ) * +, or G1..G3 from
    // a 96-character one - . /; only the 94-set B is ASCII.
    const char inter = s.held[0];
    int set = -1;
    switch (inter) {
        case '(':
            set = 0;
            break;
        case ')':
        case '-':
            set = 1;
            break;
        case '*':
        case '.':
            set = 2;
            break;
        case '+':
        case '/':
            set = 3;
            break;
        default:
            return;
    }
    const bool ascii = c == 'B' && s.held_len == 1 && inter != '-' && inter != '.' && inter != '/';
    const auto bit = static_cast<std::uint8_t>(1u << set);
    s.ascii_sets = static_cast<std::uint8_t>(ascii ? s.ascii_sets | bit : s.ascii_sets & ~bit);
}

std::uint16_t Add_Digit(std::uint16_t v, std::uint8_t b) {
    const std::uint32_t x = v * 10u + static_cast<std::uint32_t>(b - '0');
    return x > CSI_PARAM_MAX ? CSI_PARAM_MAX : static_cast<std::uint16_t>(x);
}

void Put_Number(pass& p, std::uint16_t v) {
    char digits[5];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v = static_cast<std::uint16_t>(v / 10);
    } while (v != 0);
    while (n > 0) p.out[p.w++] = digits[--n];
}

// Parameter i of the sequence as given on.
std::uint16_t& Arg(sc& s, int i) { return i < CSI_MAX_SEPARATORS ? s.list[i] : s.tail; }

int Arg_Count(const sc& s) { return s.params ? s.separators + 1 : 0; }

bool Has_Arg(sc& s, std::uint16_t v) {
    for (int i = 0; i < Arg_Count(s); ++i)
        if (Arg(s, i) == v) return true;
    return false;
}

void Start_Csi(sc& s) {
    s.state = sc::csi;
    s.leader = s.inter = 0;
    s.params = false;
    s.separators = 0;
    s.holding = true;
    s.list_count = 0;
    s.list_given = 0;
    s.list[0] = 0;
    s.tail = 0;
    s.tail_given = false;
}

// The sequence held is no mode list: its parameters go on (canonical),
// the separators past the 15th dropped; the rest of it streams.
void Put_Held(pass& p) {
    sc& s = p.s;
    const int n = std::min<int>(s.list_count, CSI_MAX_SEPARATORS + 1);
    for (int i = 0; i < n; ++i) {
        if (i > 0) p.Put(';');
        if (i == CSI_MAX_SEPARATORS) {
            if (s.tail_given) Put_Number(p, s.tail);
        } else if (s.list_given >> i & 1) {
            Put_Number(p, s.list[i]);
        }
    }
    s.separators = static_cast<std::uint8_t>(n > 0 ? n - 1 : 0);
    s.params = n > 0;
    s.holding = false;
}

// A mode set or reset, as libvterm takes it from a sequence of its own.
void Set_Mode(sc& s, std::uint16_t mode, bool on) {
    if (s.leader == '?') {
        if (mode == 7) s.autowrap = on;
        if (mode == 69) s.lr_margins = on;
    } else if (mode == 4) {
        s.insert = on;
    }
}

// A mode list ends: a sequence a mode, the first in the one begun.
void Put_Modes(pass& p, std::uint8_t final_byte) {
    sc& s = p.s;
    bool first = true;
    const int n = std::min<int>(s.list_count, CSI_MODE_LIST_MAX);
    for (int i = 0; i < n; ++i) {
        if (!(s.list_given >> i & 1)) continue;
        if (!first) {
            p.Put(ESC);
            p.Put('[');
            if (s.leader != 0) p.Put(static_cast<std::uint8_t>(s.leader));
        }
        Put_Number(p, s.list[i]);
        p.Put(final_byte);
        Set_Mode(s, s.list[i], final_byte == 'h');
        first = false;
    }
    if (first) p.Put(final_byte);  // no mode in it: a sequence that sets none
    s.holding = false;
    s.state = sc::ground;
    p.line = pass::no_line;
}

// A byte of a sequence whose parameters are held; false when it is no
// longer held (the byte then goes on as in any other sequence).
bool Hold(pass& p, std::uint8_t b) {
    sc& s = p.s;
    if (b >= '0' && b <= '9') {
        if (s.list_count == 0) s.list_count = 1;
        const int i = s.list_count - 1;
        if (i < CSI_MODE_LIST_MAX) {
            s.list[i] = Add_Digit(s.list[i], b);
            s.list_given |= 1u << i;
        }
        if (i >= CSI_MAX_SEPARATORS) {
            s.tail = Add_Digit(s.tail, b);
            s.tail_given = true;
        }
        return true;
    }
    if (b == ';') {
        if (s.list_count == 0) s.list_count = 1;
        if (s.list_count < 255) ++s.list_count;
        if (s.list_count <= CSI_MODE_LIST_MAX) s.list[s.list_count - 1] = 0;
        return true;
    }
    if (b == '?' && s.list_count == 0 && s.leader == 0) {
        s.leader = '?';
        p.Put('?');
        p.line = pass::no_line;
        return true;
    }
    if (Inside_Control(b)) {
        Control(p, b);  // carried out (DEL skipped) before the sequence, as inside it
        return true;
    }
    if (b == 'h' || b == 'l') {
        Put_Modes(p, b);
        return true;
    }
    Put_Held(p);
    return false;
}

// The final byte of a control sequence.
void Csi_Final(pass& p, std::uint8_t c) {
    sc& s = p.s;
    const bool plain = s.leader == 0 && s.inter == 0;
    const std::uint16_t first = Arg_Count(s) > 0 ? Arg(s, 0) : 0;
    switch (c) {
        case 'b':
            // Only a repeat of an ASCII character is let by; other final bytes
            // are ignored.
            if (plain && !s.rep_safe) c = '~';
            break;
        case 'r':
            // DECSTBM: only the bare form surely means the whole screen; a
            // private 'r' may restore modes.
            s.region_set = !(plain && !s.params);
            if (s.leader != 0) {
                s.lr_margins = s.lr_set = true;
                s.autowrap = false;
            }
            break;
        case 's':
            if (plain) s.lr_set = s.params;  // DECSLRM, whatever the mode
            break;
        case 'h':
        case 'l': {
            // What is still a list here (sub-parameters, CSI ? 7:69 h)
            // libvterm 0.1.4 reads for its first mode only: a mode counts as
            // set to the worse state when it is anywhere in the list, to the
            // better one only when it comes first.
            const bool on = c == 'h';
            if (s.inter != 0) {  // nothing libvterm knows: expect the worst
                s.lr_margins = s.insert = true;
                s.autowrap = false;
            } else if (s.leader == '?') {
                if (on ? first == 7 : Has_Arg(s, 7)) s.autowrap = on;
                if (on ? Has_Arg(s, 69) : first == 69) s.lr_margins = on;
            } else if (s.leader == 0 && (on ? Has_Arg(s, 4) : first == 4)) {
                s.insert = on;
            }
            break;
        }
        case 'q':
            // DECSCA: 1 protects what is printed next, 0 and 2 do not.
            if (s.leader == 0 && s.inter == '"') s.protect = Arg_Count(s) > 0 && first != 0 && first != 2;
            break;
        default:
            break;
    }
    p.Put(c);
    s.state = sc::ground;
    p.line = p.line == pass::in_sgr && c == 'm' ? pass::in_text : pass::no_line;
}

// A byte of a control sequence whose parameters stream.
void Csi_Byte(pass& p, std::uint8_t b) {
    sc& s = p.s;
    if (b >= '0' && b <= '9') {
        std::uint16_t& v = Arg(s, s.separators);
        v = Add_Digit(v, b);
        s.params = true;
        p.Put(b);
    } else if (b == ';' || b == ':') {
        if (s.separators >= CSI_MAX_SEPARATORS) return;
        ++s.separators;
        Arg(s, s.separators) = 0;
        s.params = true;
        p.Put(b);
    } else if (b >= 0x3C && b <= 0x3F) {
        if (!s.params && s.leader == 0) {
            s.leader = static_cast<char>(b);
        } else {
            s.inter = '?';  // a leader in the middle: an odd sequence
        }
        p.Put(b);
        p.line = pass::no_line;
    } else if (b >= 0x20 && b <= 0x2F) {
        if (s.inter == 0) s.inter = static_cast<char>(b);
        p.Put(b);
        p.line = pass::no_line;
    } else if (b >= 0x40 && b <= 0x7E) {
        Csi_Final(p, b);
    } else if (b == ESC) {
        s.state = sc::escape;  // ESC abandons the sequence
        s.held_len = 0;
        p.Put(b);
        p.line = pass::no_line;
    } else if (b >= 0x80 || b == CAN || b == SUB) {
        // libvterm abandons the sequence at a high byte and prints it; CAN
        // abandons it the same way and leaves nothing to guess.
        s.state = sc::ground;
        p.Put(b >= 0x80 ? CAN : b);
        p.line = pass::no_line;
    } else {
        Control(p, b);  // executed inside the sequence (DEL skipped); it stays open
    }
}

void Escape_Byte(pass& p, std::uint8_t b) {
    sc& s = p.s;
    if (b >= 0x80) return;  // skipped by libvterm; nothing after must read it as the escape's end
    if (b >= 0x20 && b <= 0x2F) {
        if (s.held_len < sizeof s.held) s.held[s.held_len++] = static_cast<char>(b);
        return;
    }
    if ((b == '_' || b == '^' || b == 'X') && s.held_len == 0) {
        // The ESC is already out: ESC \ (a lone string terminator) makes
        // it a no-op, and the string itself never goes out.
        p.Put('\\');
        s.state = sc::dropped;
        p.line = pass::no_line;
        return;
    }
    if (b == '[') {
        // After intermediates too (ESC & [): libvterm starts a plain
        // control sequence and forgets them.
        s.held_len = 0;
        Start_Csi(s);
        p.Put(b);
        p.line = p.line == pass::in_esc ? pass::in_sgr : pass::no_line;
        return;
    }
    if (b == ']' || b == 'P') {
        // So do OSC and DCS strings: libvterm hides what follows.
        s.held_len = 0;
        s.state = sc::string;
        p.Put(b);
        p.line = pass::no_line;
        return;
    }
    if (b >= 0x30 && b <= 0x7E) {
        for (std::uint8_t k = 0; k < s.held_len; ++k) p.out[p.w++] = s.held[k];
        p.Put(b);
        Esc_Final(s, b);
        s.held_len = 0;
        s.state = sc::ground;
        p.line = pass::no_line;
        return;
    }
    p.line = pass::no_line;
    if (b == CAN || b == SUB || b == ESC) {
        s.held_len = 0;  // cancelled or started anew: the intermediates mean nothing
        if (b != ESC) s.state = sc::ground;
        p.Put(b);
        return;
    }
    Control(p, b);  // other C0 controls and DEL are executed or skipped inside it
}

// A byte at ground or in a string, no character held; returns the number
// of input bytes read (a whole character at once).
std::size_t Text_Byte(pass& p, std::uint8_t b, const char* rest, std::size_t left) {
    sc& s = p.s;
    if (b >= 0x20 && b < 0x7F) {
        p.Put(b);
        if (s.state == sc::ground) Printed_Ascii(p);
    } else if (b == ESC) {
        p.Put(b);
        s.state = sc::escape;
        s.held_len = 0;
        p.line = p.line == pass::in_text ? pass::in_esc : pass::no_line;
    } else if (b == CAN || b == SUB) {
        p.Put(b);
        s.state = sc::ground;
        p.line = pass::no_line;
    } else if (b < 0x80) {
        Control(p, b);
    } else {
        // A character whole here goes at once; one cut short by the end of
        // the input or by a control inside it is held byte by byte.
        const utf8_char c = Utf8_Decode(std::string_view(rest, left));
        if (c.len > 1) {
            Put_Char(p, rest, c.len, c.cp);
            return c.len;
        }
        s.utf8[0] = static_cast<char>(b);
        if (Utf8_Decode(std::string_view(s.utf8, 1)).len == 0) {
            s.utf8_len = 1;
        } else {
            Put_Replacement(p);  // a byte that starts no character
        }
    }
    return 1;
}

// A byte after the start of a character held. False: the character is
// broken (U+FFFD is out) and b is still to be read.
bool Char_Byte(pass& p, std::uint8_t b) {
    sc& s = p.s;
    if (Inside_Control(b)) {
        Control(p, b);  // executed (or, DEL, skipped) inside it
        return true;
    }
    s.utf8[s.utf8_len] = static_cast<char>(b);
    const utf8_char c = Utf8_Decode(std::string_view(s.utf8, s.utf8_len + 1u));
    if (c.len == 0) {
        ++s.utf8_len;
        return true;
    }
    if (c.len == s.utf8_len + 1u) {
        Put_Char(p, s.utf8, c.len, c.cp);
        s.utf8_len = 0;
        return true;
    }
    // Anything else breaks the character. Given to libvterm, its start
    // would wait there for the rest (across sequences and writes), so it
    // goes as the replacement character it shows.
    s.utf8_len = 0;
    Put_Replacement(p);
    return false;
}

// A byte of an APC, PM or SOS string: nothing of it goes out.
void Dropped_Byte(pass& p, std::uint8_t b) {
    sc& s = p.s;
    if (s.state == sc::dropped) {
        if (b == ESC) s.state = sc::dropped_esc;
        else if (b == 0x07 || b == CAN || b == SUB) s.state = sc::ground;
        return;
    }
    if (b == '\\') {
        s.state = sc::ground;
        return;
    }
    // Any other ESC ends the string and starts an escape of its own.
    p.Put(ESC);
    s.state = sc::escape;
    s.held_len = 0;
    Escape_Byte(p, b);
}

// The run of printable ASCII at i, copied at once; returns its end.
std::size_t Copy_Printable(pass& p, const char* in, std::size_t i, std::size_t n) {
    const std::size_t j = Printable_Run(in, i, n);
    if (j == i) return i;
    std::memcpy(p.out + p.w, in + i, j - i);
    p.w += j - i;
    if (p.s.state == sc::ground) Printed_Ascii(p);
    return j;
}

}  // namespace

std::size_t Scan_Output(output_scanner& s, const char* in, std::size_t n, char* out, std::vector<plain_line>& lines) {
    lines.clear();
    pass p{s, out, lines};
    if (s.line_start && Scanner_Plain(s)) p.line = pass::in_text;
    for (std::size_t i = 0; i < n; ++i) {
        // Most output is printable ASCII.
        if (s.utf8_len == 0 && (s.state == sc::ground || s.state == sc::string)) {
            i = Copy_Printable(p, in, i, n);
            if (i == n) break;
        }
        const auto b = static_cast<std::uint8_t>(in[i]);
        switch (s.state) {
            case sc::ground:
            case sc::string:
                if (s.utf8_len > 0 && Char_Byte(p, b)) break;
                i += Text_Byte(p, b, in + i, n - i) - 1;
                break;
            case sc::escape:
                Escape_Byte(p, b);
                break;
            case sc::csi:
                if (!s.holding || !Hold(p, b)) Csi_Byte(p, b);
                break;
            case sc::dropped:
            case sc::dropped_esc:
                Dropped_Byte(p, b);
                break;
        }
    }
    if (p.w > 0) s.line_start = out[p.w - 1] == '\n' && s.state == sc::ground;
    return p.w;
}

}  // namespace platform::server
