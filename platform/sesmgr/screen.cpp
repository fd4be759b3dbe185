#include "platform/sesmgr/screen.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/cp437.h"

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
    screen& s = Of(user);
    int r0 = std::max(rect.start_row, 0), r1 = std::min(rect.end_row, s.rows);
    int c0 = std::max(rect.start_col, 0), c1 = std::min(rect.end_col, s.cols);
    for (int r = r0; r < r1; ++r) s.dirty[static_cast<std::size_t>(r)] = 1;
    s.any_dirty = true;
    if (s.overlay_count > 0) {
        for (int r = r0; r < r1; ++r) {
            for (int c = c0; c < c1; ++c) {
                overlay_cell& o = s.overlay[static_cast<std::size_t>(r * s.cols + c)];
                if (o.set) {
                    o.set = false;
                    --s.overlay_count;
                }
            }
        }
    }
    return 1;
}

int On_Move_Cursor(VTermPos, VTermPos, int, void* user) {
    screen& s = Of(user);
    s.cursor_override = false;
    s.cursor_dirty = true;
    return 1;
}

int On_Term_Prop(VTermProp prop, VTermValue* val, void* user) {
    screen& s = Of(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) {
        s.cursor_visible = val->boolean != 0;
        s.cursor_dirty = true;
    }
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

void Screen_Open(screen& s, int rows, int cols) {
    s.vt.reset(vterm_new(rows, cols));
    vterm_set_utf8(s.vt.get(), 1);
    s.vts = vterm_obtain_screen(s.vt.get());
    vterm_screen_set_callbacks(s.vts, &screen_callbacks, &s);
    vterm_screen_enable_altscreen(s.vts, 1);
    vterm_screen_reset(s.vts, 1);
    vterm_output_set_callback(s.vt.get(), On_Output, &s);
    s.rows = rows;
    s.cols = cols;
    s.overlay.assign(static_cast<std::size_t>(rows * cols), overlay_cell{});
    s.overlay_count = 0;
    s.dirty.assign(static_cast<std::size_t>(rows), 1);
    s.any_dirty = true;
}

void Screen_Feed(screen& s, const char* bytes, std::size_t len) {
    vterm_input_write(s.vt.get(), bytes, len);
}

void Screen_Resize(screen& s, int rows, int cols) {
    if (rows == s.rows && cols == s.cols) return;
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
    s.rows = rows;
    s.cols = cols;
    s.dirty.assign(static_cast<std::size_t>(rows), 1);
    vterm_set_size(s.vt.get(), rows, cols);
    if (s.cursor_override && (s.over_row >= rows || s.over_col >= cols)) s.cursor_override = false;
    Screen_Mark_All(s);
}

pc_cell Screen_Read(const screen& s, int row, int col) {
    const overlay_cell& o = s.overlay[static_cast<std::size_t>(row * s.cols + col)];
    if (o.set) return o.pc;
    VTermScreenCell vc;
    vterm_screen_get_cell(s.vts, VTermPos{row, col}, &vc);
    return Project_Cell(s.vts, vc);
}

void Screen_Put(screen& s, int row, int col, pc_cell c) {
    overlay_cell& o = s.overlay[static_cast<std::size_t>(row * s.cols + col)];
    VTermScreenCell vc;
    vterm_screen_get_cell(s.vts, VTermPos{row, col}, &vc);
    // A cell written back as it projects lets the original (its Unicode,
    // its true colour, its boldness) show again: this is what makes a save
    // and restore of the screen exact.
    if (Project_Cell(s.vts, vc) == c) {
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
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(s.vt.get()), &pos);
    s.cursor_override = !(pos.row == row && pos.col == col);
    s.over_row = row;
    s.over_col = col;
    s.cursor_dirty = true;
}

void Screen_Mark_All(screen& s) {
    std::fill(s.dirty.begin(), s.dirty.end(), 1);
    s.any_dirty = true;
    s.cursor_dirty = true;
}

void Screen_Clear_Dirty(screen& s) {
    std::fill(s.dirty.begin(), s.dirty.end(), 0);
    s.any_dirty = false;
    s.cursor_dirty = false;
}

}  // namespace platform::sesmgr
