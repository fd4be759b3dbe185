// What the user's terminal shows, cell for cell, for the renderer to draw
// only what changed: 12 bytes a cell (a term_cell takes 36), and a blank
// of the default colours is zero bytes, so the rows of a screen that show
// nothing stay on pages that take no memory.
//
// State: shown_grid. Routines: Shown_Reset, Shown_Same, Shown_Set,
// Shown_Width.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/sesmgr/screen.h"
#include "platform/sesmgr/zero_buffer.h"

namespace platform::sesmgr {

struct shown_cell {
    std::uint32_t fg_attrs = 0;   // the colour code, the attributes from bit 26 on
    std::uint32_t bg_width = 0;   // the colour code, width ^ 1 from bit 26, SHOWN_MULTI
    std::uint32_t ch = 0;         // the character ^ ' ', or an index into shown_grid.multi
};

struct shown_grid {
    zero_buffer<shown_cell> cells;   // rows * cols, row after row
    // Characters with combining ones. Entries no cell refers to any more
    // are dropped when the table has grown to multi_limit.
    std::vector<std::array<std::uint32_t, VTERM_MAX_CHARS_PER_CELL>> multi;
    std::size_t multi_limit = 0;
};

// Every cell a blank of the default colours.
void Shown_Reset(shown_grid& g, std::size_t cells);
// Whether cell i shows t.
bool Shown_Same(const shown_grid& g, std::size_t i, const term_cell& t);
void Shown_Set(shown_grid& g, std::size_t i, const term_cell& t);
int Shown_Width(const shown_grid& g, std::size_t i);

}  // namespace platform::sesmgr
