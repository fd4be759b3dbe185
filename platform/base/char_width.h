// How many screen cells a character takes, and where a text's characters
// as the screen shows them begin and end: a base character with the
// combining marks that follow it is one character of one or two cells.
// The pop-up lays its rows out by these widths and the server places the
// cells by the same ones, so that the two never disagree about a column;
// the C library's wcwidth would depend on the locale each process runs in.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "utf8.h"

namespace platform {

namespace width_detail {

struct range {
    char32_t lo, hi;
};

// Marks that join the character before them, and the format characters
// that take no cell.
inline constexpr std::array<range, 46> zero_width = {{
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A},   {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DC},   {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0900, 0x0902},
    {0x093A, 0x093A},   {0x093C, 0x093C},   {0x0941, 0x0948},   {0x094D, 0x094D},   {0x0951, 0x0957},
    {0x0962, 0x0963},   {0x0DCA, 0x0DCA},   {0x0DD2, 0x0DD4},   {0x0DD6, 0x0DD6},   {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},   {0x1160, 0x11FF},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x20D0, 0x20FF},   {0x302A, 0x302D},
    {0x3099, 0x309A},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0x1D167, 0x1D169},
    {0x1D17B, 0x1D182}, {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xE0100, 0xE01EF},
}};

// East Asian wide and full-width characters and the emoji pictographs.
// Symbols that terminals disagree about (the watch, the umbrella ...) are
// left narrow: they lie outside what the renderer takes for possibly wide,
// and a row laid out here must be laid out the same on the terminal.
inline constexpr std::array<range, 15> wide = {{
    {0x1100, 0x115F},
    {0x2E80, 0x303E},
    {0x3041, 0x33FF},
    {0x3400, 0x4DBF},
    {0x4E00, 0xA4CF},
    {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF},
    {0x20000, 0x3FFFD},
}};

constexpr bool In(const range* first, const range* last, char32_t cp) {
    const range* it = std::lower_bound(first, last, cp, [](const range& r, char32_t v) { return r.hi < v; });
    return it != last && it->lo <= cp;
}

template <std::size_t N>
constexpr bool Sorted(const std::array<range, N>& t) {
    for (std::size_t i = 1; i < N; ++i)
        if (t[i - 1].hi >= t[i].lo) return false;
    return true;
}

static_assert(Sorted(zero_width));
static_assert(Sorted(wide));

}  // namespace width_detail

// Cells a code point takes: 0 for a combining mark or a format character,
// 2 for a wide one, 1 otherwise (control characters too: the pop-up shows
// them with their PC glyphs).
constexpr int Char_Width(char32_t cp) {
    using namespace width_detail;
    if (cp < 0x300) return 1;
    if (In(zero_width.data(), zero_width.data() + zero_width.size(), cp)) return 0;
    if (In(wide.data(), wide.data() + wide.size(), cp)) return 2;
    return 1;
}

// One character as the screen shows it, read off the front of a text: its
// bytes (a base and the marks that join it) and its cells. A mark with no
// base before it is a character of one cell of its own (shown on a blank);
// a byte that starts no valid sequence, or a sequence cut short by the
// end of the text, is a character of one byte and one cell.
struct text_char {
    int bytes;
    int cells;
};

inline text_char Text_Char(std::string_view text) {
    if (text.empty()) return {0, 0};
    utf8_char c = Utf8_Decode(text);
    if (c.len == 0 || (c.cp == utf8_replacement && c.len == 1)) return {1, 1};
    int bytes = c.len;
    const int cells = std::max(1, Char_Width(c.cp));
    while (static_cast<std::size_t>(bytes) < text.size()) {
        c = Utf8_Decode(text.substr(static_cast<std::size_t>(bytes)));
        if (c.len == 0 || Char_Width(c.cp) != 0 || (c.cp == utf8_replacement && c.len == 1)) break;
        bytes += c.len;
    }
    return {bytes, cells};
}

// The cells a whole text takes.
inline int Text_Cells(std::string_view text) {
    int cells = 0;
    while (!text.empty()) {
        const text_char c = Text_Char(text);
        cells += c.cells;
        text.remove_prefix(static_cast<std::size_t>(c.bytes));
    }
    return cells;
}

}  // namespace platform
