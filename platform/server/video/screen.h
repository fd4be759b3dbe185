// One session's screen as the video calls see it: the session's emulated
// terminal (vt/vt.h) with the overlay of PC cells that the video calls
// write over it, the cursor override of VioSetCurPos, and the save that a
// video program takes of the screen before it draws a window and restores
// after.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/server/video/pc_cell.h"
#include "platform/server/vt/vt.h"

namespace platform::server {

// overlay_cell.half
inline constexpr std::uint8_t HALF_NONE = 0;
inline constexpr std::uint8_t HALF_LEFT = 1;   // a wide character, which the cell to its right completes
inline constexpr std::uint8_t HALF_RIGHT = 2;  // the right half of the wide character to its left

// A cell a program wrote: the PC cell it reads back as, and for a character
// of a UTF-8 string (VioSetCp 1208) the character it shows.
struct overlay_cell {
    pc_cell pc;
    bool set = false;
    std::uint8_t half = HALF_NONE;
    std::uint32_t uni = 0;  // 0: pc's glyph; a code point; or CELL_MULTI | index into screen.multi
    bool operator==(const overlay_cell&) const = default;
};
static_assert(sizeof(overlay_cell) == 8);

// The cursor as VioGetCurPos last answered it.
struct cursor_read {
    bool valid = false;
    int row = 0;
    int col = 0;
    bool followed = false;  // it followed the output (no override)
    bool put_back = false;  // a restore has ended since: setting it again puts it back as it was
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
    std::vector<pc_cell> cells;        // read from the first cell on
    std::vector<overlay_cell> before;  // the overlay when the save opened; empty when it had none
    bool override_before = false;      // the cursor override then
    cursor_read read_before;           // the cursor the program asked for before it
    int row_before = 0;
    int col_before = 0;
    std::size_t restored = NOT_RESTORING;  // cells written back so far
    bool exact = true;                     // every cell written back so far was what the save read
    bool resized = false;                  // the screen changed size since: places no longer match
};

struct screen : vt_screen {
    std::vector<overlay_cell> overlay;  // rows * cols, or empty while no cell is set
    std::size_t overlay_count = 0;
    // The overlay's characters with combining marks, each kept once; emptied
    // with the overlay.
    std::vector<std::array<std::uint32_t, VTERM_MAX_CHARS_PER_CELL>> multi;
    bool cursor_override = false;
    int over_row = 0;
    int over_col = 0;
    screen_save save;
    cursor_read cur_read;
};

// Opens the emulation (Vt_Open) with nothing drawn over it.
void Screen_Open(screen& s, int rows, int cols);
// The emulation's new size (Vt_Resize); the overlay and a save keep their
// cells where they still fit.
void Screen_Resize(screen& s, int rows, int cols);
// The PC cell at a position: the overlay there, else the projection.
pc_cell Screen_Read(const screen& s, int row, int col);
// A video write of one cell.
void Screen_Put(screen& s, int row, int col, pc_cell c);
// A video write of one character of a UTF-8 string: its code points (a
// base and its combining marks, at most VTERM_MAX_CHARS_PER_CELL kept), its
// width (1 or 2 cells; a wide one is given room for both) and attribute.
void Screen_Put_Char(screen& s, int row, int col, const std::uint32_t* cps, int n, int width, std::uint8_t attr);
// A UTF-8 string (VioWrtCharStr, VioWrtCharStrAtt in code page 1208) from
// (row, col), clipped at the row's end: each character (Text_Char) at its
// width, in attr, or with keep in the attribute each cell has.
void Screen_Put_Text(screen& s, int row, int col, std::string_view text, std::uint8_t attr, bool keep);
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
// The cursor the program sees: the override, else libvterm's.
void Screen_Cursor(const screen& s, int& row, int& col);
// VioSetCurPos. The position VioGetCurPos answered before a save, set again
// after its restore, puts the cursor back as it was: following the output
// if it followed it then, wherever the output has taken it since.
void Screen_Set_Cursor(screen& s, int row, int col);

}  // namespace platform::server
