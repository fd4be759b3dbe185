/*
 * Keeps the characters of cells with combining ones in a side table, each such cell holding an
 * index into it. A changed cell appends a new entry and leaves its old one behind. At multi_limit
 * a sweep over the cells keeps the entries still referred to and renumbers them.
 */
#include "platform/server/tty/shown_grid.h"

#include <algorithm>

namespace platform::server {

namespace {

using namespace shown_detail;

void Multi_Collect(shown_grid& g) {
    std::vector<std::array<std::uint32_t, VTERM_MAX_CHARS_PER_CELL>> kept;
    for (shown_cell& c : g.cells) {
        if (c.bg_width & SHOWN_MULTI) {
            kept.push_back(g.multi[c.ch]);
            c.ch = static_cast<std::uint32_t>(kept.size() - 1);
        }
    }
    g.multi.swap(kept);
    // Twice what was kept, so that sweeps stay rare: 300 entries give a limit of 600, 10 give 256.
    g.multi_limit = std::max<std::size_t>(256, 2 * g.multi.size());
}

}  // namespace

void Shown_Reset(shown_grid& g, std::size_t cells) {
    g.cells.reset(cells);
    g.multi.clear();
    g.multi_limit = 256;
}

namespace shown_detail {

bool Same_Multi(const shown_grid& g, const shown_cell& s, const shown_cell& p, const term_cell& t) {
    // Equal bg_width means s has SHOWN_MULTI too, so its ch is an index when the table is read.
    return s.fg_attrs == p.fg_attrs && s.bg_width == p.bg_width &&
           std::equal(t.chars, t.chars + VTERM_MAX_CHARS_PER_CELL, g.multi[s.ch].begin());
}

void Set_Multi(shown_grid& g, shown_cell& s, const shown_cell& p, const term_cell& t) {
    if (Same_Multi(g, s, p, t)) return;
    if (g.multi.size() >= g.multi_limit) {
        s.bg_width = 0;  // its entry is no longer needed
        Multi_Collect(g);
    }
    std::array<std::uint32_t, VTERM_MAX_CHARS_PER_CELL> e;
    std::copy(t.chars, t.chars + VTERM_MAX_CHARS_PER_CELL, e.begin());
    g.multi.push_back(e);
    s = p;
    s.ch = static_cast<std::uint32_t>(g.multi.size() - 1);
}

}  // namespace shown_detail

}  // namespace platform::server
