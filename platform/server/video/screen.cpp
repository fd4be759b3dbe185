#include "platform/server/video/screen.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "platform/base/cp437.h"
#include "platform/server/terminfo.h"

namespace platform::server {

namespace {

// Code point -> byte, sorted by code point, derived from the one glyph table.
// Byte 0 shows a blank too, but a blank is written back as 0x20.
struct glyph_byte {
    char32_t cp;
    std::uint8_t byte;
};
constexpr std::array<glyph_byte, 255> Make_Reverse() {
    std::array<glyph_byte, 255> r{};
    for (int b = 1; b < 256; ++b) r[static_cast<std::size_t>(b - 1)] = {cp437_glyph[static_cast<std::size_t>(b)], static_cast<std::uint8_t>(b)};
    std::sort(r.begin(), r.end(), [](const glyph_byte& a, const glyph_byte& b) {
        return a.cp < b.cp || (a.cp == b.cp && a.byte < b.byte);
    });
    return r;
}
constexpr auto cp437_reverse = Make_Reverse();
static_assert(std::is_sorted(cp437_reverse.begin(), cp437_reverse.end(),
                             [](const glyph_byte& a, const glyph_byte& b) { return a.cp < b.cp; }));

struct rgb {
    std::uint8_t r, g, b;
};
// The 16 PC colours in PC order.
constexpr std::array<rgb, 16> pc_palette = {{
    {0, 0, 0}, {0, 0, 170}, {0, 170, 0}, {0, 170, 170},
    {170, 0, 0}, {170, 0, 170}, {170, 85, 0}, {170, 170, 170},
    {85, 85, 85}, {85, 85, 255}, {85, 255, 85}, {85, 255, 255},
    {255, 85, 85}, {255, 85, 255}, {255, 255, 85}, {255, 255, 255},
}};

screen& Of(void* user) { return *static_cast<screen*>(user); }


void On_Cursor_Moved(void* user) {
    screen& s = Of(user);
    // A window's cursor stays in the window while the output goes on.
    if (!s.save.open) s.cursor_override = false;
    s.cursor_dirty = true;
}

// Titles, icon names and the rest stay in the session: nothing of the
// program's own reaches the user's terminal except as cells.
void On_Prop_Changed(VTermProp prop, void* user) {
    screen& s = Of(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) s.cursor_dirty = true;
    // What the user's terminal is asked for while this screen is in front.
    if (prop == VTERM_PROP_MOUSE) s.mouse_mode = s.st.mouse;
    if (prop == VTERM_PROP_ALTSCREEN) s.alt_screen = s.st.active == 1;
}

void On_Scrolled_Off(const store& st, const store_cell* row, int used, void* user) {
    History_Push(Of(user).hist, st, row, used);
}

void On_Output(const char* bytes, std::size_t len, void* user) {
    screen& s = Of(user);
    if (s.answer) s.answer(bytes, len, s.answer_user);
}

std::uint32_t Colour_Code(const VTermColor& c, bool fg) {
    if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return 0;
    if (VTERM_COLOR_IS_INDEXED(&c)) return COLOUR_INDEXED | c.indexed.idx;
    return COLOUR_RGB | static_cast<std::uint32_t>(c.rgb.red) << 16 |
           static_cast<std::uint32_t>(c.rgb.green) << 8 | c.rgb.blue;
}

std::uint8_t Pc_Colour(const store& st, VTermColor c, bool fg) {
    if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return fg ? 7 : 0;
    if (VTERM_COLOR_IS_INDEXED(&c) && c.indexed.idx < 16) return Ansi_Pc_Swap(c.indexed.idx);
    c = Store_Colour_Rgb(st, c);
    return Nearest_Pc_Colour(c.rgb.red, c.rgb.green, c.rgb.blue);
}

bool Shown_Reverse(const store& st, const store_cell& c) { return ((c.attrs & SA_REVERSE) != 0) != st.reverse; }

term_cell Blank_Like(const store& st, const store_cell& c) {
    term_cell t;
    t.fg = Colour_Code(Store_Fg(st, c), true);
    t.bg = Colour_Code(Store_Bg(st, c), false);
    if (Shown_Reverse(st, c)) t.attrs |= TA_REVERSE;
    return t;
}

std::size_t At(const screen& s, int row, int col) {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(s.cols) + static_cast<std::size_t>(col);
}

// What libvterm is given of a feed, and what goes straight into the store.
//
// libvterm's state spends most of its time on text, one character at a
// time. A line of printable ASCII, colours (SGR) and carriage returns that
// starts at the left edge and ends in CR LF only puts characters into cells
// left to right and wraps at the right edge, as long as nothing makes its
// characters mean more: a character set other than ASCII, a single shift,
// insert mode, autowrap off, left and right margins, protected characters,
// a double-width line. The tracker follows the stream for those; while none
// holds, the line's characters are written into the store here and libvterm
// is given only what moves its state: the colours in order, each wrap and
// the line's end as CR LF, and the last character after a cursor move to
// its column, so that REP and combining characters after the line find it.
// The cells, the cursor and libvterm's state come out as if libvterm had
// read the line, and rows that scroll off leave the store the same way.

enum : std::uint8_t { T_GROUND, T_ESC, T_ESC_INTER, T_CSI, T_STRING, T_UNSURE };

// Bytes that may stand in a run of text; the rest end it.
constexpr std::array<bool, 256> Make_Plain() {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7F; ++c) t[static_cast<std::size_t>(c)] = true;
    for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = true;
    t['\t'] = t['\r'] = t['\n'] = true;
    return t;
}
constexpr auto plain_byte = Make_Plain();

// What RIS gives (libvterm 0.1.4 knows no soft reset).
void Reset_Modes(feed_tracker& t) {
    t.region_set = t.lr_margins = t.lr_set = false;
    t.ascii_sets = 0x0F;
    t.gl = 0;
    t.single_shift = t.insert = t.protect = false;
    t.autowrap = true;
}

bool Has_Arg(const feed_tracker& t, std::uint32_t v) {
    const int n = std::min<int>(t.csi_count, feed_tracker::CSI_TRACKED);
    for (int i = 0; i < n; ++i)
        if (t.csi_args[i] == v) return true;
    return false;
}

void Csi_Arg_End(feed_tracker& t) {
    if (t.csi_count < feed_tracker::CSI_TRACKED) t.csi_args[t.csi_count] = t.csi_num;
    if (t.csi_count < 255) ++t.csi_count;
    t.csi_num = 0;
}

// The final byte of a control sequence; at is where it stands, so that a
// REP libvterm must not see can be made a sequence it ignores.
void Csi_Final(feed_tracker& t, unsigned char* at) {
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
void Esc_Final(feed_tracker& t, unsigned char c, unsigned char inter, bool more_inters) {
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

// Follows libvterm's parser over the bytes, patching REPs in place.
void Track(feed_tracker& t, unsigned char* p, std::size_t len) {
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

bool Direct_Modes(const feed_tracker& t) {
    return t.state == T_GROUND && (t.ascii_sets >> t.gl & 1) && !t.single_shift && !t.insert && t.autowrap &&
           !t.lr_margins && !t.protect;
}

// The line feed that ends the line at p when it is one to write here
// (printable ASCII, carriage returns and SGR sequences, at least one
// character and a CR after the last), else nullptr; last is its last
// character.
const unsigned char* Direct_Line(const unsigned char* p, const unsigned char* end, const unsigned char*& last) {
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

void Write_Vterm(screen& s, const unsigned char* p, std::size_t n) {
    if (n > 0) vterm_input_write(s.vt.get(), reinterpret_cast<const char*>(p), n);
}

// Bytes as they came, for libvterm and the tee.
void Write(screen& s, const unsigned char* p, std::size_t n) {
    if (n == 0) return;
    if (s.tee) s.tee(reinterpret_cast<const char*>(p), n, s.tee_user);
    Write_Vterm(s, p, n);
}

// Where the next character lands on a row this path may write: false
// when the cursor is not at a row's left edge or the row is double.
bool Direct_Row(const screen& s, int& row) {
    VTermPos pos;
    vterm_state_get_cursorpos(s.st.state, &pos);
    if (pos.col != 0 || pos.row < 0 || pos.row >= s.rows) return false;
    const VTermLineInfo* info = vterm_state_get_lineinfo(s.st.state, pos.row);
    row = pos.row;
    return !info->doublewidth && !info->doubleheight;
}

void Wrap(screen& s) { Write_Vterm(s, reinterpret_cast<const unsigned char*>("\r\n"), 2); }

// Writes the line [p, nl] (a Direct_Line, its cursor on a Direct_Row).
void Write_Direct(screen& s, const unsigned char* p, const unsigned char* nl, const unsigned char* last, int row) {
    int col = 0;
    while (p < last) {
        const unsigned char c = *p;
        if (c == '\r') {
            col = 0;
            ++p;
            continue;
        }
        if (c == 0x1B) {
            const unsigned char* m = p + 2;
            while (*m != 'm') ++m;
            Write_Vterm(s, p, static_cast<std::size_t>(m + 1 - p));
            p = m + 1;
            continue;
        }
        const unsigned char* e = p;
        while (e < last && *e >= 0x20 && *e < 0x7F) ++e;
        while (p < e) {
            if (col == s.cols) {
                Wrap(s);
                if (!Direct_Row(s, row)) {   // onto a double-width line: libvterm goes on
                    Write_Vterm(s, p, static_cast<std::size_t>(nl + 1 - p));
                    return;
                }
                col = 0;
            }
            const int n = static_cast<int>(std::min<std::ptrdiff_t>(e - p, s.cols - col));
            Store_Put_Ascii(s.st, row, col, p, n);
            col += n;
            p += n;
        }
    }
    if (col == s.cols) {
        Wrap(s);
        col = 0;
    }
    std::string& m = s.synth;
    m.clear();
    if (col > 0) {
        m = "\x1b[";
        m += std::to_string(col);
        m += 'C';
    }
    m += static_cast<char>(*last);
    Write_Vterm(s, reinterpret_cast<const unsigned char*>(m.data()), m.size());
    Write_Vterm(s, last + 1, static_cast<std::size_t>(nl - last));
}

// libvterm 0.1.4 keeps the margins over a resize even when the screen has
// become too small for them, and then scrolls regions that are upside down
// (writing out of its buffers). After a resize the margins are the whole
// screen again, as xterm and tmux make them, and the cursor stays where it
// is (a pending wrap aside).
void Reset_Margins(screen& s) {
    VTermPos pos;
    vterm_state_get_cursorpos(s.st.state, &pos);
    std::string reset = "\x1b[r\x1b[s\x1b[" + std::to_string(pos.row + 1) + ";" + std::to_string(pos.col + 1) + "H";
    Write(s, reinterpret_cast<const unsigned char*>(reset.data()), reset.size());
    s.track.region_set = s.track.lr_set = false;
}

// A save taken before a resize keeps the overlay it restores at the same
// places; what no longer fits is gone.
void Save_Resize(screen& s, int rows, int cols) {
    screen_save& v = s.save;
    v.resized = true;
    if (v.override_before && (v.row_before >= rows || v.col_before >= cols)) v.override_before = false;
    if (v.before.empty()) return;
    std::vector<overlay_cell> kept(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    for (int r = 0; r < std::min(rows, s.rows); ++r) {
        for (int c = 0; c < std::min(cols, s.cols); ++c)
            kept[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c)] =
                v.before[static_cast<std::size_t>(r) * static_cast<std::size_t>(s.cols) + static_cast<std::size_t>(c)];
    }
    v.before = std::move(kept);
}

std::size_t Cell_Count(const screen& s) { return static_cast<std::size_t>(s.rows) * static_cast<std::size_t>(s.cols); }

// The overlay is made at the first cell a program writes over the output,
// and goes when no cell is left in it (and no save may bring one back).
void Make_Overlay(screen& s) {
    if (s.overlay.empty()) s.overlay.assign(Cell_Count(s), overlay_cell{});
}

void Drop_Empty_Overlay(screen& s) {
    if (s.overlay_count == 0 && !s.save.open) std::vector<overlay_cell>().swap(s.overlay);
}

// The overlay cell at i back to what it was when the save was taken.
void Revert_Cell(screen& s, std::size_t i) {
    overlay_cell was = s.save.before.empty() ? overlay_cell{} : s.save.before[i];
    if (s.overlay.empty()) {
        if (!was.set) return;
        Make_Overlay(s);
    }
    overlay_cell& o = s.overlay[i];
    if (o.set == was.set && (!o.set || o.pc == was.pc)) return;
    if (o.set != was.set) {
        if (was.set) {
            ++s.overlay_count;
        } else {
            --s.overlay_count;
        }
    }
    o = was;
    const auto cols = static_cast<std::size_t>(s.cols);
    Store_Damage(s.st, static_cast<int>(i / cols), static_cast<int>(i % cols), static_cast<int>(i % cols) + 1);
    s.any_dirty = true;
}

void Close_Save(screen& s) {
    if (!s.overlay.empty() || !s.save.before.empty()) {
        for (std::size_t i = 0; i < Cell_Count(s); ++i) Revert_Cell(s, i);
    }
    s.cursor_override = s.save.override_before;
    s.over_row = s.save.row_before;
    s.over_col = s.save.col_before;
    s.cursor_dirty = true;
    s.cur_read = s.save.read_before;
    s.cur_read.put_back = s.cur_read.valid;
    s.save = screen_save{};
    Drop_Empty_Overlay(s);
}

}  // namespace

std::uint8_t Cp437_Byte(std::uint32_t cp) {
    if (cp >= 0x20 && cp < 0x7F) return static_cast<std::uint8_t>(cp);
    auto it = std::lower_bound(cp437_reverse.begin(), cp437_reverse.end(), cp,
                               [](const glyph_byte& g, std::uint32_t v) { return g.cp < v; });
    if (it != cp437_reverse.end() && it->cp == cp) return it->byte;
    return '?';
}

std::uint8_t Nearest_Pc_Colour(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t best = 0;
    int best_d = 1 << 30;
    for (std::size_t i = 0; i < pc_palette.size(); ++i) {
        int dr = r - pc_palette[i].r, dg = g - pc_palette[i].g, db = b - pc_palette[i].b;
        int d = dr * dr + dg * dg + db * db;
        if (d < best_d) {
            best_d = d;
            best = static_cast<std::uint8_t>(i);
        }
    }
    return best;
}

pc_cell Project_Cell(const store& st, const store_cell& cell) {
    pc_cell p;
    std::uint32_t cp = cell.ch;
    if (cp != CELL_WIDE_RIGHT && (cp & CELL_MULTI)) cp = st.multi[cp & ~CELL_MULTI][0];
    p.ch = (cp == 0 || cp == CELL_WIDE_RIGHT) ? std::uint8_t{' '} : Cp437_Byte(cp);
    std::uint8_t fg = Pc_Colour(st, Store_Fg(st, cell), true);
    std::uint8_t bg = Pc_Colour(st, Store_Bg(st, cell), false);
    if (Shown_Reverse(st, cell)) std::swap(fg, bg);
    p.attr = static_cast<std::uint8_t>(bg << 4 | fg);
    return p;
}

term_cell Pc_To_Term(pc_cell c) {
    term_cell t;
    t.chars[0] = c.ch == 0 ? U' ' : cp437_glyph[c.ch];
    t.fg = COLOUR_INDEXED | Ansi_Pc_Swap(c.attr & 0x0F);
    t.bg = COLOUR_INDEXED | Ansi_Pc_Swap(static_cast<std::uint8_t>(c.attr >> 4));
    return t;
}

void Screen_Open(screen& s, int rows, int cols) {
    rows = std::clamp(rows, SCREEN_MIN_ROWS, SCREEN_MAX_ROWS);
    cols = std::clamp(cols, SCREEN_MIN_COLS, SCREEN_MAX_COLS);
    s.vt.reset(vterm_new(rows, cols));
    if (!s.vt) throw std::bad_alloc();
    vterm_set_utf8(s.vt.get(), 1);
    s.st = store{};
    s.st.user = &s;
    s.st.cursor_moved = On_Cursor_Moved;
    s.st.prop_changed = On_Prop_Changed;
    s.st.scrolled_off = On_Scrolled_Off;
    history_limit_says says;   // told the user when the server started
    History_Reset(s.hist, History_Limit_From(std::getenv("KORU_HISTORY"), says));
    Store_Open(s.st, s.vt.get());
    vterm_output_set_callback(s.vt.get(), On_Output, &s);
    Size_Queries_Answer(s);
    s.rows = rows;
    s.cols = cols;
    std::vector<overlay_cell>().swap(s.overlay);
    s.overlay_count = 0;
    s.cursor_override = false;
    s.mouse_mode = VTERM_PROP_MOUSE_NONE;
    s.alt_screen = false;
    s.save = screen_save{};
    s.cur_read = cursor_read{};
    s.track = feed_tracker{};
    s.guard = csi_guard{};   // nothing held for the libvterm before
    s.lines_direct = 0;
    Screen_Mark_All(s);
}

void Screen_Feed(screen& s, const char* raw, std::size_t raw_len) {
    // The feed as the guard lets it through: one buffer for every screen
    // (a feed never starts inside another), so a flood leaves one behind
    // at most, not one a session.
    static thread_local std::string guarded;
    guarded.resize(raw_len * CSI_GUARD_GROWTH + CSI_GUARD_SLACK);
    const std::size_t len = Csi_Guard_Filter(s.guard, raw, raw_len, guarded.data());
    auto* const p = reinterpret_cast<unsigned char*>(guarded.data());
    std::size_t from = 0;   // not yet given to libvterm
    std::size_t at = 0;
    bool line_start = s.track.state == T_GROUND && s.track.line_start;
    while (at < len) {
        const unsigned char* last;
        const unsigned char* nl;
        int row;
        if (line_start && s.direct_text && Direct_Modes(s.track) && (nl = Direct_Line(p + at, p + len, last))) {
            Write(s, p + from, at - from);
            from = at;
            if (Direct_Row(s, row)) {
                const auto next = static_cast<std::size_t>(nl + 1 - p);
                if (s.tee) s.tee(reinterpret_cast<const char*>(p + at), next - at, s.tee_user);
                Write_Direct(s, p + at, nl, last, row);
                s.track.rep_safe = true;
                ++s.lines_direct;
                at = from = next;
                continue;
            }
        }
        const void* f = std::memchr(p + at, '\n', len - at);
        const std::size_t next = f ? static_cast<std::size_t>(static_cast<const unsigned char*>(f) - p) + 1 : len;
        Track(s.track, p + at, next - at);
        line_start = f != nullptr && s.track.state == T_GROUND;
        at = next;
    }
    Write(s, p + from, len - from);
    s.track.line_start = line_start;
    if (s.st.any_damage) s.any_dirty = true;
}

void Screen_Resize(screen& s, int rows, int cols) {
    rows = std::clamp(rows, SCREEN_MIN_ROWS, SCREEN_MAX_ROWS);
    cols = std::clamp(cols, SCREEN_MIN_COLS, SCREEN_MAX_COLS);
    if (rows == s.rows && cols == s.cols) return;
    if (!s.overlay.empty()) {
        std::vector<overlay_cell> kept(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
        std::size_t count = 0;
        for (int r = 0; r < std::min(rows, s.rows); ++r) {
            for (int c = 0; c < std::min(cols, s.cols); ++c) {
                const overlay_cell& o = s.overlay[At(s, r, c)];
                kept[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c)] = o;
                count += o.set ? 1 : 0;
            }
        }
        s.overlay = std::move(kept);
        s.overlay_count = count;
    }
    Save_Resize(s, rows, cols);
    s.rows = rows;
    s.cols = cols;
    vterm_set_size(s.vt.get(), rows, cols);
    if (s.tee_resize) s.tee_resize(rows, cols, s.tee_user);
    if (s.track.region_set || s.track.lr_set) Reset_Margins(s);
    if (s.cursor_override && (s.over_row >= rows || s.over_col >= cols)) s.cursor_override = false;
    Screen_Mark_All(s);
}

pc_cell Screen_Read(const screen& s, int row, int col) {
    const overlay_cell o = Screen_Overlay(s, At(s, row, col));
    if (o.set) return o.pc;
    return Project_Cell(s.st, Store_Row(s.st, row)[col]);
}

void Screen_Put(screen& s, int row, int col, pc_cell c) {
    // The video calls clip before they get here; a cell off the screen is
    // still never written, whoever calls.
    if (row < 0 || col < 0 || row >= s.rows || col >= s.cols) return;
    const std::size_t i = At(s, row, col);
    // Outside a save, a cell written back as it projects lets the original
    // (its Unicode, its true colour, its boldness) show again. A window's
    // cell is kept whatever it equals: the output beneath may change. (The
    // overlay is the programs' drawing: output goes on beneath it.)
    if (!s.save.open && Project_Cell(s.st, Store_Row(s.st, row)[col]) == c) {
        if (!Screen_Overlay(s, i).set) return;
        s.overlay[i].set = false;
        --s.overlay_count;
        Drop_Empty_Overlay(s);
    } else {
        Make_Overlay(s);
        overlay_cell& o = s.overlay[i];
        if (o.set && o.pc == c) return;
        if (!o.set) ++s.overlay_count;
        o.set = true;
        o.pc = c;
    }
    Store_Damage(s.st, row, col, col + 1);
    s.any_dirty = true;
}

term_cell Term_Cell(const store& st, const store_cell& c) {
    term_cell t;
    if (c.ch != CELL_WIDE_RIGHT && (c.ch & CELL_MULTI)) {
        const auto& e = st.multi[c.ch & ~CELL_MULTI];
        for (std::size_t k = 0; k < e.size() && e[k] != 0; ++k) t.chars[k] = e[k];
    } else {
        t.chars[0] = c.ch == 0 ? U' ' : c.ch;
    }
    t.fg = Colour_Code(Store_Fg(st, c), true);
    t.bg = Colour_Code(Store_Bg(st, c), false);
    t.attrs = static_cast<std::uint8_t>(((c.attrs & SA_BOLD) ? TA_BOLD : 0) |
                                        ((c.attrs >> SA_UNDERLINE_SHIFT & 3u) ? TA_UNDERLINE : 0) |
                                        ((c.attrs & SA_ITALIC) ? TA_ITALIC : 0) | ((c.attrs & SA_BLINK) ? TA_BLINK : 0) |
                                        (Shown_Reverse(st, c) ? TA_REVERSE : 0) | ((c.attrs & SA_STRIKE) ? TA_STRIKE : 0));
    return t;
}

term_cell Screen_Cell(const screen& s, int row, int col) {
    const std::size_t i = At(s, row, col);
    const overlay_cell* const over = s.overlay.empty() ? nullptr : s.overlay.data();
    if (over && over[i].set) return Pc_To_Term(over[i].pc);
    const store& st = s.st;
    const store_cell* cells = Store_Row(st, row);
    const store_cell& c = cells[col];
    if (c.ch == CELL_WIDE_RIGHT) {
        // The wide character to the left is shown only if it is not overlaid.
        if (col > 0 && !(over && over[i - 1].set)) {
            term_cell t;
            t.chars[0] = 0;
            t.width = 0;
            return t;
        }
        return Blank_Like(st, c);
    }
    const bool wide = col + 1 < s.cols && cells[col + 1].ch == CELL_WIDE_RIGHT;
    if (wide && over && over[i + 1].set) return Blank_Like(st, c);
    term_cell t = Term_Cell(st, c);
    t.width = wide ? 2 : 1;
    return t;
}

void Screen_Cursor(const screen& s, int& row, int& col) {
    if (s.cursor_override) {
        row = s.over_row;
        col = s.over_col;
        return;
    }
    VTermPos pos;
    vterm_state_get_cursorpos(s.st.state, &pos);
    row = std::clamp(pos.row, 0, s.rows - 1);
    col = std::clamp(pos.col, 0, s.cols - 1);
}

void Screen_Set_Cursor(screen& s, int row, int col) {
    bool put_back = s.cur_read.put_back && s.cur_read.followed && s.cur_read.row == row && s.cur_read.col == col;
    s.cur_read.put_back = false;
    if (put_back) {
        s.cursor_override = false;
        s.cursor_dirty = true;
        return;
    }
    VTermPos pos;
    vterm_state_get_cursorpos(s.st.state, &pos);
    s.cursor_override = !(pos.row == row && pos.col == col);
    s.over_row = row;
    s.over_col = col;
    s.cursor_dirty = true;
}

void Screen_Save_Read(screen& s, std::size_t at, const pc_cell* cells, std::size_t n) {
    screen_save& v = s.save;
    if (at == 0) {
        // A new save; one still out is given up (its window stays drawn).
        v.open = true;
        v.cells.assign(cells, cells + n);
        if (s.overlay_count > 0) {
            v.before = s.overlay;
        } else {
            v.before.clear();
        }
        v.override_before = s.cursor_override;
        v.read_before = s.cur_read;
        v.row_before = s.over_row;
        v.col_before = s.over_col;
        v.restored = screen_save::NOT_RESTORING;
    } else if (v.open && v.restored == screen_save::NOT_RESTORING && at == v.cells.size()) {
        v.cells.insert(v.cells.end(), cells, cells + n);
    }
}

void Screen_Restore_Cells(screen& s, std::size_t at, const pc_cell* cells, std::size_t n) {
    screen_save& v = s.save;
    if (v.open && at == 0) {
        v.restored = 0;
        v.exact = true;
    }
    const bool restoring = v.open && v.restored == at;
    const std::size_t cols = static_cast<std::size_t>(s.cols);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t p = at + i;
        if (restoring && p < v.cells.size() && cells[i] == v.cells[p]) {
            Revert_Cell(s, p);
        } else {
            if (restoring) v.exact = false;
            Screen_Put(s, static_cast<int>(p / cols), static_cast<int>(p % cols), cells[i]);
        }
    }
    if (!restoring) return;
    v.restored = at + n;
    const std::size_t screen_cells = static_cast<std::size_t>(s.rows) * cols;
    if (v.restored < std::min(v.cells.size(), screen_cells)) return;
    if (v.exact || v.resized) {
        Close_Save(s);
    } else {
        v = screen_save{};
    }
}

void Screen_Cursor_Read(screen& s, int& row, int& col) {
    Screen_Cursor(s, row, col);
    s.cur_read = {true, row, col, !s.cursor_override, false};
}

void Screen_Drop_Overlay(screen& s) {
    for (std::size_t i = 0; i < s.overlay.size(); ++i) {
        if (!s.overlay[i].set) continue;
        s.overlay[i].set = false;
        const auto cols = static_cast<std::size_t>(s.cols);
        Store_Damage(s.st, static_cast<int>(i / cols), static_cast<int>(i % cols), static_cast<int>(i % cols) + 1);
        s.any_dirty = true;
    }
    std::vector<overlay_cell>().swap(s.overlay);
    s.overlay_count = 0;
    s.save = screen_save{};
    s.cur_read = cursor_read{};
    if (s.cursor_override) s.cursor_dirty = true;
    s.cursor_override = false;
}

void Screen_Mark_All(screen& s) {
    Store_Damage_All(s.st);
    s.any_dirty = true;
    s.cursor_dirty = true;
}

void Screen_Clear_Dirty(screen& s) {
    Store_Clear_Damage(s.st);
    s.any_dirty = false;
    s.cursor_dirty = false;
}

}  // namespace platform::server
