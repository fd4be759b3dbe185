#include "platform/server/video/screen.h"

#include <algorithm>
#include <utility>

#include "platform/base/char_width.h"
#include "platform/base/cp437.h"

namespace platform::server {

namespace {

screen& Of(vt_screen& s) { return static_cast<screen&>(s); }

// A window's cursor stays in the window while the output goes on.
void On_Cursor_Moved(vt_screen& v) {
    screen& s = Of(v);
    if (!s.save.open) s.cursor_override = false;
}

std::size_t At(const screen& s, int row, int col) {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(s.cols) + static_cast<std::size_t>(col);
}

// Cells laid out as the screen is, at a new size: each that still fits at
// its place, the rest gone.
std::vector<overlay_cell> Resized(const std::vector<overlay_cell>& cells, const screen& s, int rows, int cols) {
    std::vector<overlay_cell> kept(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    for (int r = 0; r < std::min(rows, s.rows); ++r) {
        for (int c = 0; c < std::min(cols, s.cols); ++c)
            kept[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c)] =
                cells[At(s, r, c)];
    }
    return kept;
}

// A save taken before a resize keeps the overlay it restores at the same
// places; what no longer fits is gone.
void Save_Resize(screen& s, int rows, int cols) {
    screen_save& v = s.save;
    v.resized = true;
    if (v.override_before && (v.row_before >= rows || v.col_before >= cols)) v.override_before = false;
    if (!v.before.empty()) v.before = Resized(v.before, s, rows, cols);
}

std::size_t Cell_Count(const screen& s) { return static_cast<std::size_t>(s.rows) * static_cast<std::size_t>(s.cols); }

// The overlay is made at the first cell a program writes over the output,
// and goes when no cell is left in it (and no save may bring one back).
void Make_Overlay(screen& s) {
    if (s.overlay.empty()) s.overlay.assign(Cell_Count(s), overlay_cell{});
}

void Drop_Empty_Overlay(screen& s) {
    if (s.overlay_count == 0 && !s.save.open) {
        std::vector<overlay_cell>().swap(s.overlay);
        s.multi.clear();
    }
}

// The cell at i changed on the terminal. A half of a wide character that
// comes or goes changes how the cell beside it shows too.
void Damage(screen& s, std::size_t i, bool halves) {
    const auto cols = static_cast<std::size_t>(s.cols);
    const int row = static_cast<int>(i / cols), col = static_cast<int>(i % cols);
    const int lo = halves ? std::max(col - 1, 0) : col;
    const int hi = halves ? std::min(col + 2, s.cols) : col + 1;
    Store_Damage(s.st, row, lo, hi);
    s.any_dirty = true;
}

// The overlay cell at i becomes c (set or not), counted.
void Set_Cell(screen& s, std::size_t i, const overlay_cell& c) {
    overlay_cell& o = s.overlay[i];
    if (o.set == c.set && (!o.set || o == c)) return;
    if (o.set != c.set) {
        if (c.set) {
            ++s.overlay_count;
        } else {
            --s.overlay_count;
        }
    }
    const bool halves = (o.set && o.half != HALF_NONE) || (c.set && c.half != HALF_NONE);
    o = c;
    Damage(s, i, halves);
}

// The entry of screen.multi that holds these code points; a character the
// table has no room for keeps its base alone.
constexpr std::size_t MULTI_LIMIT = 4096;
std::uint32_t Multi_Of(screen& s, const std::uint32_t* cps, int n) {
    std::array<std::uint32_t, VTERM_MAX_CHARS_PER_CELL> chars{};
    std::copy(cps, cps + std::min(n, VTERM_MAX_CHARS_PER_CELL), chars.begin());
    for (std::size_t k = 0; k < s.multi.size(); ++k)
        if (s.multi[k] == chars) return CELL_MULTI | static_cast<std::uint32_t>(k);
    if (s.multi.size() >= MULTI_LIMIT) return cps[0];
    s.multi.push_back(chars);
    return CELL_MULTI | static_cast<std::uint32_t>(s.multi.size() - 1);
}

// How an overlay cell of a UTF-8 string shows.
term_cell Uni_Term(const screen& s, const overlay_cell& o, std::uint8_t width) {
    term_cell t = Pc_To_Term(o.pc);
    if (o.uni & CELL_MULTI) {
        const auto& chars = s.multi[o.uni & ~CELL_MULTI];
        std::copy(chars.begin(), chars.end(), t.chars);
    } else {
        t.chars[0] = o.uni;
    }
    t.width = width;
    return t;
}

// The overlay cell at i back to what it was when the save was taken.
void Revert_Cell(screen& s, std::size_t i) {
    overlay_cell was = s.save.before.empty() ? overlay_cell{} : s.save.before[i];
    if (s.overlay.empty()) {
        if (!was.set) return;
        Make_Overlay(s);
    }
    Set_Cell(s, i, was);
}

void Close_Save(screen& s) {
    if (!s.overlay.empty() || !s.save.before.empty()) {
        for (std::size_t i = 0; i < Cell_Count(s); ++i) Revert_Cell(s, i);
    }
    s.cursor_override = s.save.override_before;
    s.over_row = s.save.row_before;
    s.over_col = s.save.col_before;
    s.cursor_dirty = true;
    s.cur_read = s.save.read_before;
    s.cur_read.put_back = s.cur_read.valid;
    s.save = screen_save{};
    Drop_Empty_Overlay(s);
}

}  // namespace

void Screen_Open(screen& s, int rows, int cols) {
    Vt_Open(s, rows, cols);
    s.cursor_moved = On_Cursor_Moved;
    std::vector<overlay_cell>().swap(s.overlay);
    s.multi.clear();
    s.overlay_count = 0;
    s.cursor_override = false;
    s.save = screen_save{};
    s.cur_read = cursor_read{};
}

void Screen_Resize(screen& s, int rows, int cols) {
    rows = std::clamp(rows, SCREEN_MIN_ROWS, SCREEN_MAX_ROWS);
    cols = std::clamp(cols, SCREEN_MIN_COLS, SCREEN_MAX_COLS);
    if (rows == s.rows && cols == s.cols) return;
    if (!s.overlay.empty()) {
        s.overlay = Resized(s.overlay, s, rows, cols);
        s.overlay_count = static_cast<std::size_t>(
            std::count_if(s.overlay.begin(), s.overlay.end(), [](const overlay_cell& o) { return o.set; }));
    }
    Save_Resize(s, rows, cols);
    Vt_Resize(s, rows, cols);
    if (s.cursor_override && (s.over_row >= rows || s.over_col >= cols)) s.cursor_override = false;
}

pc_cell Screen_Read(const screen& s, int row, int col) {
    const overlay_cell o = Screen_Overlay(s, At(s, row, col));
    if (o.set) return o.pc;
    return Project_Cell(s.st, Store_Row(s.st, row)[col]);
}

void Screen_Put(screen& s, int row, int col, pc_cell c) {
    // The video calls clip before they get here; a cell off the screen is
    // still never written, whoever calls.
    if (row < 0 || col < 0 || row >= s.rows || col >= s.cols) return;
    const std::size_t i = At(s, row, col);
    // Outside a save, a cell written back as it projects lets the original
    // (its Unicode, its true colour, its boldness) show again. A window's
    // cell is kept whatever it equals: the output beneath may change. (The
    // overlay is the programs' drawing: output goes on beneath it.)
    if (!s.save.open && Project_Cell(s.st, Store_Row(s.st, row)[col]) == c) {
        if (!Screen_Overlay(s, i).set) return;
        Set_Cell(s, i, overlay_cell{});
        Drop_Empty_Overlay(s);
    } else {
        Make_Overlay(s);
        Set_Cell(s, i, overlay_cell{c, true});
    }
}

void Screen_Put_Char(screen& s, int row, int col, const std::uint32_t* cps, int n, int width, std::uint8_t attr) {
    if (row < 0 || col < 0 || row >= s.rows || col >= s.cols || n <= 0) return;
    const std::uint32_t base = cps[0];
    // A control character shows its PC glyph, as its byte does in a PC
    // string; a character the PC glyphs show as it is, is that PC cell.
    if (n == 1 && (base < 0x20 || base == 0x7F))
        return Screen_Put(s, row, col, pc_cell{static_cast<std::uint8_t>(base), attr});
    const std::uint8_t byte = Cp437_Byte(base);
    if (n == 1 && width == 1 && cp437_glyph[byte] == base) return Screen_Put(s, row, col, pc_cell{byte, attr});
    // A wide character with no room for its right half is a blank.
    if (width == 2 && col + 1 >= s.cols) return Screen_Put(s, row, col, pc_cell{' ', attr});
    Make_Overlay(s);
    const std::uint32_t uni = n == 1 ? base : Multi_Of(s, cps, n);
    const std::size_t i = At(s, row, col);
    if (width == 2) {
        Set_Cell(s, i, overlay_cell{pc_cell{byte, attr}, true, HALF_LEFT, uni});
        Set_Cell(s, i + 1, overlay_cell{pc_cell{' ', attr}, true, HALF_RIGHT, 0});
    } else {
        Set_Cell(s, i, overlay_cell{pc_cell{byte, attr}, true, HALF_NONE, uni});
    }
}
void Screen_Put_Text(screen& s, int row, int col, std::string_view text, std::uint8_t attr, bool keep) {
    while (!text.empty() && col < s.cols) {
        const text_char c = Text_Char(text);
        std::uint32_t cps[VTERM_MAX_CHARS_PER_CELL];
        int n = 0;
        for (std::string_view rest = text.substr(0, static_cast<std::size_t>(c.bytes)); !rest.empty();) {
            utf8_char u = Utf8_Decode(rest);
            if (u.len == 0) u = {utf8_replacement, 1};
            // A mark with nothing before it to join shows on a blank.
            if (n == 0 && Char_Width(u.cp) == 0) cps[n++] = ' ';
            if (n < VTERM_MAX_CHARS_PER_CELL) cps[n++] = u.cp;
            rest.remove_prefix(u.len);
        }
        Screen_Put_Char(s, row, col, cps, n, c.cells, keep ? Screen_Read(s, row, col).attr : attr);
        col += c.cells;
        text.remove_prefix(static_cast<std::size_t>(c.bytes));
    }
}

term_cell Screen_Cell(const screen& s, int row, int col) {
    const std::size_t i = At(s, row, col);
    const overlay_cell* const over = s.overlay.empty() ? nullptr : s.overlay.data();
    if (over && over[i].set) {
        const overlay_cell& o = over[i];
        // A half whose other half has been written over shows a blank.
        if (o.half == HALF_LEFT) {
            if (col + 1 < s.cols && over[i + 1].set && over[i + 1].half == HALF_RIGHT) return Uni_Term(s, o, 2);
            return Pc_To_Term(pc_cell{' ', o.pc.attr});
        }
        if (o.half == HALF_RIGHT) {
            if (col > 0 && over[i - 1].set && over[i - 1].half == HALF_LEFT) {
                term_cell t;
                t.chars[0] = 0;
                t.width = 0;
                return t;
            }
            return Pc_To_Term(o.pc);
        }
        if (o.uni != 0) return Uni_Term(s, o, 1);
        return Pc_To_Term(o.pc);
    }
    const store& st = s.st;
    const store_cell* cells = Store_Row(st, row);
    const store_cell& c = cells[col];
    if (c.ch == CELL_WIDE_RIGHT) {
        // The wide character to the left is shown only if it is not overlaid.
        if (col > 0 && !(over && over[i - 1].set)) {
            term_cell t;
            t.chars[0] = 0;
            t.width = 0;
            return t;
        }
        return Term_Blank(st, c);
    }
    const bool wide = col + 1 < s.cols && cells[col + 1].ch == CELL_WIDE_RIGHT;
    if (wide && over && over[i + 1].set) return Term_Blank(st, c);
    term_cell t = Term_Cell(st, c);
    t.width = wide ? 2 : 1;
    return t;
}

void Screen_Cursor(const screen& s, int& row, int& col) {
    if (s.cursor_override) {
        row = s.over_row;
        col = s.over_col;
        return;
    }
    VTermPos pos;
    vterm_state_get_cursorpos(s.st.state, &pos);
    row = std::clamp(pos.row, 0, s.rows - 1);
    col = std::clamp(pos.col, 0, s.cols - 1);
}

void Screen_Set_Cursor(screen& s, int row, int col) {
    bool put_back = s.cur_read.put_back && s.cur_read.followed && s.cur_read.row == row && s.cur_read.col == col;
    s.cur_read.put_back = false;
    if (put_back) {
        s.cursor_override = false;
        s.cursor_dirty = true;
        return;
    }
    VTermPos pos;
    vterm_state_get_cursorpos(s.st.state, &pos);
    s.cursor_override = !(pos.row == row && pos.col == col);
    s.over_row = row;
    s.over_col = col;
    s.cursor_dirty = true;
}

void Screen_Save_Read(screen& s, std::size_t at, const pc_cell* cells, std::size_t n) {
    screen_save& v = s.save;
    if (at == 0) {
        // A new save; one still out is given up (its window stays drawn).
        v.open = true;
        v.cells.assign(cells, cells + n);
        if (s.overlay_count > 0) {
            v.before = s.overlay;
        } else {
            v.before.clear();
        }
        v.override_before = s.cursor_override;
        v.read_before = s.cur_read;
        v.row_before = s.over_row;
        v.col_before = s.over_col;
        v.restored = screen_save::NOT_RESTORING;
    } else if (v.open && v.restored == screen_save::NOT_RESTORING && at == v.cells.size()) {
        v.cells.insert(v.cells.end(), cells, cells + n);
    }
}

void Screen_Restore_Cells(screen& s, std::size_t at, const pc_cell* cells, std::size_t n) {
    screen_save& v = s.save;
    if (v.open && at == 0) {
        v.restored = 0;
        v.exact = true;
    }
    const bool restoring = v.open && v.restored == at;
    const std::size_t cols = static_cast<std::size_t>(s.cols);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t p = at + i;
        if (restoring && p < v.cells.size() && cells[i] == v.cells[p]) {
            Revert_Cell(s, p);
        } else {
            if (restoring) v.exact = false;
            Screen_Put(s, static_cast<int>(p / cols), static_cast<int>(p % cols), cells[i]);
        }
    }
    if (!restoring) return;
    v.restored = at + n;
    const std::size_t screen_cells = static_cast<std::size_t>(s.rows) * cols;
    if (v.restored < std::min(v.cells.size(), screen_cells)) return;
    if (v.exact || v.resized) {
        Close_Save(s);
    } else {
        v = screen_save{};
    }
}

void Screen_Cursor_Read(screen& s, int& row, int& col) {
    Screen_Cursor(s, row, col);
    s.cur_read = {true, row, col, !s.cursor_override, false};
}

void Screen_Drop_Overlay(screen& s) {
    for (std::size_t i = 0; i < s.overlay.size(); ++i) {
        if (!s.overlay[i].set) continue;
        s.overlay[i].set = false;
        Damage(s, i, s.overlay[i].half != HALF_NONE);
    }
    std::vector<overlay_cell>().swap(s.overlay);
    s.multi.clear();
    s.overlay_count = 0;
    s.save = screen_save{};
    s.cur_read = cursor_read{};
    if (s.cursor_override) s.cursor_dirty = true;
    s.cursor_override = false;
}

}  // namespace platform::server
