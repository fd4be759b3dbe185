// The cells of one session's screen, kept on libvterm's state layer:
// libvterm parses the output and keeps the terminal's state (cursor, modes,
// pen, margins), and tells the store through its state callbacks what
// happens to the cells. Rows live in a ring of storage rows, so a scroll of
// whole rows moves row indices, not cells; damage is one span of columns
// per row; the alternate screen has rows of its own; a row that scrolls off
// the top of the main screen passes the scrolled_off hook on its way out.
// The cells are libvterm's own screen layer's, cell for cell (its quirks
// included), so that the two can be tested against each other; only their
// colours are kept relative to the screen's default ones (Store_Fg,
// Store_Bg give them as libvterm has them), so that an erased cell of the
// default pen is zero bytes, and the rows nothing has written stay on pages
// that take no memory.
#pragma once

#include <vterm.h>

#include "platform/base/zero_buffer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace platform::server {

// store_cell.ch
// More of a program's title than a terminal's title bar shows.
inline constexpr std::size_t STORE_TITLE_MAX = 1024;
inline constexpr std::uint32_t CELL_WIDE_RIGHT = 0xFFFFFFFFu;  // the right half of a wide character
inline constexpr std::uint32_t CELL_MULTI = 0x80000000u;       // | index: more than one code point, in store.multi

// store_cell.attrs
inline constexpr std::uint16_t SA_BOLD = 1u << 0;
inline constexpr int SA_UNDERLINE_SHIFT = 1;  // 2 bits: libvterm's underline kinds
inline constexpr std::uint16_t SA_UNDERLINE_MASK = 3u << SA_UNDERLINE_SHIFT;
inline constexpr std::uint16_t SA_ITALIC = 1u << 3;
inline constexpr std::uint16_t SA_BLINK = 1u << 4;
inline constexpr std::uint16_t SA_REVERSE = 1u << 5;
inline constexpr std::uint16_t SA_STRIKE = 1u << 6;
inline constexpr int SA_FONT_SHIFT = 7;  // 4 bits
inline constexpr std::uint16_t SA_PROTECTED = 1u << 11;
inline constexpr std::uint16_t SA_DWL = 1u << 12;  // on a double-width line
inline constexpr int SA_DHL_SHIFT = 13;            // 2 bits: 1 top, 2 bottom half of a double-height line
inline constexpr std::uint16_t SA_LINE_BITS = SA_PROTECTED | SA_DWL | 3u << SA_DHL_SHIFT;

struct store_cell {
    std::uint32_t ch = 0;  // a code point, 0 for an erased cell, or one of the CELL_ values
    // Each XOR the screen's default colour (store.fg_key, store.bg_key). All
    // four bytes: a union's {} sets only its first member, and cells are
    // compared whole.
    VTermColor fg{.rgb = {0, 0, 0, 0}};
    VTermColor bg{.rgb = {0, 0, 0, 0}};
    std::uint16_t attrs = 0;
    std::uint16_t spare = 0;
};
static_assert(sizeof(store_cell) == 16);
static_assert(sizeof(VTermColor) == sizeof(std::uint32_t));
static_assert(std::is_trivially_copyable_v<store_cell>);

// What a storage row ends in: every cell from clean_from on equals clean,
// so that erasing the end of a row need not write those cells again.
struct row_tail {
    store_cell clean;
    std::uint16_t clean_from = 0;
};

// Columns [lo, hi) of a row changed since the damage was last cleared;
// lo == hi: none.
struct row_span {
    std::uint16_t lo = 0;
    std::uint16_t hi = 0;
    bool operator==(const row_span&) const = default;
};

struct store {
    VTerm* vt = nullptr;
    VTermState* state = nullptr;
    int rows = 0;
    int cols = 0;
    // [0] the main screen, [1] the alternate one (empty until first used):
    // storage rows of cols cells, and which storage row each screen row is.
    zero_buffer<store_cell> cells[2];
    std::vector<std::uint32_t> ring[2];
    std::vector<row_tail> tails[2];          // per storage row
    int active = 0;                          // 1 while the alternate screen is shown
    store_cell pen;                          // what the program prints with (ch unused)
    VTermColor fg_key{.rgb = {0, 0, 0, 0}};  // the default colours when the store was opened
    VTermColor bg_key{.rgb = {0, 0, 0, 0}};
    bool reverse = false;  // the whole screen in reverse video (DECSCNM)
    bool cursor_visible = true;
    int mouse = VTERM_PROP_MOUSE_NONE;                // the mouse reporting the program asked for
    int cursor_shape = VTERM_PROP_CURSORSHAPE_BLOCK;  // as the program asked (DECSCUSR)
    bool cursor_blink = true;
    // The program's own title (OSC 0 and 2) as it gave it, cut at
    // STORE_TITLE_MAX bytes; the icon name (OSC 1) is not kept.
    std::string title;
    // Characters with combining ones. Entries no cell refers to any more are
    // dropped when the table has grown to multi_limit.
    std::vector<std::array<std::uint32_t, VTERM_MAX_CHARS_PER_CELL>> multi;
    std::size_t multi_limit = 0;
    std::vector<row_span> damage;  // per screen row
    bool any_damage = false;

    // Hooks, each optional; user is passed to every one.
    void* user = nullptr;
    void (*cursor_moved)(void* user) = nullptr;
    // A terminal property changed (after the store has taken it).
    void (*prop_changed)(VTermProp prop, void* user) = nullptr;
    void (*bell)(void* user) = nullptr;  // the program rang the bell
    // A row (cols cells) leaves the top of the main screen; it is valid only
    // during the call. Its cells from used on are erased ones of a pen that
    // shows nothing.
    void (*scrolled_off)(const store& st, const store_cell* row, int used, void* user) = nullptr;
};

// Makes the store the cell layer of vt's state and resets the state. The
// store must not move in memory afterwards (libvterm keeps its address);
// vt's size is the store's, and vterm_set_size resizes both.
void Store_Open(store& st, VTerm* vt);
// Screen row r (0 <= r < rows) of the screen shown, cols cells.
inline const store_cell* Store_Row(const store& st, int r) {
    return st.cells[st.active].data() + static_cast<std::size_t>(st.ring[st.active][static_cast<std::size_t>(r)]) *
                                            static_cast<std::size_t>(st.cols);
}
// What screen row r (0 <= r < rows) of the screen shown ends in.
inline const row_tail& Store_Tail(const store& st, int r) {
    return st.tails[st.active][st.ring[st.active][static_cast<std::size_t>(r)]];
}
// A cell's code points, as libvterm's screen gives them: zero-terminated
// when fewer than VTERM_MAX_CHARS_PER_CELL.
void Store_Chars(const store& st, const store_cell& c, std::uint32_t (&out)[VTERM_MAX_CHARS_PER_CELL]);
// A cell as libvterm's vterm_screen_get_cell gives it.
void Store_Get_Cell(const store& st, int row, int col, VTermScreenCell& out);
// Writes n characters of printable ASCII with the pen from column col of
// screen row row on, as libvterm's putglyph for each would (the caller
// knows the line's marks are off and the characters fit).
void Store_Put_Ascii(store& st, int row, int col, const unsigned char* text, int n);
// Marks columns [c0, c1) of a row changed (a change of a layer above).
void Store_Damage(store& st, int row, int c0, int c1);
void Store_Damage_All(store& st);
void Store_Clear_Damage(store& st);
// A colour as red, green and blue, through the state's palette.
VTermColor Store_Colour_Rgb(const store& st, VTermColor c);
// A colour as kept in a cell from one as libvterm has it, and back.
inline VTermColor Store_Colour_Xor(VTermColor c, VTermColor key) {
    std::uint32_t a, b;
    std::memcpy(&a, &c, sizeof a);
    std::memcpy(&b, &key, sizeof b);
    a ^= b;
    std::memcpy(&c, &a, sizeof c);
    return c;
}
inline VTermColor Store_Fg(const store& st, const store_cell& c) { return Store_Colour_Xor(c.fg, st.fg_key); }
inline VTermColor Store_Bg(const store& st, const store_cell& c) { return Store_Colour_Xor(c.bg, st.bg_key); }
// A cell shows in reverse video: its own against the whole screen's (DECSCNM).
inline bool Store_Reverse(const store& st, const store_cell& c) { return ((c.attrs & SA_REVERSE) != 0) != st.reverse; }

}  // namespace platform::server
