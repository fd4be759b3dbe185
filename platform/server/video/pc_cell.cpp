/*
 * Turns stored terminal cells into PC cells and PC cells back into terminal cells. Inward, the
 * character goes through the code-page-437 lookup, and each colour through a fixed default, a bit
 * swap or a nearest-palette search. Outward, the glyph table and the same swap are enough. No
 * state is kept between calls.
 */
#include "platform/server/video/pc_cell.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/base/cp437.h"

namespace platform::server {

namespace {

struct rgb {
    std::uint8_t r, g, b;
};
// The 16 PC colours in PC order.
constexpr std::array<rgb, 16> pc_palette = {{
    {0, 0, 0},
    {0, 0, 170},
    {0, 170, 0},
    {0, 170, 170},
    {170, 0, 0},
    {170, 0, 170},
    {170, 85, 0},
    {170, 170, 170},
    {85, 85, 85},
    {85, 85, 255},
    {85, 255, 85},
    {85, 255, 255},
    {255, 85, 85},
    {255, 85, 255},
    {255, 255, 85},
    {255, 255, 255},
}};

std::uint8_t Pc_Colour(const store& st, VTermColor c, bool fg) {
    if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return fg ? 7 : 0;
    if (VTERM_COLOR_IS_INDEXED(&c) && c.indexed.idx < 16) return Ansi_Pc_Swap(c.indexed.idx);
    c = Store_Colour_Rgb(st, c);
    return Nearest_Pc_Colour(c.rgb.red, c.rgb.green, c.rgb.blue);
}

}  // namespace

std::uint8_t Cp437_Byte(std::uint32_t cp) { return Cp437_Of(cp); }

std::uint8_t Nearest_Pc_Colour(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t best = 0;
    int best_d = 1 << 30;
    for (std::size_t i = 0; i < pc_palette.size(); ++i) {
        int dr = r - pc_palette[i].r, dg = g - pc_palette[i].g, db = b - pc_palette[i].b;
        int d = dr * dr + dg * dg + db * db;
        // Strictly less, so of two equally near colours the lower index wins.
        if (d < best_d) {
            best_d = d;
            best = static_cast<std::uint8_t>(i);
        }
    }
    return best;
}

// Screen_Put compares a written cell with this result to decide whether the original shows again,
// so it must equal what Screen_Read gave out.
pc_cell Project_Cell(const store& st, const store_cell& cell) {
    pc_cell p;
    std::uint32_t cp = cell.ch;
    // The right-half marker is ruled out first so that it is not used as an index into multi.
    if (cp != CELL_WIDE_RIGHT && (cp & CELL_MULTI)) cp = st.multi[cp & ~CELL_MULTI][0];
    p.ch = (cp == 0 || cp == CELL_WIDE_RIGHT) ? std::uint8_t{' '} : Cp437_Byte(cp);
    std::uint8_t fg = Pc_Colour(st, Store_Fg(st, cell), true);
    std::uint8_t bg = Pc_Colour(st, Store_Bg(st, cell), false);
    // Swapped after defaults are resolved: default colours reversed give attribute 0x70.
    if (Store_Reverse(st, cell)) std::swap(fg, bg);
    p.attr = static_cast<std::uint8_t>(bg << 4 | fg);
    return p;
}

term_cell Pc_To_Term(pc_cell c) {
    term_cell t;
    t.chars[0] = c.ch == 0 ? U' ' : cp437_glyph[c.ch];
    // Attribute 0x1E, for example, becomes indexed foreground 11 on background 4.
    t.fg = COLOUR_INDEXED | Ansi_Pc_Swap(c.attr & 0x0F);
    t.bg = COLOUR_INDEXED | Ansi_Pc_Swap(static_cast<std::uint8_t>(c.attr >> 4));
    return t;
}

}  // namespace platform::server
