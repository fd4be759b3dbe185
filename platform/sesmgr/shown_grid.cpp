#include "platform/sesmgr/shown_grid.h"

#include <algorithm>

namespace platform::sesmgr {

namespace {

constexpr int ATTRS_SHIFT = 26;
constexpr int WIDTH_SHIFT = 26;
constexpr std::uint32_t COLOUR_MASK = (1u << 26) - 1;
constexpr std::uint32_t SHOWN_MULTI = 1u << 28;
static_assert(((COLOUR_INDEXED | COLOUR_RGB | 0xFFFFFF) & ~COLOUR_MASK) == 0);
static_assert(((TA_BOLD | TA_UNDERLINE | TA_ITALIC | TA_BLINK | TA_REVERSE | TA_STRIKE) >> (32 - ATTRS_SHIFT)) == 0);

bool Is_Multi(const term_cell& t) { return t.chars[1] != 0; }

// The two words but the character.
shown_cell Head(const term_cell& t) {
    shown_cell s;
    s.fg_attrs = (t.fg & COLOUR_MASK) | static_cast<std::uint32_t>(t.attrs) << ATTRS_SHIFT;
    s.bg_width = (t.bg & COLOUR_MASK) | static_cast<std::uint32_t>(t.width ^ 1) << WIDTH_SHIFT |
                 (Is_Multi(t) ? SHOWN_MULTI : 0);
    return s;
}

bool Same_Chars(const std::array<std::uint32_t, VTERM_MAX_CHARS_PER_CELL>& e, const term_cell& t) {
    return std::equal(e.begin(), e.end(), t.chars);
}

void Multi_Collect(shown_grid& g) {
    std::vector<std::array<std::uint32_t, VTERM_MAX_CHARS_PER_CELL>> kept;
    for (shown_cell& c : g.cells) {
        if (c.bg_width & SHOWN_MULTI) {
            kept.push_back(g.multi[c.ch]);
            c.ch = static_cast<std::uint32_t>(kept.size() - 1);
        }
    }
    g.multi.swap(kept);
    // With 200 entries kept the limit becomes 400, so the next pass waits for 200 additions.
    g.multi_limit = std::max<std::size_t>(256, 2 * g.multi.size());
}

}  // namespace

void Shown_Reset(shown_grid& g, std::size_t cells) {
    g.cells.reset(cells);
    g.multi.clear();
    g.multi_limit = 256;
}

bool Shown_Same(const shown_grid& g, std::size_t i, const term_cell& t) {
    const shown_cell& s = g.cells[i];
    const shown_cell h = Head(t);
    if (s.fg_attrs != h.fg_attrs || s.bg_width != h.bg_width) return false;
    return Is_Multi(t) ? Same_Chars(g.multi[s.ch], t) : s.ch == (t.chars[0] ^ U' ');
}

void Shown_Set(shown_grid& g, std::size_t i, const term_cell& t) {
    if (Is_Multi(t) && Shown_Same(g, i, t)) return;
    shown_cell h = Head(t);
    if (Is_Multi(t)) {
        if (g.multi.size() >= g.multi_limit) {
            g.cells[i].bg_width = 0;   // its entry is no longer needed
            Multi_Collect(g);
        }
        std::array<std::uint32_t, VTERM_MAX_CHARS_PER_CELL> e;
        std::copy(t.chars, t.chars + VTERM_MAX_CHARS_PER_CELL, e.begin());
        g.multi.push_back(e);
        h.ch = static_cast<std::uint32_t>(g.multi.size() - 1);
    } else {
        h.ch = t.chars[0] ^ U' ';
    }
    g.cells[i] = h;
}

int Shown_Width(const shown_grid& g, std::size_t i) {
    return static_cast<int>((g.cells[i].bg_width >> WIDTH_SHIFT & 3u) ^ 1u);
}

}  // namespace platform::sesmgr
