/*
 * Keeps the cells of a terminal's main and alternate screens and changes them as libvterm's state
 * layer reports printing, erasing, scrolling and resizing through the callbacks that Store_Open
 * registers. A screen row is found through a ring that names its storage row, so scrolling whole
 * rows turns the ring and copies no cells. A tail beside each storage row tells from which column
 * on the row still equals one erased cell; it shortens erases and tells the scrolled_off hook how
 * much of a row is used. Damage is kept by screen row, one span a row, until Store_Clear_Damage.
 * Code that writes cells must keep tail and damage in step with them.
 */
#include "platform/server/vt/store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>

namespace platform::server {

namespace {

// The user pointer is the store given to Store_Open, which libvterm hands back with each callback.
store& Of(void* user) { return *static_cast<store*>(user); }

// Row r of the buffer shown now. r is not checked, and the pointer names a storage row: after the
// ring has turned, the same pointer belongs to another screen row, so it must be fetched again
// after a scroll.
store_cell* Row_Of(store& st, int r) {
    return st.cells[st.active].data() + static_cast<std::size_t>(st.ring[st.active][static_cast<std::size_t>(r)]) *
                                            static_cast<std::size_t>(st.cols);
}

// Found through the ring like the cells, so a tail travels with its row when the ring turns.
row_tail& Tail_Of(store& st, int r) { return st.tails[st.active][st.ring[st.active][static_cast<std::size_t>(r)]]; }

// Columns before c1 of a row may no longer be clean.
void Note_Written(row_tail& t, int c1) {
    // The boundary only moves right here: with clean_from 10, a write that ends at column 25 makes
    // it 25, and one that ends at 8 leaves it at 10. A boundary too far right costs some work; one
    // too far left would make an erase skip cells that hold text.
    if (c1 > t.clean_from) t.clean_from = static_cast<std::uint16_t>(c1);
}

// Compares the raw bytes, so two cells are the same only when character, attributes and colours
// are stored identically.
bool Same(const store_cell& a, const store_cell& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Widened before the product, which is therefore not computed in int. With a storage row as rows
// it gives the offset of that row's first cell.
std::size_t Cell_Count(int rows, int cols) { return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols); }

// One span a row, lo == hi meaning none: damage at [2, 5) and then at [10, 12) gives [2, 12), the
// gap included. The caller passes a row on the screen and c0 < c1; nothing is clipped here.
void Damage_Span(store& st, int row, int c0, int c1) {
    row_span& d = st.damage[static_cast<std::size_t>(row)];
    if (d.lo == d.hi) {
        d.lo = static_cast<std::uint16_t>(c0);
        d.hi = static_cast<std::uint16_t>(c1);
    } else {
        d.lo = std::min(d.lo, static_cast<std::uint16_t>(c0));
        d.hi = std::max(d.hi, static_cast<std::uint16_t>(c1));
    }
    st.any_damage = true;
}

// Clips rect to the screen; false when nothing is left.
bool Clip(const store& st, VTermRect& r) {
    r.start_row = std::max(r.start_row, 0);
    r.start_col = std::max(r.start_col, 0);
    r.end_row = std::min(r.end_row, st.rows);
    r.end_col = std::min(r.end_col, st.cols);
    return r.start_row < r.end_row && r.start_col < r.end_col;
}

// Takes its own copy of the rectangle, so clipping does not change the caller's. Full-width rows
// can be set outright, since no earlier span reaches further than the whole row.
void Damage_Rect(store& st, VTermRect r) {
    if (!Clip(st, r)) return;
    if (r.start_col == 0 && r.end_col == st.cols) {
        std::fill(st.damage.begin() + r.start_row, st.damage.begin() + r.end_row,
                  row_span{0, static_cast<std::uint16_t>(st.cols)});
        st.any_damage = true;
    } else {
        for (int row = r.start_row; row < r.end_row; ++row) Damage_Span(st, row, r.start_col, r.end_col);
    }
}

void Damage_Screen(store& st) { Damage_Rect(st, VTermRect{0, st.rows, 0, st.cols}); }

// Erases as libvterm's screen does: the whole pen, with the line's
// double-width and double-height marks, and protected cells kept when the
// erase is selective. Rows past the state's own size are left alone (during
// a resize, they are about to go).
void Erase_Cells(store& st, VTermRect r, bool selective) {
    // The rectangle is clipped to the store's size and its rows then to the state's, because line
    // info is asked of the state for each row.
    if (!Clip(st, r)) return;
    int state_rows, state_cols;
    vterm_get_size(st.vt, &state_rows, &state_cols);
    const int end_row = std::min(r.end_row, state_rows);
    for (int row = r.start_row; row < end_row; ++row) {
        const VTermLineInfo* info = vterm_state_get_lineinfo(st.state, row);
        store_cell blank = st.pen;
        blank.ch = 0;
        blank.attrs = static_cast<std::uint16_t>((blank.attrs & ~SA_LINE_BITS) | (info->doublewidth ? SA_DWL : 0) |
                                                 info->doubleheight << SA_DHL_SHIFT);
        store_cell* cells = Row_Of(st, row);
        row_tail& t = Tail_Of(st, row);
        const int c0 = r.start_col, c1 = r.end_col;
        // Protected cells stay between the erased ones, so the range can't be counted as clean,
        // whatever the blank is.
        if (selective) {
            for (int c = c0; c < c1; ++c) {
                if (!(cells[c].attrs & SA_PROTECTED)) cells[c] = blank;
            }
            Note_Written(t, c1);
        } else if (c1 == st.cols && Same(blank, t.clean)) {
            // The row already ends in this very blank from clean_from on, so only the cells before
            // that are written: with 80 columns and clean_from 12, an erase from column 0 fills 12
            // cells, and one from column 30 fills none.
            if (c0 < t.clean_from) {
                std::fill(cells + c0, cells + t.clean_from, blank);
                t.clean_from = static_cast<std::uint16_t>(c0);
            }
        } else if (c1 == st.cols) {
            // Another blank than the tail's, reaching the right edge: it becomes the new clean
            // cell. The whole range has to be filled, as the old tail holds the old blank.
            std::fill(cells + c0, cells + c1, blank);
            t.clean = blank;
            t.clean_from = static_cast<std::uint16_t>(c0);
        } else {
            std::fill(cells + c0, cells + c1, blank);
            if (!Same(blank, t.clean)) {
                // The erase stops short of the right edge and leaves cells unlike the tail's
                // blank, so to the tail it is a write like any other.
                Note_Written(t, c1);
            } else if (c0 <= t.clean_from && t.clean_from <= c1) {
                // The same blank touching the tail makes it longer: clean_from 10 and an erase of
                // [5, 20) give 5. When clean_from lies beyond c1, written cells remain between the
                // two and the tail stays as it is.
                t.clean_from = static_cast<std::uint16_t>(c0);
            }
        }
    }
}

// An erased cell of this pen shows as nothing (as the history trims it).
bool Blank_Erase(const store& st, const store_cell& c) {
    // The screen's reverse mode turns each cell's own reverse around: on a reversed screen a plain
    // cell shows reversed and is not blank, while a reversed one shows plain.
    const bool reverse = ((c.attrs & SA_REVERSE) != 0) != st.reverse;
    const VTermColor bg = Store_Bg(st, c);
    return c.ch == 0 && VTERM_COLOR_IS_DEFAULT_BG(&bg) && !(c.attrs & (SA_UNDERLINE_MASK | SA_STRIKE)) && !reverse;
}

// Hands the top rows of the main screen to the scrolled_off hook, topmost first. It must run
// before the ring turns or the rows are erased, as the hook is given the live cells. The alternate
// screen leaves no history.
void Leave_Top(store& st, int count) {
    if (st.active != 0 || !st.scrolled_off) return;
    for (int r = 0; r < count && r < st.rows; ++r) {
        const row_tail& t = Tail_Of(st, r);
        // Cells from clean_from on can be left out only when the clean cell shows as nothing; a
        // tail erased in a colour is visible, so the full width counts. Blank cells before
        // clean_from are still counted as used.
        const int used = Blank_Erase(st, t.clean) ? t.clean_from : st.cols;
        st.scrolled_off(st, Row_Of(st, r), used, st.user);
    }
}

// Copies the cells of src to dest (the same size), in an order that reads
// every cell before it is overwritten.
void Move_Cells(store& st, VTermRect dest, VTermRect src) {
    // downward is how far below its destination the source lies, negative when the cells move down
    // the screen.
    const int width = src.end_col - src.start_col;
    const int downward = src.start_row - dest.start_row;
    const auto bytes = static_cast<std::size_t>(width) * sizeof(store_cell);
    auto move_row = [&](int row) {
        // memmove, because source and destination may overlap within one row when the move is
        // sideways.
        std::memmove(Row_Of(st, row) + dest.start_col, Row_Of(st, row + downward) + src.start_col, bytes);
        Note_Written(Tail_Of(st, row), dest.end_col);
    };
    // Moving down starts at the bottom: rows 2 to 4 going to 3 to 5 are copied as 4 to 5, 3 to 4,
    // 2 to 3. From the top, row 3 would be overwritten before it was read.
    if (downward < 0) {
        for (int row = dest.end_row - 1; row >= dest.start_row; --row) move_row(row);
    } else {
        for (int row = dest.start_row; row < dest.end_row; ++row) move_row(row);
    }
}

// Drops the entries of multi that no cell of either buffer refers to and renumbers the rest in the
// order of the scan: if only entries 9 and 5 are met, in that order, they become 0 and 1. Cells
// that share an entry, as after a copy, each get their own. An index read from a cell before a
// collection is stale after it.
void Multi_Collect(store& st) {
    std::vector<std::array<std::uint32_t, VTERM_MAX_CHARS_PER_CELL>> kept;
    for (auto& buf : st.cells) {
        for (store_cell& c : buf) {
            // CELL_WIDE_RIGHT is ruled out first, so that the right half of a wide character is
            // never taken for an index.
            if (c.ch != CELL_WIDE_RIGHT && (c.ch & CELL_MULTI)) {
                kept.push_back(st.multi[c.ch & ~CELL_MULTI]);
                c.ch = CELL_MULTI | static_cast<std::uint32_t>(kept.size() - 1);
            }
        }
    }
    st.multi.swap(kept);
    // Each collection scans every cell: it comes only after as many new
    // entries as an eighth of the cells, so a flood of combining characters
    // costs a few cell visits per character.
    st.multi_limit = std::max({std::size_t{4096}, 2 * st.multi.size(), (st.cells[0].size() + st.cells[1].size()) / 8});
}

// Stores a character with its combining ones and returns the code for the cell: CELL_MULTI with
// the index of the entry.
std::uint32_t Multi_Add(store& st, const std::uint32_t* chars) {
    // Called from within libvterm, which an exception must not cross: short
    // of memory, the cell keeps its base character without the marks.
    try {
        // Collecting comes before the new entry is added: no cell refers to it yet, so a
        // collection after it would throw it away.
        if (st.multi.size() >= st.multi_limit) Multi_Collect(st);
        std::array<std::uint32_t, VTERM_MAX_CHARS_PER_CELL> e{};
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && chars[i]; ++i) e[static_cast<std::size_t>(i)] = chars[i];
        st.multi.push_back(e);
        return CELL_MULTI | static_cast<std::uint32_t>(st.multi.size() - 1);
    } catch (const std::bad_alloc&) {
        // A base character that has the CELL_MULTI bit itself would be read back as an index, so
        // '?' stands in for it.
        return (chars[0] & CELL_MULTI) ? U'?' : chars[0];
    }
}

// Every glyph but a plain one: characters with combining ones, wide ones,
// none at all, on double-width lines, or protected.
[[gnu::noinline]] int Putglyph_Other(const VTermGlyphInfo* info, VTermPos pos, store& st) {
    // A collection in Multi_Add rewrites cells in place and does not move them, so row and c stay
    // valid across it.
    store_cell* row = Row_Of(st, pos.row);
    store_cell& c = row[pos.col];
    const std::uint32_t ch = info->chars[0];
    // A glyph with no character leaves the pen of the cell as it was.
    if (ch != 0) {
        std::uint32_t code = (info->chars[1] == 0 && !(ch & CELL_MULTI)) ? ch : Multi_Add(st, info->chars);
        c = st.pen;
        c.ch = code;
    } else {
        c.ch = 0;
    }
    c.attrs = static_cast<std::uint16_t>((c.attrs & ~SA_LINE_BITS) | (info->protected_cell ? SA_PROTECTED : 0) |
                                         (info->dwl ? SA_DWL : 0) | info->dhl << SA_DHL_SHIFT);
    // At least the glyph's own cell, even for a width of 0, and never past the row: with 80
    // columns a glyph of width 2 at column 79 ends at 80 and gets no right half. The right half
    // takes only the marker; its colours and attributes stay as they were.
    const int end = std::min(pos.col + std::max(info->width, 1), st.cols);
    for (int k = pos.col + 1; k < end; ++k) row[k].ch = CELL_WIDE_RIGHT;
    Note_Written(Tail_Of(st, pos.row), end);
    Damage_Span(st, pos.row, pos.col, end);
    return 1;
}

// Called for every character printed: the plain case is kept short.
int On_Putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    // As unsigned, a negative position becomes a very large one, so a single comparison for each
    // axis covers both ends.
    store& st = Of(user);
    if (static_cast<unsigned>(pos.row) >= static_cast<unsigned>(st.rows) ||
        static_cast<unsigned>(pos.col) >= static_cast<unsigned>(st.cols))
        return 0;
    const std::uint32_t ch = info->chars[0];
    if (ch == 0 || (ch & CELL_MULTI) || info->chars[1] != 0 || info->width != 1 || info->protected_cell || info->dwl ||
        info->dhl)
        return Putglyph_Other(info, pos, st);
    // The storage row is looked up once and serves both the cell and its tail.
    const std::uint32_t at = st.ring[st.active][static_cast<std::size_t>(pos.row)];
    store_cell& c = st.cells[st.active][static_cast<std::size_t>(at) * static_cast<std::size_t>(st.cols) +
                                        static_cast<std::size_t>(pos.col)];
    c = st.pen;  // the pen holds no line marks
    c.ch = ch;
    Note_Written(st.tails[st.active][at], pos.col + 1);
    // Damage_Span for a single column, written out: text running to the right mostly moves only
    // hi, so [3, 7) and a character at column 7 give [3, 8). A column already inside the span
    // changes nothing.
    row_span& d = st.damage[static_cast<std::size_t>(pos.row)];
    if (d.lo == d.hi) {
        d.lo = static_cast<std::uint16_t>(pos.col);
        d.hi = static_cast<std::uint16_t>(pos.col + 1);
    } else if (pos.col >= d.hi) {
        d.hi = static_cast<std::uint16_t>(pos.col + 1);
    } else if (pos.col < d.lo) {
        d.lo = static_cast<std::uint16_t>(pos.col);
    }
    st.any_damage = true;
    return 1;
}

// The hook is told only that the cursor moved, not from where or to where.
int On_Move_Cursor(VTermPos, VTermPos, int, void* user) {
    store& st = Of(user);
    if (st.cursor_moved) st.cursor_moved(st.user);
    return 1;
}

// Positive downward moves the contents up, positive rightward moves them left. Returning 1 tells
// libvterm that the scroll is done; otherwise it would carry it out itself through On_Moverect and
// On_Erase.
int On_Scrollrect(VTermRect rect, int downward, int rightward, void* user) {
    store& st = Of(user);
    if (!Clip(st, rect)) return 1;
    const int height = rect.end_row - rect.start_row;
    const int width = rect.end_col - rect.start_col;
    const bool whole_rows = rect.start_col == 0 && rect.end_col == st.cols;
    // Nothing of the rectangle stays, so it is just erased. No more than its own height can leave
    // at the top, however far the scroll goes.
    if (std::abs(downward) >= height || std::abs(rightward) >= width) {
        if (whole_rows && downward > 0 && rect.start_row == 0) Leave_Top(st, height);
        Erase_Cells(st, rect, false);
    } else if (whole_rows && rightward == 0) {
        // Whole rows move by turning their part of the ring, and the storage rows that fall out at
        // one end come back at the other to be erased. Scrolling rows 0 to 23 by 1 puts the old
        // top row's storage at row 23, which is why Leave_Top comes first.
        auto& ring = st.ring[st.active];
        auto first = ring.begin() + rect.start_row, last = ring.begin() + rect.end_row;
        if (downward > 0) {
            if (rect.start_row == 0) Leave_Top(st, downward);
            std::rotate(first, first + downward, last);
            Erase_Cells(st, VTermRect{rect.end_row - downward, rect.end_row, 0, st.cols}, false);
        } else {
            // last + downward is the first row that falls out at the bottom: for rows 5 to 9 and
            // downward -2, the storage of rows 8 and 9 comes to rows 5 and 6, which are then
            // erased.
            std::rotate(first, last + downward, last);
            Erase_Cells(st, VTermRect{rect.start_row, rect.start_row - downward, 0, st.cols}, false);
        }
    } else {
        // Part of the width, or a sideways move, needs the cells copied. For columns 10 to 19 and
        // rightward 2, dest is [10, 18), src is [12, 20) and the vacated strip is [18, 20); for
        // rightward -2 they are [12, 20), [10, 18) and [10, 12).
        VTermRect dest = rect, src = rect, vacated = rect;
        if (rightward >= 0) {
            dest.end_col -= rightward;
            src.start_col += rightward;
        } else {
            dest.start_col -= rightward;
            src.end_col += rightward;
        }
        if (downward >= 0) {
            dest.end_row -= downward;
            src.start_row += downward;
        } else {
            dest.start_row -= downward;
            src.end_row += downward;
        }
        Move_Cells(st, dest, src);
        if (downward > 0) {
            vacated.start_row = vacated.end_row - downward;
        } else if (downward < 0) {
            vacated.end_row = vacated.start_row - downward;
        }
        if (rightward > 0) {
            vacated.start_col = vacated.end_col - rightward;
        } else if (rightward < 0) {
            vacated.end_col = vacated.start_col - rightward;
        }
        Erase_Cells(st, vacated, false);
    }
    // Damage belongs to screen rows and does not turn with the ring, so the whole rectangle is
    // marked, not only the erased part.
    Damage_Rect(st, rect);
    return 1;
}

int On_Moverect(VTermRect dest, VTermRect src, void* user) {
    store& st = Of(user);
    if (!Clip(st, dest) || !Clip(st, src)) return 1;
    // Each rectangle was clipped by itself, and Move_Cells takes the size from src alone: were
    // dest smaller, it would write outside dest.
    if (dest.end_row - dest.start_row != src.end_row - src.start_row ||
        dest.end_col - dest.start_col != src.end_col - src.start_col)
        return 1;
    Move_Cells(st, dest, src);
    Damage_Rect(st, dest);
    return 1;
}

int On_Erase(VTermRect rect, int selective, void* user) {
    store& st = Of(user);
    Erase_Cells(st, rect, selective != 0);
    // The whole rectangle is damaged, including cells that a selective erase kept or that were
    // clean already.
    Damage_Rect(st, rect);
    return 1;
}

// The pen is set up in Store_Open and follows On_Set_Pen_Attr from there, so nothing is left to
// do.
int On_Init_Pen(void*) { return 1; }

// Changes the pen that later glyphs and erases copy into their cells; cells already written keep
// what they have.
int On_Set_Pen_Attr(VTermAttr attr, VTermValue* val, void* user) {
    store& st = Of(user);
    store_cell& pen = st.pen;
    auto set_bit = [&pen](std::uint16_t bit, bool on) {
        pen.attrs = static_cast<std::uint16_t>(on ? pen.attrs | bit : pen.attrs & ~bit);
    };
    // The mask keeps a value inside its own bits, two for underline and four for the font, so one
    // that is too large can't spill into the neighbouring attributes.
    auto set_field = [&pen](int shift, unsigned mask, int v) {
        pen.attrs =
            static_cast<std::uint16_t>((pen.attrs & ~(mask << shift)) | (static_cast<unsigned>(v) & mask) << shift);
    };
    switch (attr) {
        case VTERM_ATTR_BOLD:
            set_bit(SA_BOLD, val->boolean);
            return 1;
        case VTERM_ATTR_UNDERLINE:
            set_field(SA_UNDERLINE_SHIFT, 3, val->number);
            return 1;
        case VTERM_ATTR_ITALIC:
            set_bit(SA_ITALIC, val->boolean);
            return 1;
        case VTERM_ATTR_BLINK:
            set_bit(SA_BLINK, val->boolean);
            return 1;
        case VTERM_ATTR_REVERSE:
            set_bit(SA_REVERSE, val->boolean);
            return 1;
        case VTERM_ATTR_STRIKE:
            set_bit(SA_STRIKE, val->boolean);
            return 1;
        case VTERM_ATTR_FONT:
            set_field(SA_FONT_SHIFT, 15, val->number);
            return 1;
        case VTERM_ATTR_FOREGROUND:
            // Colours are stored combined with the default ones read in Store_Open. Cells written
            // earlier depend on these keys, which must therefore not change under them.
            pen.fg = Store_Colour_Xor(val->color, st.fg_key);
            return 1;
        case VTERM_ATTR_BACKGROUND:
            pen.bg = Store_Colour_Xor(val->color, st.bg_key);
            return 1;
        default:
            return 0;
    }
}

// Each row in its own storage row again, in order.
void Ring_Reset(std::vector<std::uint32_t>& ring, int rows) {
    ring.resize(static_cast<std::size_t>(rows));
    std::iota(ring.begin(), ring.end(), 0u);
}

// Buffer b's rows, blank, at the store's size.
void Make_Buffer(store& st, int b) {
    st.cells[b].reset(Cell_Count(st.rows, st.cols));
    st.tails[b].assign(static_cast<std::size_t>(st.rows), row_tail{});
    Ring_Reset(st.ring[b], st.rows);
}

// The alternate screen's rows are made when it is first shown; the state
// erases them as it switches.
void Make_Alternate(store& st) {
    // An empty buffer 1 means that it was not shown yet; once made, its rows are kept when the
    // main screen comes back.
    if (st.cells[1].empty()) Make_Buffer(st, 1);
}

int On_Set_Term_Prop(VTermProp prop, VTermValue* val, void* user) {
    store& st = Of(user);
    switch (prop) {
        case VTERM_PROP_ALTSCREEN:
            // Made before active changes, because Row_Of and Tail_Of index the ring of the active
            // buffer.
            if (val->boolean) Make_Alternate(st);
            st.active = val->boolean ? 1 : 0;
            // Shown again, the main screen is all new to whoever draws it; the
            // state erases the alternate one as it is shown, which damages it.
            if (!val->boolean) Damage_Screen(st);
            break;
        case VTERM_PROP_REVERSE:
            // No cell changes, but each one shows differently, as the mode is applied when a cell
            // is read; hence the damage to the whole screen.
            st.reverse = val->boolean != 0;
            Damage_Screen(st);
            break;
        case VTERM_PROP_CURSORVISIBLE:
            st.cursor_visible = val->boolean != 0;
            break;
        case VTERM_PROP_MOUSE:
            st.mouse = val->number;
            break;
        case VTERM_PROP_CURSORSHAPE:
            st.cursor_shape = val->number;
            break;
        case VTERM_PROP_CURSORBLINK:
            st.cursor_blink = val->boolean != 0;
            break;
        case VTERM_PROP_TITLE:
            st.title.assign(val->string ? val->string : "");
            if (st.title.size() > STORE_TITLE_MAX) st.title.resize(STORE_TITLE_MAX);
            break;
        default:
            break;
    }
    // Called after the store has taken the new value, so the hook can read it there. Properties
    // the store doesn't keep are passed on as well.
    if (st.prop_changed) st.prop_changed(prop, st.user);
    return 1;
}

int On_Bell(void* user) {
    store& st = Of(user);
    if (st.bell) st.bell(st.user);
    return 1;
}

// Looks at characters only: a row erased in a colour counts as blank too.
bool Row_Is_Blank(store& st, int row) {
    const store_cell* cells = Row_Of(st, row);
    return std::all_of(cells, cells + st.cols, [](const store_cell& c) { return c.ch == 0; });
}

// New cells take the whole pen, as libvterm's screen gives them.
void Reshape(store& st, int b, int new_rows, int new_cols) {
    // An alternate screen not yet made has nothing to carry over; Make_Alternate will make it at
    // the size of that time.
    if (st.cells[b].empty()) return;
    store_cell blank = st.pen;
    blank.ch = 0;
    // Rows are copied in screen order, so the ring starts straight again below. Lines are cut or
    // extended at the right, not wrapped anew: from 24 x 80 to 30 x 100, rows 0 to 23 keep 80
    // cells and are clean from column 80, and rows 24 to 29 are clean from column 0.
    zero_buffer<store_cell> cells(Cell_Count(new_rows, new_cols));
    if (!Same(blank, store_cell{})) std::fill(cells.begin(), cells.end(), blank);
    std::vector<row_tail> tails(static_cast<std::size_t>(new_rows), row_tail{blank, 0});
    const int keep_rows = std::min(new_rows, st.rows), keep_cols = std::min(new_cols, st.cols);
    for (int r = 0; r < keep_rows; ++r) {
        // The old cells are laid out by the old width and found through the old ring.
        const store_cell* from =
            st.cells[b].data() + Cell_Count(static_cast<int>(st.ring[b][static_cast<std::size_t>(r)]), st.cols);
        std::copy(from, from + keep_cols, cells.data() + Cell_Count(r, new_cols));
        tails[static_cast<std::size_t>(r)].clean_from = static_cast<std::uint16_t>(keep_cols);
    }
    st.cells[b] = std::move(cells);
    st.tails[b] = std::move(tails);
    Ring_Reset(st.ring[b], new_rows);
}

int On_Resize(int new_rows, int new_cols, VTermPos* delta, void* user) {
    store& st = Of(user);
    if (st.active == 0 && new_rows < st.rows) {
        // Fewer rows: the rows below the cursor that hold nothing go first;
        // if that is not enough, the top rows scroll off.
        VTermPos cursor;
        vterm_state_get_cursorpos(st.state, &cursor);
        // The search stops at the cursor's row even if that is blank, so the cursor is not cut
        // off. From 24 rows to 20 with the cursor on row 21 and nothing below it, first_blank is
        // 22: two rows scroll off and the cursor goes up two, to row 19. With text down to row 23
        // and the cursor on row 1, four rows scroll off but the cursor goes up only one.
        int row = st.rows - 1;
        for (; row >= new_rows; --row) {
            if (!Row_Is_Blank(st, row) || cursor.row == row) break;
        }
        const int first_blank = row + 1;
        if (first_blank > new_rows) {
            On_Scrollrect(VTermRect{0, st.rows, 0, st.cols}, first_blank - new_rows, 0, user);
            // libvterm's own screen moves the cursor up as far, off the
            // top when it was above rows that went (its state then reads
            // and writes outside its buffers): here it stops at the top.
            delta->row -= std::min(first_blank - new_rows, cursor.row);
        }
    }
    // Both calls read the old size from the store, so rows and cols are set only after them.
    Reshape(st, 0, new_rows, new_cols);
    Reshape(st, 1, new_rows, new_cols);
    st.rows = new_rows;
    st.cols = new_cols;
    // Everything is drawn anew after a resize, but no cell changed.
    st.damage.assign(static_cast<std::size_t>(new_rows), row_span{});
    Store_Damage_All(st);
    return 1;
}

int On_Set_Line_Info(int row, const VTermLineInfo* newinfo, const VTermLineInfo* oldinfo, void* user) {
    store& st = Of(user);
    if (row < 0 || row >= st.rows) return 1;
    if (newinfo->doublewidth == oldinfo->doublewidth && newinfo->doubleheight == oldinfo->doubleheight) return 1;
    // The line marks are part of the cells. The tail's clean cell is marked along with them;
    // otherwise the tail would claim cells that no longer equal it.
    store_cell* cells = Row_Of(st, row);
    const auto bits =
        static_cast<std::uint16_t>((newinfo->doublewidth ? SA_DWL : 0) | newinfo->doubleheight << SA_DHL_SHIFT);
    auto mark = [bits](store_cell& c) {
        c.attrs = static_cast<std::uint16_t>((c.attrs & ~(SA_DWL | 3u << SA_DHL_SHIFT)) | bits);
    };
    std::for_each(cells, cells + st.cols, mark);
    mark(Tail_Of(st, row).clean);
    // A double-width line shows half as many columns: of 80, columns 0 to 39 are damaged and 40 to
    // 79 erased.
    Damage_Rect(st, VTermRect{row, row + 1, 0, newinfo->doublewidth ? st.cols / 2 : st.cols});
    // The right half of a double-width line is off the screen.
    if (newinfo->doublewidth) Erase_Cells(st, VTermRect{row, row + 1, st.cols / 2, st.cols}, false);
    return 1;
}

// Filled by position, so the order must be that of the members of VTermStateCallbacks. libvterm
// keeps the pointer to the table, not a copy, so it has to live as long as the state.
const VTermStateCallbacks state_callbacks = {
    On_Putglyph,     On_Move_Cursor,   On_Scrollrect, On_Moverect, On_Erase,         On_Init_Pen,
    On_Set_Pen_Attr, On_Set_Term_Prop, On_Bell,       On_Resize,   On_Set_Line_Info,
};

}  // namespace

// Ties the store to vt and starts it blank at vt's size; throws std::bad_alloc when libvterm has
// no state to give. libvterm keeps the store's address, so the store must not move while vt is in
// use.
void Store_Open(store& st, VTerm* vt) {
    st.vt = vt;
    st.state = vterm_obtain_state(vt);
    if (!st.state) throw std::bad_alloc();
    vterm_get_size(vt, &st.rows, &st.cols);
    vterm_state_get_default_colors(st.state, &st.fg_key, &st.bg_key);
    Make_Buffer(st, 0);
    st.cells[1].clear();
    st.tails[1].clear();
    st.ring[1].clear();
    st.active = 0;
    st.pen = store_cell{};
    st.reverse = false;
    st.cursor_visible = true;
    st.mouse = VTERM_PROP_MOUSE_NONE;
    st.cursor_shape = VTERM_PROP_CURSORSHAPE_BLOCK;
    st.cursor_blink = true;
    st.title.clear();
    st.multi.clear();
    st.multi_limit = 0;
    // With no entries yet, this serves to set multi_limit, which depends on the number of cells.
    Multi_Collect(st);
    st.damage.assign(static_cast<std::size_t>(st.rows), row_span{});
    // The reset already reports through these callbacks, so buffers, pen and damage have to be
    // ready before it, and hooks that are set by now may be called during it.
    vterm_state_set_callbacks(st.state, &state_callbacks, &st);
    vterm_state_reset(st.state, 1);
    Store_Damage_All(st);
}

// For a plain cell only the first two elements are written, the character and the 0 that ends it;
// an erased cell gives 0 at once. An entry of multi is copied whole.
void Store_Chars(const store& st, const store_cell& c, std::uint32_t (&out)[VTERM_MAX_CHARS_PER_CELL]) {
    if (c.ch != CELL_WIDE_RIGHT && (c.ch & CELL_MULTI)) {
        const auto& e = st.multi[c.ch & ~CELL_MULTI];
        std::copy(e.begin(), e.end(), out);
        return;
    }
    out[0] = c.ch;
    out[1] = 0;
}

// Puts a cell into the form that libvterm's own screen gives. Row and column are not checked.
void Store_Get_Cell(const store& st, int row, int col, VTermScreenCell& out) {
    const store_cell* cells = Store_Row(st, row);
    const store_cell& c = cells[col];
    Store_Chars(st, c, out.chars);
    // The width is not stored but read from the cell to the right. The last column has none in its
    // row, so it is never looked at there and the width is 1.
    out.width = (col < st.cols - 1 && cells[col + 1].ch == CELL_WIDE_RIGHT) ? 2 : 1;
    out.attrs = {};
    out.attrs.bold = (c.attrs & SA_BOLD) != 0;
    out.attrs.underline = c.attrs >> SA_UNDERLINE_SHIFT & 3u;
    out.attrs.italic = (c.attrs & SA_ITALIC) != 0;
    out.attrs.blink = (c.attrs & SA_BLINK) != 0;
    // The screen's reverse mode is worked in here, so the caller must not apply it again.
    out.attrs.reverse = ((c.attrs & SA_REVERSE) != 0) != st.reverse;
    out.attrs.strike = (c.attrs & SA_STRIKE) != 0;
    out.attrs.font = c.attrs >> SA_FONT_SHIFT & 15u;
    out.attrs.dwl = (c.attrs & SA_DWL) != 0;
    out.attrs.dhl = c.attrs >> SA_DHL_SHIFT & 3u;
    out.fg = Store_Fg(st, c);
    out.bg = Store_Bg(st, c);
}

// Writes a run of ASCII past libvterm, with one note to the tail and one to the damage for the
// whole run. The caller sees to it that the run fits the row; nothing is clipped, wrapped or
// marked double-width, and libvterm's cursor is not moved.
void Store_Put_Ascii(store& st, int row, int col, const unsigned char* text, int n) {
    if (n <= 0) return;
    store_cell* cells = Row_Of(st, row) + col;
    store_cell c = st.pen;
    for (int k = 0; k < n; ++k) {
        c.ch = text[k];
        cells[k] = c;
    }
    Note_Written(Tail_Of(st, row), col + n);
    Damage_Span(st, row, col, col + n);
}

// Damage_Span for callers who may pass any range. An empty or reversed one is dropped, as it would
// spoil the meaning of lo and hi.
void Store_Damage(store& st, int row, int c0, int c1) {
    if (row < 0 || row >= st.rows) return;
    c0 = std::max(c0, 0);
    c1 = std::min(c1, st.cols);
    if (c0 < c1) Damage_Span(st, row, c0, c1);
}

// The damage vector must already have its size for the current rows, since only existing entries
// are filled.
void Store_Damage_All(store& st) {
    std::fill(st.damage.begin(), st.damage.end(), row_span{0, static_cast<std::uint16_t>(st.cols)});
    st.any_damage = true;
}

// Forgets the damage of both kinds together, the spans and any_damage; what was not drawn by then
// is no longer marked.
void Store_Clear_Damage(store& st) {
    std::fill(st.damage.begin(), st.damage.end(), row_span{});
    st.any_damage = false;
}

// Converts a copy with the state's current palette; the caller's colour keeps its indexed form.
VTermColor Store_Colour_Rgb(const store& st, VTermColor c) {
    vterm_state_convert_color_to_rgb(st.state, &c);
    return c;
}

}  // namespace platform::server
