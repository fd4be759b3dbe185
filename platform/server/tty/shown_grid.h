// What the user's terminal shows, cell for cell, for the renderer to draw
// only what changed: 12 bytes a cell (a term_cell takes 36), and a blank
// of the default colours is zero bytes, so the rows of a screen that show
// nothing stay on pages that take no memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/base/zero_buffer.h"
#include "platform/server/vt/vt.h"

namespace platform::server {

struct shown_cell {
    std::uint32_t fg_attrs = 0;  // the colour code, the attributes from bit 26 on
    std::uint32_t bg_width = 0;  // the colour code, width ^ 1 from bit 26, SHOWN_MULTI
    std::uint32_t ch = 0;        // the character ^ ' ', or an index into shown_grid.multi
};

struct shown_grid {
    zero_buffer<shown_cell> cells;  // rows * cols, row after row
    // Characters with combining ones. Entries no cell refers to any more
    // are dropped when the table has grown to multi_limit.
    std::vector<std::array<std::uint32_t, VTERM_MAX_CHARS_PER_CELL>> multi;
    std::size_t multi_limit = 0;
};

// Every cell a blank of the default colours.
void Shown_Reset(shown_grid& g, std::size_t cells);

// The renderer asks for every cell of a changed row: a cell is packed
// once, and the cells of one character are compared and set here, inline,
// the others in shown_grid.cpp.
inline constexpr std::uint32_t SHOWN_MULTI = 1u << 28;  // in bg_width: ch is an index into multi

namespace shown_detail {
inline constexpr int ATTRS_SHIFT = 26;
inline constexpr int WIDTH_SHIFT = 26;
inline constexpr std::uint32_t COLOUR_MASK = (1u << 26) - 1;
static_assert(((COLOUR_INDEXED | COLOUR_RGB | 0xFFFFFF) & ~COLOUR_MASK) == 0);
static_assert(((TA_BOLD | TA_UNDERLINE | TA_ITALIC | TA_BLINK | TA_REVERSE | TA_STRIKE) >> (32 - ATTRS_SHIFT)) == 0);

bool Same_Multi(const shown_grid& g, const shown_cell& s, const shown_cell& p, const term_cell& t);
void Set_Multi(shown_grid& g, shown_cell& s, const shown_cell& p, const term_cell& t);
}  // namespace shown_detail

// t as a cell shows it; with combining characters, the characters are
// t's own and stay to be looked at.
inline shown_cell Shown_Pack(const term_cell& t) {
    using namespace shown_detail;
    shown_cell p;
    const bool multi = t.chars[1] != 0;
    p.fg_attrs = (t.fg & COLOUR_MASK) | static_cast<std::uint32_t>(t.attrs) << ATTRS_SHIFT;
    p.bg_width =
        (t.bg & COLOUR_MASK) | static_cast<std::uint32_t>(t.width ^ 1) << WIDTH_SHIFT | (multi ? SHOWN_MULTI : 0);
    p.ch = multi ? 0 : t.chars[0] ^ U' ';
    return p;
}

// Whether the cell s of grid g shows t (packed as p).
inline bool Shown_Same(const shown_grid& g, const shown_cell& s, const shown_cell& p, const term_cell& t) {
    if (p.bg_width & SHOWN_MULTI) return shown_detail::Same_Multi(g, s, p, t);
    return s.fg_attrs == p.fg_attrs && s.bg_width == p.bg_width && s.ch == p.ch;
}

// The cell s of grid g now shows t (packed as p).
inline void Shown_Set(shown_grid& g, shown_cell& s, const shown_cell& p, const term_cell& t) {
    if (p.bg_width & SHOWN_MULTI) {
        shown_detail::Set_Multi(g, s, p, t);
    } else {
        s = p;
    }
}

inline int Shown_Width(const shown_cell& s) {
    return static_cast<int>((s.bg_width >> shown_detail::WIDTH_SHIFT & 3u) ^ 1u);
}

}  // namespace platform::server
