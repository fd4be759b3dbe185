// One session's screen: libvterm's parser and state fed by the session's
// pty, the store of its cells, the overlay of PC cells that the video calls
// write over it, the cursor override of VioSetCurPos, and the save that a
// video program takes of the screen before it draws a window and restores
// after.
//
// Routines: Screen_Open, Screen_Feed, Screen_Resize, Screen_Read,
// Screen_Put, Screen_Cell (what the renderer shows), Screen_Cursor,
// Screen_Set_Cursor, Screen_Save_Read, Screen_Restore_Cells,
// Screen_Cursor_Read, Screen_Drop_Overlay, Screen_Mark_All,
// Screen_Clear_Dirty, Project_Cell and the colour and glyph helpers.
#pragma once

#include <vterm.h>

#include "platform/server/vt/csi_guard.h"
#include "platform/server/vt/history.h"
#include "platform/server/vt/store.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::server {

// A PC text cell: a code-page-437 byte and an attribute (background high
// nibble, foreground low nibble, PC colour order 1 blue, 2 green, 4 red).
struct pc_cell {
    std::uint8_t ch = ' ';
    std::uint8_t attr = 0x07;
    bool operator==(const pc_cell&) const = default;
};

// Colour of a shown cell: 0 the terminal's default, COLOUR_INDEXED | index,
// COLOUR_RGB | 0xRRGGBB.
inline constexpr std::uint32_t COLOUR_INDEXED = 0x01000000;
inline constexpr std::uint32_t COLOUR_RGB = 0x02000000;

// term_cell.attrs bits
inline constexpr std::uint8_t TA_BOLD = 0x01;
inline constexpr std::uint8_t TA_UNDERLINE = 0x02;
inline constexpr std::uint8_t TA_ITALIC = 0x04;
inline constexpr std::uint8_t TA_BLINK = 0x08;
inline constexpr std::uint8_t TA_REVERSE = 0x10;
inline constexpr std::uint8_t TA_STRIKE = 0x20;

// A cell as the terminal shows it. width 0: the right half of a wide
// character (drawn with the cell before it). Unused chars are 0.
struct term_cell {
    std::uint32_t chars[VTERM_MAX_CHARS_PER_CELL] = {' '};
    std::uint32_t fg = 0;
    std::uint32_t bg = 0;
    std::uint8_t attrs = 0;
    std::uint8_t width = 1;
    bool operator==(const term_cell&) const = default;
};

struct vterm_deleter {
    void operator()(VTerm* vt) const { vterm_free(vt); }
};

struct overlay_cell {
    pc_cell pc;
    bool set = false;
};

// The cursor as VioGetCurPos last answered it.
struct cursor_read {
    bool valid = false;
    int row = 0;
    int col = 0;
    bool followed = false;   // it followed the output (no override)
    bool put_back = false;   // a restore has ended since: setting it again puts it back as it was
};

// A save of the screen: the cells a program read from the first cell on
// (VioReadCellStr), to be written back by it (VioWrtCellStr) when its window
// closes. While a save is out, the overlay stays above the session's output,
// which goes on beneath it, and output does not move an overridden cursor:
// the window stays whole. Writing back exactly what the save read puts the
// overlay (and, at the end, the cursor) back as it was when the save was
// taken, so the screen then shows what the programs printed meanwhile.
struct screen_save {
    static constexpr std::size_t NOT_RESTORING = static_cast<std::size_t>(-1);
    bool open = false;
    std::vector<pc_cell> cells;         // read from the first cell on
    std::vector<overlay_cell> before;   // the overlay when the save opened; empty when it had none
    bool override_before = false;       // the cursor override then
    cursor_read read_before;            // the cursor the program asked for before it
    int row_before = 0;
    int col_before = 0;
    std::size_t restored = NOT_RESTORING;   // cells written back so far
    bool exact = true;                  // every cell written back so far was what the save read
    bool resized = false;               // the screen changed size since: places no longer match
};

// What Screen_Feed knows of the byte stream it has given libvterm: where
// its parser stands, and the modes that decide what a line of plain text
// does. It only ever errs towards "not sure".
struct feed_tracker {
    std::uint8_t state = 0;          // 0 ground, else inside or maybe inside a sequence
    std::uint8_t csi_leader = 0;     // of the control sequence being read
    std::uint8_t csi_inter = 0;      // its first intermediate byte, 0 none
    bool csi_params = false;
    std::uint8_t csi_count = 0;      // parameters, the first CSI_TRACKED kept
    static constexpr int CSI_TRACKED = 16;
    std::uint32_t csi_args[CSI_TRACKED] = {};
    std::uint32_t csi_num = 0;       // the parameter being read
    std::uint8_t esc_inter = 0;      // the intermediate of an escape sequence
    bool esc_more = false;           // and there were more
    bool rep_safe = false;           // the last character printed is surely one libvterm can repeat
    bool region_set = false;         // a top and bottom margin may be in force
    bool lr_margins = false;         // left and right margins may be in force
    bool lr_set = false;             // left and right margins may be set (in force or not)
    // Text is written as it comes (ASCII one cell each, wrapping at the
    // right edge) only while all of these say so.
    std::uint8_t ascii_sets = 0x0F;  // bit per G0..G3: shows ASCII as ASCII
    std::uint8_t gl = 0;             // the set shifted in
    bool single_shift = false;       // the next character comes from G2 or G3
    bool insert = false;             // insert mode may be on
    bool autowrap = true;            // autowrap is surely on
    bool protect = false;            // characters may be printed protected
    bool line_start = true;          // the last feed ended with a line feed in ground state
};

struct screen {
    std::unique_ptr<VTerm, vterm_deleter> vt;
    store st;                            // the cells; st.damage is what changed since the last frame
    history hist;                        // what left the top of the main screen
    int rows = 0;
    int cols = 0;
    std::vector<overlay_cell> overlay;   // rows * cols, or empty while no cell is set
    std::size_t overlay_count = 0;
    bool cursor_override = false;
    int over_row = 0;
    int over_col = 0;
    screen_save save;
    cursor_read cur_read;
    int mouse_mode = VTERM_PROP_MOUSE_NONE;   // the mouse reports the program asked for
    bool alt_screen = false;                  // the program is on its alternate screen
    bool any_dirty = false;              // some row has damage
    bool cursor_dirty = false;
    // Where libvterm's answers to the program go (its pty): set by the owner.
    void (*answer)(const char* bytes, std::size_t len, void* user) = nullptr;
    void* answer_user = nullptr;
    // Every byte given to libvterm, in order (for the tests that compare
    // the store with libvterm's own screen).
    void (*tee)(const char* bytes, std::size_t len, void* user) = nullptr;
    void (*tee_resize)(int rows, int cols, void* user) = nullptr;   // libvterm was resized
    void* tee_user = nullptr;
    // Lines of plain ASCII text and colours are written into the store
    // here, libvterm given only their colours and line ends (the cells come
    // out the same); false gives libvterm every byte.
    bool direct_text = true;
    csi_guard guard;                     // in front of libvterm's parser
    std::string synth;                   // what libvterm is given for a line written here
    feed_tracker track;
    std::size_t lines_direct = 0;        // lines written here, for benchmarks and tests
};

// The screen must not move in memory after this (libvterm keeps its address).
// Its history is bounded as KORU_HISTORY says.
// Sizes are clamped to SCREEN_MIN_ROWS..SCREEN_MAX_ROWS and
// SCREEN_MIN_COLS..SCREEN_MAX_COLS: at least two columns, since libvterm's
// state puts a wide character at column -1 of a screen of one.
inline constexpr int SCREEN_MIN_ROWS = 1;
inline constexpr int SCREEN_MIN_COLS = 2;
inline constexpr int SCREEN_MAX_ROWS = 1000;
inline constexpr int SCREEN_MAX_COLS = 1000;
void Screen_Open(screen& s, int rows, int cols);
void Screen_Feed(screen& s, const char* bytes, std::size_t len);
void Screen_Resize(screen& s, int rows, int cols);
// The PC cell at a position: the overlay there, else the projection.
pc_cell Screen_Read(const screen& s, int row, int col);
// A video write of one cell.
void Screen_Put(screen& s, int row, int col, pc_cell c);
// A read of n cells from linear position `at`: from the first cell it opens
// a save; right after the cells a save has read it extends it.
void Screen_Save_Read(screen& s, std::size_t at, const pc_cell* cells, std::size_t n);
// A write of n cells from linear position `at` (clipped to the screen by the
// caller). While a save is out, a write from the first cell on starts its
// restore; each cell equal to what the save read there takes the overlay
// back to what it was at the save, other cells are put as Screen_Put does.
// Once the restore has reached the end of what the save read (or of the
// screen) with every cell as read, or after the screen changed size, the
// save is over and the whole overlay and the cursor override are as they
// were at the save, whatever size the screen has taken meanwhile; a restore
// of other cells only ends the save.
void Screen_Restore_Cells(screen& s, std::size_t at, const pc_cell* cells, std::size_t n);
// VioGetCurPos: the cursor the program sees, remembered for the put-back.
void Screen_Cursor_Read(screen& s, int& row, int& col);
// The program that drew is gone: its overlay, cursor override and save too.
void Screen_Drop_Overlay(screen& s);
// The overlay at linear position i (row * cols + col).
inline overlay_cell Screen_Overlay(const screen& s, std::size_t i) {
    return s.overlay.empty() ? overlay_cell{} : s.overlay[i];
}
// What the terminal should show at a position.
term_cell Screen_Cell(const screen& s, int row, int col);
// How a stored cell shows, overlay and neighbours aside (width 1; the right
// half of a wide character has CELL_WIDE_RIGHT as its character).
term_cell Term_Cell(const store& st, const store_cell& c);
// The cursor the program sees: the override, else libvterm's.
void Screen_Cursor(const screen& s, int& row, int& col);
// VioSetCurPos. The position VioGetCurPos answered before a save, set again
// after its restore, puts the cursor back as it was: following the output
// if it followed it then, wherever the output has taken it since.
void Screen_Set_Cursor(screen& s, int row, int col);
void Screen_Mark_All(screen& s);
void Screen_Clear_Dirty(screen& s);

// The projection of a stored cell to a PC cell.
pc_cell Project_Cell(const store& st, const store_cell& cell);
// The nearest of the 16 PC colours.
std::uint8_t Nearest_Pc_Colour(std::uint8_t r, std::uint8_t g, std::uint8_t b);
// ANSI colour order (1 red, 4 blue) to PC order (1 blue, 4 red); its own inverse.
constexpr std::uint8_t Ansi_Pc_Swap(std::uint8_t c) {
    return static_cast<std::uint8_t>((c & 0x0A) | (c & 1) << 2 | (c & 4) >> 2);
}
// The code-page-437 byte that shows a code point; '?' when none does.
std::uint8_t Cp437_Byte(std::uint32_t cp);
term_cell Pc_To_Term(pc_cell c);

}  // namespace platform::server
