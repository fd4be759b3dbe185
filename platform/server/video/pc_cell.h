// The PC cells of the video calls and how a session's cells look as them:
// a code-page-437 byte and an attribute (background high nibble, foreground
// low nibble, PC colour order 1 blue, 2 green, 4 red). A cell is shown with
// its code-page-437 glyph; a stored cell is projected to the nearest
// code-page-437 character ('?' when there is none) and the nearest of the
// 16 PC colours.
#pragma once

#include <cstdint>

#include "platform/server/vt/vt.h"

namespace platform::server {

struct pc_cell {
    std::uint8_t ch = ' ';
    std::uint8_t attr = 0x07;
    bool operator==(const pc_cell&) const = default;
};

// The projection of a stored cell to a PC cell.
pc_cell Project_Cell(const store& st, const store_cell& cell);
// How a PC cell shows on the terminal.
term_cell Pc_To_Term(pc_cell c);
// The nearest of the 16 PC colours.
std::uint8_t Nearest_Pc_Colour(std::uint8_t r, std::uint8_t g, std::uint8_t b);
// ANSI colour order (1 red, 4 blue) to PC order (1 blue, 4 red); its own inverse.
constexpr std::uint8_t Ansi_Pc_Swap(std::uint8_t c) {
    return static_cast<std::uint8_t>((c & 0x0A) | (c & 1) << 2 | (c & 4) >> 2);
}
// The code-page-437 byte that shows a code point; '?' when none does.
std::uint8_t Cp437_Byte(std::uint32_t cp);

}  // namespace platform::server
