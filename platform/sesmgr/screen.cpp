#include "platform/sesmgr/screen.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/cp437.h"
#include "platform/sesmgr/terminfo.h"

namespace platform::sesmgr {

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

constexpr std::uint32_t CONTINUATION = 0xFFFFFFFFu;   // libvterm's right half of a wide cell

screen& Of(void* user) { return *static_cast<screen*>(user); }

int On_Damage(VTermRect rect, void* user) {
    // The overlay is the programs' drawing: output goes on beneath it.
    screen& s = Of(user);
    int r0 = std::max(rect.start_row, 0), r1 = std::min(rect.end_row, s.rows);
    for (int r = r0; r < r1; ++r) s.dirty[static_cast<std::size_t>(r)] = 1;
    s.any_dirty = true;
    return 1;
}

int On_Move_Cursor(VTermPos, VTermPos, int, void* user) {
    screen& s = Of(user);
    // A window's cursor stays in the window while the output goes on.
    if (!s.save.open) s.cursor_override = false;
    s.cursor_dirty = true;
    return 1;
}

int On_Term_Prop(VTermProp prop, VTermValue* val, void* user) {
    screen& s = Of(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) {
        s.cursor_visible = val->boolean != 0;
        s.cursor_dirty = true;
    }
    // What the user's terminal is asked for while this screen is in front.
    if (prop == VTERM_PROP_MOUSE) s.mouse_mode = val->number;
    if (prop == VTERM_PROP_ALTSCREEN) s.alt_screen = val->boolean != 0;
    // Titles, icon names and the rest stay in the session: nothing of the
    // program's own reaches the user's terminal except as cells.
    return 1;
}

void On_Output(const char* bytes, std::size_t len, void* user) {
    screen& s = Of(user);
    if (s.answer) s.answer(bytes, len, s.answer_user);
}

const VTermScreenCallbacks screen_callbacks = {
    On_Damage, nullptr, On_Move_Cursor, On_Term_Prop, nullptr, nullptr, nullptr, nullptr,
};

std::uint32_t Colour_Code(const VTermColor& c, bool fg) {
    if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return 0;
    if (VTERM_COLOR_IS_INDEXED(&c)) return COLOUR_INDEXED | c.indexed.idx;
    return COLOUR_RGB | static_cast<std::uint32_t>(c.rgb.red) << 16 |
           static_cast<std::uint32_t>(c.rgb.green) << 8 | c.rgb.blue;
}

std::uint8_t Pc_Colour(const VTermScreen* vts, VTermColor c, bool fg) {
    if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return fg ? 7 : 0;
    if (VTERM_COLOR_IS_INDEXED(&c) && c.indexed.idx < 16) return Ansi_Pc_Swap(c.indexed.idx);
    vterm_screen_convert_color_to_rgb(vts, &c);
    return Nearest_Pc_Colour(c.rgb.red, c.rgb.green, c.rgb.blue);
}

term_cell Blank_Like(const VTermScreenCell& vc) {
    term_cell t;
    t.fg = Colour_Code(vc.fg, true);
    t.bg = Colour_Code(vc.bg, false);
    if (vc.attrs.reverse) t.attrs |= TA_REVERSE;
    return t;
}

// Jump scroll. A feed that ends in many lines of plain text need not give
// libvterm the lines that the rest of the feed scrolls off the screen before
// anything can show them. Skipping lines S between a line V and the rest R
// gives the same screen when: at S's start the cursor is at the bottom left
// with no wrap pending, the margins are the whole screen, libvterm's parser
// is in its ground state with no half character and no single shift pending
// (V starts with an ASCII character and is whole UTF-8), S holds only
// printable text, tabs and carriage returns, in whole UTF-8 characters with
// no C1 control among them, and ends in CR LF (so the cursor is back where
// it was), and R starts with an ASCII character (so the last character
// printed, which REP and combining characters refer to, is the same) and
// holds at least one line feed per row (each scrolls the whole screen, so
// nothing that S or the screen before it held is left, and every row is
// damaged either way). Nothing of S is kept anywhere else: there is no
// scrollback.

enum : std::uint8_t { T_GROUND, T_ESC, T_ESC_INTER, T_CSI, T_STRING, T_UNSURE };

// Bytes that may stand in plain text; the rest end a plain stretch.
constexpr std::array<bool, 256> Make_Plain() {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7F; ++c) t[static_cast<std::size_t>(c)] = true;
    for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = true;
    t['\t'] = t['\r'] = t['\n'] = true;
    return t;
}
constexpr auto plain_byte = Make_Plain();

void Csi_Param_End(feed_tracker& t) {
    if (t.csi_leader == '?' && t.csi_num == 69) t.csi_has_69 = true;
    t.csi_num = 0;
}

// Returns false when the sequence must not reach libvterm.
bool Csi_Final(feed_tracker& t, unsigned char c) {
    Csi_Param_End(t);
    bool bare = t.csi_leader == 0 && !t.csi_params && !t.csi_inter;
    if (c == 'b' && t.csi_leader == 0 && !t.csi_inter) {
        // REP loops for ever in libvterm 0.1.4 when the last character has
        // no width (nothing printed yet, a combining character with nothing
        // to combine with). Only a repeat of an ASCII character is let by.
        return t.rep_safe;
    }
    if (c == 'r') {
        // DECSTBM: only the bare form surely means the whole screen.
        t.region_set = !bare;
        if (t.csi_leader != 0) t.lr_margins = true;   // a private 'r' may restore modes
    } else if ((c == 'h' || c == 'l') && t.csi_leader == '?') {
        // DECLRMM: while it is off, left and right margins do not apply.
        if (t.csi_inter) {
            if (c == 'h') t.lr_margins = true;
        } else if (t.csi_has_69) {
            t.lr_margins = c == 'h';
        }
    }
    return true;
}

// Follows the parser over the bytes. Returns where the stretch at their end
// starts that libvterm reads in its ground state as plain text with the
// whole screen as its scroll region; len when there is none.
// The positions of REPs that must not reach libvterm go to patches.
// clean tells whether a run of text starts at the stretch in any case (after
// a control character or a sequence), so that it may be fed on its own.
std::size_t Track(feed_tracker& t, const unsigned char* p, std::size_t len, std::vector<std::size_t>& patches,
                  bool& clean) {
    std::size_t tail = 0;
    clean = true;
    for (std::size_t i = 0; i < len; ++i) {
        unsigned char c = p[i];
        if (t.state == T_GROUND) {
            if (plain_byte[c]) {
                if (c >= 0x20) t.rep_safe = c < 0x7F;
                continue;
            }
            tail = i + 1;
            clean = c < 0x20;
            if (c == 0x1B) t.state = T_ESC;
            continue;   // the other controls leave the parser where it is
        }
        tail = i + 1;
        clean = true;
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
            } else if (c == '[') {
                t.state = T_CSI;
                t.csi_leader = 0;
                t.csi_params = t.csi_inter = t.csi_has_69 = false;
                t.csi_num = 0;
            } else if (c == ']' || c == 'P') {
                t.state = T_STRING;
            } else if (c < 0x7F) {
                if (c == 'c') t.region_set = t.lr_margins = false;   // RIS
                t.state = T_GROUND;
            } else {
                t.state = T_UNSURE;
            }
            break;
        case T_ESC_INTER:
            if (c < 0x30 || c == 0x7F) break;
            t.state = c < 0x7F ? T_GROUND : T_UNSURE;
            break;
        case T_CSI:
            if (c < 0x20 || c == 0x7F) break;
            if (c >= 0x80) {
                t.state = T_UNSURE;
            } else if (c < 0x30) {
                t.csi_inter = true;
            } else if (c < 0x40) {
                if (c >= 0x3C && !t.csi_params && t.csi_leader == 0) {
                    t.csi_leader = c;
                } else if (c >= 0x3C) {
                    t.csi_inter = true;   // a leader in the middle: an odd sequence
                } else {
                    t.csi_params = true;
                    if (c <= '9') {
                        t.csi_num = std::min<std::uint32_t>(t.csi_num * 10 + (c - '0'), 100000);
                    } else {
                        Csi_Param_End(t);
                    }
                }
            } else {
                if (!Csi_Final(t, c)) patches.push_back(i);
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
    if (t.state != T_GROUND || t.region_set || t.lr_margins) return len;
    return tail;
}

// Printable ASCII, tabs, carriage returns and whole UTF-8 characters other
// than C1 controls (libvterm acts on those even when encoded).
bool Plain_Line(const unsigned char* p, const unsigned char* e) {
    while (p < e) {
        unsigned c = *p;
        if (c < 0x80) {
            if (c < 0x20 ? (c != '\t' && c != '\r') : c == 0x7F) return false;
            ++p;
            continue;
        }
        std::ptrdiff_t n;
        std::uint32_t cp, min;
        if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F, min = 0xA0;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (e - p <= n) return false;
        for (std::ptrdiff_t k = 1; k <= n; ++k) {
            unsigned b = p[k];
            if ((b & 0xC0) != 0x80) return false;
            cp = cp << 6 | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
        p += n + 1;
    }
    return true;
}

bool Ascii_Printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

void Write(screen& s, const unsigned char* p, std::size_t n) {
    if (n > 0) vterm_input_write(s.vt.get(), reinterpret_cast<const char*>(p), n);
}

// Writes part of the held text as it came: libvterm 0.1.4 reads a run of
// text differently when it is split over two writes (a DEC graphics
// character set applies only to ASCII at the start of a run), so the writes
// are split where the feeds met.
void Write_Held(screen& s, const unsigned char* from, std::size_t n) {
    const auto* base = reinterpret_cast<const unsigned char*>(s.held.data());
    auto at = static_cast<std::size_t>(from - base), end = at + n;
    auto cut = std::upper_bound(s.held_cuts.begin(), s.held_cuts.end(), at);
    for (; cut != s.held_cuts.end() && *cut < end; ++cut) {
        Write(s, base + at, *cut - at);
        at = *cut;
    }
    Write(s, base + at, end - at);
}

// What libvterm is given of a feed. Two things of libvterm 0.1.4 are kept
// away from it. A UTF-8 character split over two writes comes out as
// replacement characters, so an unfinished one at the end of a feed waits
// for the next (alone it shows nothing). And the UTF-8 forms of the C1
// controls (U+0080 to U+009F) are printed as characters of width -1, which
// moves its cursor off the screen and, in insert mode, makes it crash:
// they are dropped.
std::string_view Whole_Characters(screen& s, const char* bytes, std::size_t len) {
    const char* d = bytes;
    std::size_t n = len;
    if (s.partial_len > 0) {
        s.scratch.assign(s.partial, s.partial_len);
        s.scratch.append(bytes, len);
        s.partial_len = 0;
        d = s.scratch.data();
        n = s.scratch.size();
    }
    for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
        auto b = static_cast<unsigned char>(d[n - k]);
        if ((b & 0xC0) == 0x80) continue;
        if (b >= 0xC0 && b < 0xF8 && k < (b >= 0xF0 ? 4u : b >= 0xE0 ? 3u : 2u)) {
            std::memcpy(s.partial, d + n - k, k);
            s.partial_len = k;
            n -= k;
        }
        break;
    }
    auto c1_tail = [](char b) { return static_cast<unsigned char>(b) >= 0x80 && static_cast<unsigned char>(b) < 0xA0; };
    const char* end = d + n;
    bool c1 = false;
    for (const char* q = d; !c1 && (q = static_cast<const char*>(::memchr(q, 0xC2, static_cast<std::size_t>(end - q)))); ++q) {
        c1 = q + 1 < end && c1_tail(q[1]);
    }
    if (!c1) return {d, n};
    if (d != s.scratch.data()) s.scratch.assign(d, n);
    s.scratch.resize(n);
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (s.scratch[i] == '\xC2' && i + 1 < n && c1_tail(s.scratch[i + 1])) {
            ++i;
            continue;
        }
        s.scratch[w++] = s.scratch[i];
    }
    s.scratch.resize(w);
    return s.scratch;
}

// The readers take const screens, but a screen is never a const object: what
// libvterm does with held text goes through the callbacks' pointer anyway.
void Sync_Held(const screen& s) {
    if (!s.held.empty()) Screen_Sync(const_cast<screen&>(s));
}

// Feeds the bytes, skipping what may be skipped in the plain stretch that
// starts at tail.
void Feed_Jumping(screen& s, const unsigned char* p, std::size_t len, std::size_t tail) {
    const unsigned char* end = p + len;
    const unsigned char* t0 = p + tail;
    if (s.rows < 1 || s.cols < 2 || static_cast<std::size_t>(end - t0) < static_cast<std::size_t>(s.rows + 3) * 2) {
        Write_Held(s, p, len);
        return;
    }
    // R: after the line feed with `rows` more after it, starting with an
    // ASCII character after a line that ends in CR LF.
    const unsigned char* r_lf = end;
    int feeds = 0;
    while (feeds <= s.rows) {
        const void* f = ::memrchr(t0, '\n', static_cast<std::size_t>(r_lf - t0));
        if (!f) break;
        r_lf = static_cast<const unsigned char*>(f);
        ++feeds;
    }
    while (feeds > s.rows && !(Ascii_Printable(r_lf[1]) && r_lf > t0 && r_lf[-1] == '\r')) {
        const void* f = ::memrchr(t0, '\n', static_cast<std::size_t>(r_lf - t0));
        r_lf = f ? static_cast<const unsigned char*>(f) : nullptr;
        if (!r_lf) feeds = 0;
    }
    const unsigned char* first_lf =
        feeds > s.rows ? static_cast<const unsigned char*>(::memchr(t0, '\n', static_cast<std::size_t>(r_lf - t0))) : nullptr;
    if (!first_lf || first_lf == r_lf) {
        Write_Held(s, p, len);
        return;
    }
    // V: the first line after the last one that is not plain, starting
    // with an ASCII character and ending in CR.
    const unsigned char* v_end = nullptr;   // its line feed
    for (const unsigned char* ls = first_lf + 1; ls <= r_lf;) {
        const unsigned char* le = static_cast<const unsigned char*>(::memchr(ls, '\n', static_cast<std::size_t>(r_lf + 1 - ls)));
        if (!Plain_Line(ls, le)) {
            v_end = nullptr;
        } else if (!v_end && Ascii_Printable(*ls) && le[-1] == '\r') {
            v_end = le;
        }
        ls = le + 1;
    }
    if (!v_end || v_end == r_lf) {
        Write_Held(s, p, len);
        return;
    }
    // Until the screen has filled, the cursor is not yet at the bottom: try
    // the next line that can serve as V.
    const unsigned char* fed = p;
    VTermState* state = vterm_obtain_state(s.vt.get());
    while (v_end && v_end < r_lf) {
        Write_Held(s, fed, static_cast<std::size_t>(v_end + 1 - fed));
        fed = v_end + 1;
        VTermPos pos;
        vterm_state_get_cursorpos(state, &pos);
        if (pos.row == s.rows - 1 && pos.col == 0) {
            s.lines_skipped += static_cast<std::size_t>(std::count(fed, r_lf + 1, '\n'));
            fed = r_lf + 1;
            break;
        }
        const unsigned char* next = v_end;
        v_end = nullptr;
        while (next < r_lf) {
            const unsigned char* ls = next + 1;
            next = static_cast<const unsigned char*>(::memchr(ls, '\n', static_cast<std::size_t>(r_lf + 1 - ls)));
            if (Ascii_Printable(*ls) && next[-1] == '\r') {
                v_end = next;
                break;
            }
        }
    }
    Write_Held(s, fed, static_cast<std::size_t>(end - fed));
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

// The overlay cell at i back to what it was when the save was taken.
void Revert_Cell(screen& s, std::size_t i) {
    overlay_cell was = s.save.before.empty() ? overlay_cell{} : s.save.before[i];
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
    s.dirty[i / static_cast<std::size_t>(s.cols)] = 1;
    s.any_dirty = true;
}

void Close_Save(screen& s) {
    for (std::size_t i = 0; i < s.overlay.size(); ++i) Revert_Cell(s, i);
    s.cursor_override = s.save.override_before;
    s.over_row = s.save.row_before;
    s.over_col = s.save.col_before;
    s.cursor_dirty = true;
    s.cur_read = s.save.read_before;
    s.cur_read.put_back = s.cur_read.valid;
    s.save = screen_save{};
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

pc_cell Project_Cell(const VTermScreen* vts, const VTermScreenCell& cell) {
    pc_cell p;
    std::uint32_t cp = cell.chars[0];
    p.ch = (cp == 0 || cp == CONTINUATION) ? std::uint8_t{' '} : Cp437_Byte(cp);
    std::uint8_t fg = Pc_Colour(vts, cell.fg, true);
    std::uint8_t bg = Pc_Colour(vts, cell.bg, false);
    if (cell.attrs.reverse) std::swap(fg, bg);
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

// libvterm 0.1.4 writes outside its buffers when it prints a wide character
// on a screen of one column.
constexpr int MIN_COLS = 2;

void Screen_Open(screen& s, int rows, int cols) {
    rows = std::max(rows, 1);
    cols = std::max(cols, MIN_COLS);
    s.vt.reset(vterm_new(rows, cols));
    vterm_set_utf8(s.vt.get(), 1);
    s.vts = vterm_obtain_screen(s.vt.get());
    vterm_screen_set_callbacks(s.vts, &screen_callbacks, &s);
    vterm_screen_enable_altscreen(s.vts, 1);
    vterm_screen_reset(s.vts, 1);
    vterm_output_set_callback(s.vt.get(), On_Output, &s);
    Size_Queries_Answer(s);
    s.rows = rows;
    s.cols = cols;
    s.overlay.assign(static_cast<std::size_t>(rows * cols), overlay_cell{});
    s.overlay_count = 0;
    s.cursor_override = false;
    s.save = screen_save{};
    s.cur_read = cursor_read{};
    s.dirty.assign(static_cast<std::size_t>(rows), 1);
    s.any_dirty = true;
    s.track = feed_tracker{};
    s.held.clear();
    s.held_cuts.clear();
    s.partial_len = 0;
    s.lines_skipped = 0;
}

void Screen_Feed(screen& s, const char* raw, std::size_t raw_len) {
    s.guarded.resize(raw_len + CSI_GUARD_SLACK);
    const std::size_t len_in = Csi_Guard_Filter(s.guard, raw, raw_len, s.guarded.data());
    const char* bytes_in = s.guarded.data();
    std::string_view in = Whole_Characters(s, bytes_in, len_in);
    const char* bytes = in.data();
    std::size_t len = in.size();
    if (len == 0) return;
    s.rep_patches.clear();
    bool clean;
    std::size_t tail = Track(s.track, reinterpret_cast<const unsigned char*>(bytes), len, s.rep_patches, clean);
    if (!s.rep_patches.empty()) {
        // An unknown final byte: libvterm ignores the sequence.
        if (bytes != s.scratch.data()) s.scratch.assign(bytes, len);
        for (std::size_t at : s.rep_patches) s.scratch[at] = '~';
        bytes = s.scratch.data();
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    if (!s.jump_scroll) {
        Screen_Sync(s);
        Write(s, p, len);
        return;
    }
    if (tail > 0) {
        if (!clean) tail = len;
        Screen_Sync(s);
        Write(s, p, tail);
    }
    if (tail < len) {
        // Plain text is held back, so that the next feeds can scroll it off
        // unseen; whatever looks at the screen takes it in first.
        if (!s.held.empty() && static_cast<unsigned char>(s.held.back()) >= 0x20) s.held_cuts.push_back(s.held.size());
        s.held.append(bytes + tail, len - tail);
        s.any_dirty = true;
        s.cursor_dirty = true;
        if (s.held.size() >= SCREEN_HOLD_MAX) Screen_Sync(s);
    }
}

void Screen_Sync(screen& s) {
    if (s.held.empty()) return;
    Feed_Jumping(s, reinterpret_cast<const unsigned char*>(s.held.data()), s.held.size(), 0);
    s.held.clear();
    s.held_cuts.clear();
}

void Screen_Resize(screen& s, int rows, int cols) {
    rows = std::max(rows, 1);
    cols = std::max(cols, MIN_COLS);
    if (rows == s.rows && cols == s.cols) return;
    Screen_Sync(s);
    std::vector<overlay_cell> kept(static_cast<std::size_t>(rows * cols));
    std::size_t count = 0;
    for (int r = 0; r < std::min(rows, s.rows); ++r) {
        for (int c = 0; c < std::min(cols, s.cols); ++c) {
            const overlay_cell& o = s.overlay[static_cast<std::size_t>(r * s.cols + c)];
            kept[static_cast<std::size_t>(r * cols + c)] = o;
            count += o.set ? 1 : 0;
        }
    }
    // The overlay must have the new shape before libvterm reports damage.
    s.overlay = std::move(kept);
    s.overlay_count = count;
    Save_Resize(s, rows, cols);
    s.rows = rows;
    s.cols = cols;
    s.dirty.assign(static_cast<std::size_t>(rows), 1);
    vterm_set_size(s.vt.get(), rows, cols);
    if (s.cursor_override && (s.over_row >= rows || s.over_col >= cols)) s.cursor_override = false;
    Screen_Mark_All(s);
}

pc_cell Screen_Read(const screen& s, int row, int col) {
    Sync_Held(s);
    const overlay_cell& o = s.overlay[static_cast<std::size_t>(row * s.cols + col)];
    if (o.set) return o.pc;
    VTermScreenCell vc;
    vterm_screen_get_cell(s.vts, VTermPos{row, col}, &vc);
    return Project_Cell(s.vts, vc);
}

void Screen_Put(screen& s, int row, int col, pc_cell c) {
    // The video calls clip before they get here; a cell off the screen is
    // still never written, whoever calls.
    if (row < 0 || col < 0 || row >= s.rows || col >= s.cols) return;
    Screen_Sync(s);
    overlay_cell& o = s.overlay[static_cast<std::size_t>(row * s.cols + col)];
    VTermScreenCell vc;
    vterm_screen_get_cell(s.vts, VTermPos{row, col}, &vc);
    // Outside a save, a cell written back as it projects lets the original
    // (its Unicode, its true colour, its boldness) show again. A window's
    // cell is kept whatever it equals: the output beneath may change.
    if (!s.save.open && Project_Cell(s.vts, vc) == c) {
        if (!o.set) return;
        o.set = false;
        --s.overlay_count;
    } else {
        if (o.set && o.pc == c) return;
        if (!o.set) ++s.overlay_count;
        o.set = true;
        o.pc = c;
    }
    s.dirty[static_cast<std::size_t>(row)] = 1;
    s.any_dirty = true;
}

term_cell Screen_Cell(const screen& s, int row, int col) {
    Sync_Held(s);
    std::size_t i = static_cast<std::size_t>(row * s.cols + col);
    if (s.overlay[i].set) return Pc_To_Term(s.overlay[i].pc);
    VTermScreenCell vc;
    vterm_screen_get_cell(s.vts, VTermPos{row, col}, &vc);
    if (vc.chars[0] == CONTINUATION) {
        // The wide character to the left is shown only if it is not overlaid.
        if (col > 0 && !s.overlay[i - 1].set) {
            term_cell t;
            t.chars[0] = 0;
            t.width = 0;
            return t;
        }
        return Blank_Like(vc);
    }
    if (vc.width == 2 && (col + 1 >= s.cols || s.overlay[i + 1].set)) return Blank_Like(vc);
    term_cell t;
    for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && vc.chars[k] != 0; ++k) t.chars[k] = vc.chars[k];
    if (vc.chars[0] == 0) t.chars[0] = ' ';
    t.fg = Colour_Code(vc.fg, true);
    t.bg = Colour_Code(vc.bg, false);
    t.attrs = static_cast<std::uint8_t>((vc.attrs.bold ? TA_BOLD : 0) | (vc.attrs.underline ? TA_UNDERLINE : 0) |
                                        (vc.attrs.italic ? TA_ITALIC : 0) | (vc.attrs.blink ? TA_BLINK : 0) |
                                        (vc.attrs.reverse ? TA_REVERSE : 0) | (vc.attrs.strike ? TA_STRIKE : 0));
    t.width = vc.width == 2 ? 2 : 1;
    return t;
}

void Screen_Cursor(const screen& s, int& row, int& col) {
    Sync_Held(s);
    if (s.cursor_override) {
        row = s.over_row;
        col = s.over_col;
        return;
    }
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(s.vt.get()), &pos);
    row = std::clamp(pos.row, 0, s.rows - 1);
    col = std::clamp(pos.col, 0, s.cols - 1);
}

void Screen_Set_Cursor(screen& s, int row, int col) {
    Screen_Sync(s);
    bool put_back = s.cur_read.put_back && s.cur_read.followed && s.cur_read.row == row && s.cur_read.col == col;
    s.cur_read.put_back = false;
    if (put_back) {
        s.cursor_override = false;
        s.cursor_dirty = true;
        return;
    }
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(s.vt.get()), &pos);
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
        s.dirty[i / static_cast<std::size_t>(s.cols)] = 1;
        s.any_dirty = true;
    }
    s.overlay_count = 0;
    s.save = screen_save{};
    s.cur_read = cursor_read{};
    if (s.cursor_override) s.cursor_dirty = true;
    s.cursor_override = false;
}

void Screen_Mark_All(screen& s) {
    std::fill(s.dirty.begin(), s.dirty.end(), 1);
    s.any_dirty = true;
    s.cursor_dirty = true;
}

void Screen_Clear_Dirty(screen& s) {
    Screen_Sync(s);
    std::fill(s.dirty.begin(), s.dirty.end(), 0);
    s.any_dirty = false;
    s.cursor_dirty = false;
}

}  // namespace platform::sesmgr
