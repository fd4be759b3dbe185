#include "platform/server/tty/render.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "platform/base/cp437.h"
#include "platform/base/utf8.h"
#include "platform/server/tty/tty.h"
#include "platform/server/tty/view.h"

namespace platform::server {

namespace {

void Put_Num(std::string& b, int v) {
    char tmp[16];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    b.append(tmp, r.ptr);
}

void Hide_Cursor(render_state& rs) {
    if (rs.cursor_shown) {
        rs.buf += "\x1b[?25l";
        rs.cursor_shown = false;
    }
}

// Moves the terminal's cursor; hide: out of sight first, so that it is not
// seen jumping about while a frame draws. (Cells drawn where it stands need
// no hiding: it moves along as a program's output moves it.)
void Move_To(render_state& rs, int row, int col, bool hide) {
    std::string& b = rs.buf;
    if (rs.cur_row == row && rs.cur_col == col) return;
    if (hide) Hide_Cursor(rs);
    if (rs.cur_row == row && rs.cur_col >= 0) {
        if (col == 0) {
            b += '\r';
        } else if (col > rs.cur_col) {
            b += "\x1b[";
            if (col - rs.cur_col > 1) Put_Num(b, col - rs.cur_col);
            b += 'C';
        } else {
            b += "\x1b[";
            Put_Num(b, col + 1);
            b += 'G';
        }
    } else if (rs.cur_row >= 0 && row == rs.cur_row + 1 && col == 0) {
        b += "\r\n";  // never from the last row, so it cannot scroll
    } else {
        b += "\x1b[";
        Put_Num(b, row + 1);
        b += ';';
        Put_Num(b, col + 1);
        b += 'H';
    }
    rs.cur_row = row;
    rs.cur_col = col;
}

void Put_Colour(std::string& b, std::uint32_t c, bool fg) {
    if (c == 0) {
        b += fg ? ";39" : ";49";
    } else if (c & COLOUR_INDEXED) {
        int i = static_cast<int>(c & 0xFF);
        b += ';';
        if (i < 8) {
            Put_Num(b, (fg ? 30 : 40) + i);
        } else if (i < 16) {
            Put_Num(b, (fg ? 90 : 100) + i - 8);
        } else {
            b += fg ? "38;5;" : "48;5;";
            Put_Num(b, i);
        }
    } else {
        b += fg ? ";38;2;" : ";48;2;";
        Put_Num(b, static_cast<int>(c >> 16 & 0xFF));
        b += ';';
        Put_Num(b, static_cast<int>(c >> 8 & 0xFF));
        b += ';';
        Put_Num(b, static_cast<int>(c & 0xFF));
    }
}

void Set_Pen(render_state& rs, const term_cell& t) {
    if (rs.pen_known && rs.pen.fg == t.fg && rs.pen.bg == t.bg && rs.pen.attrs == t.attrs) return;
    std::string& b = rs.buf;
    b += "\x1b[0";
    if (t.attrs & TA_BOLD) b += ";1";
    if (t.attrs & TA_ITALIC) b += ";3";
    if (t.attrs & TA_UNDERLINE) b += ";4";
    if (t.attrs & TA_BLINK) b += ";5";
    if (t.attrs & TA_REVERSE) b += ";7";
    if (t.attrs & TA_STRIKE) b += ";9";
    if (t.fg != 0) Put_Colour(b, t.fg, true);
    if (t.bg != 0) Put_Colour(b, t.bg, false);
    b += 'm';
    rs.pen = t;
    rs.pen_known = true;
}

void Put_Char(render_state& rs, std::uint32_t cp) {
    // Cells hold what libvterm printed, but a control character must never
    // reach the terminal as one.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) cp = '?';
    char u[4];
    int n = Utf8_Encode(static_cast<char32_t>(cp), u);
    rs.buf.append(u, static_cast<std::size_t>(n));
}

// Characters that some terminal shows two columns wide: the East Asian
// wide and full-width blocks, Hangul, the emoji planes.
bool Maybe_Wide(std::uint32_t cp) {
    return cp >= 0x1100 &&
           ((cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xA960 && cp <= 0xA97F) ||
            (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE10 && cp <= 0xFE6F) ||
            (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F000 && cp <= 0x1FAFF) ||
            (cp >= 0x20000 && cp <= 0x3FFFD));
}

bool Is_Blank(const term_cell& t) {
    return t.width == 1 && t.chars[0] == ' ' && t.chars[1] == 0 && !(t.attrs & (TA_REVERSE | TA_UNDERLINE | TA_STRIKE));
}

// Draws the changed cells of columns [lo, hi) of row r, cell(c) giving
// what column c is to show; the cells from same_from on show `same`
// already and are to go on showing it.
template <class Cell>
void Draw_Row(render_state& rs, int r, int lo, int hi, int cols, Cell cell, int same_from = INT_MAX,
              const term_cell& same = {}) {
    shown_grid& g = rs.shown;
    shown_cell* shown = g.cells.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(rs.cols);
    for (int c = lo; c < hi; ++c) {
        term_cell t = cell(c);
        const shown_cell p = Shown_Pack(t);
        if (t.width == 0) {
            Shown_Set(g, shown[c], p, t);
            continue;
        }
        if (Shown_Same(g, shown[c], p, t) && (t.width == 1 || Shown_Width(shown[c + 1]) == 0)) continue;
        Move_To(rs, r, c, true);
        Set_Pen(rs, t);
        if (Is_Blank(t)) {
            // Blanks are erased, not written: fewer bytes, and the cells stay
            // empty as the session's own screen has them.
            int e = c + 1;
            while (e < cols && e < same_from && cell(e) == t) ++e;
            const bool to_end = e == cols || (e == same_from && same == t);
            const int set_end = e;
            if (to_end) e = cols;
            std::string& b = rs.buf;
            if (to_end) {
                b += "\x1b[K";
            } else {
                b += "\x1b[";
                if (e - c > 1) Put_Num(b, e - c);
                b += 'X';
            }
            for (int k = c; k < set_end; ++k) Shown_Set(g, shown[k], p, t);
            c = e - 1;
            continue;
        }
        for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && t.chars[k] != 0; ++k) Put_Char(rs, t.chars[k]);
        // What is left of a wide character written over on its left half:
        // a narrow one and the right half, which shows nothing.
        if (t.width == 2 && !Maybe_Wide(t.chars[0])) rs.buf += ' ';
        Shown_Set(g, shown[c], p, t);
        if (t.width == 2) {
            term_cell half;
            half.chars[0] = 0;
            half.width = 0;
            Shown_Set(g, shown[c + 1], Shown_Pack(half), half);
        }
        int next = c + t.width;
        if (next >= cols) {
            rs.cur_row = -1;  // in the pending-wrap state: where it is depends on the terminal
            rs.cur_col = -1;
        } else if (t.width == 1 && Maybe_Wide(t.chars[0])) {
            // A wide character cut to one cell (its right half written over):
            // the terminal may give it two columns, so where its cursor is
            // and what the next column shows are not known.
            rs.cur_row = -1;
            rs.cur_col = -1;
            term_cell unknown;
            unknown.chars[0] = 0;
            unknown.width = 0;
            Shown_Set(g, shown[next], Shown_Pack(unknown), unknown);
            if (next == hi) ++hi;
        } else {
            rs.cur_col = next;
        }
    }
}

// The cursor as the front program asked for it; what the terminal was
// told is in tty_state, which the restore undoes.
void Put_Cursor_Look(render_state& rs, const screen& scr) {
    std::string& b = rs.buf;
    if (scr.cursor_style != tty_state.cursor_style) {
        b += "\x1b[";
        Put_Num(b, scr.cursor_style);
        b += " q";
        tty_state.cursor_style = scr.cursor_style;
    }
    const std::string& colour = scr.cursor_colour;
    if (colour.size() < sizeof tty_state.cursor_colour && colour != tty_state.cursor_colour) {
        if (colour.empty()) {
            b += "\x1b]112\a";
        } else {
            b += "\x1b]12;";
            b += colour;
            b += '\a';
        }
        std::memcpy(tty_state.cursor_colour, colour.c_str(), colour.size() + 1);
    }
}

// The shown rows are not the store's (a window, the history view): no
// tail of theirs is known.
void Forget_Tails(render_state& rs) {
    for (shown_tail& t : rs.tails) t.from = rs.cols;
}

}  // namespace

void Render_Invalidate(render_state& rs) { rs.full = true; }

std::string Render_Sanitise_Title(std::string_view title) {
    std::string out;
    std::size_t i = 0;
    while (i < title.size() && out.size() < 256) {
        const std::size_t at = i;
        const char32_t cp = Utf8_Next(title, i);
        if (cp == utf8_replacement && i - at == 1) continue;  // a byte of no character
        if (!(cp < 0x20 || (cp >= 0x7F && cp < 0xA0))) out.append(title.substr(at, i - at));
    }
    return out;
}

void Render_Frame(render_state& rs, history_view& hv, tty_queue& out, screen& scr, std::uint16_t sid,
                  std::string_view title_given, std::string_view notice) {
    rs.buf.clear();
    if (rs.shown_sid != sid || rs.rows != scr.rows || rs.cols != scr.cols) rs.full = true;
    if (rs.full) {
        rs.rows = scr.rows;
        rs.cols = scr.cols;
        Shown_Reset(rs.shown, static_cast<std::size_t>(scr.rows) * static_cast<std::size_t>(scr.cols));
        rs.tails.assign(static_cast<std::size_t>(scr.rows), shown_tail{});
        rs.shown_sid = sid;
        rs.buf += "\x1b[?25l\x1b[0m\x1b[H\x1b[2J";
        rs.cursor_shown = false;
        rs.pen = term_cell{};
        rs.pen_known = true;
        rs.cur_row = 0;
        rs.cur_col = 0;
        Vt_Mark_All(scr);
    }
    std::string title = Render_Sanitise_Title(title_given);
    if (!rs.title_known || title != rs.title_shown) {
        rs.buf += "\x1b]2;";
        rs.buf += title;
        rs.buf += '\a';
        rs.title_shown = std::move(title);
        rs.title_known = true;
    }
    Put_Cursor_Look(rs, scr);
    int row, col;
    bool visible;
    if (View_Showing(hv, sid)) {
        // The history view covers the screen: every row is compared, since
        // the screen's rows it shows may change beneath it.
        View_Build(hv, scr);
        Forget_Tails(rs);
        for (int r = 0; r < scr.rows; ++r) {
            const term_cell* cells = &hv.cells[static_cast<std::size_t>(r) * static_cast<std::size_t>(scr.cols)];
            Draw_Row(rs, r, 0, scr.cols, scr.cols, [cells](int c) { return cells[c]; });
        }
        visible = View_Cursor(hv, row, col);
        if (!visible) {
            row = 0;
            col = 0;
        }
    } else {
        if (scr.any_dirty) {
            // What the server tells of the session's input (a paste cut
            // short), right-aligned in reverse video over its top row.
            std::vector<term_cell> note;
            for (std::size_t i = 0; i < notice.size() && note.size() < static_cast<std::size_t>(scr.cols); ++i) {
                term_cell t;
                t.chars[0] = static_cast<unsigned char>(notice[i]);  // ASCII
                t.attrs = TA_REVERSE;
                note.push_back(t);
            }
            const int note_from = scr.cols - static_cast<int>(note.size());
            // A window over the screen: its cells are not the store's.
            const bool plain = scr.overlay_count == 0 && note.empty();
            if (!plain) Forget_Tails(rs);
            for (int r = 0; r < scr.rows; ++r) {
                const row_span d = scr.st.damage[static_cast<std::size_t>(r)];
                if (d.lo >= d.hi) continue;
                // One cell more on each side: a wide character whose half
                // changed is drawn whole, or its other half blanked.
                const int lo = std::max(d.lo - 1, 0), hi = std::min(d.hi + 1, scr.cols);
                auto cell = [&scr, r](int c) { return Screen_Cell(scr, r, c); };
                if (r == 0 && !note.empty()) {
                    Draw_Row(rs, r, lo, hi, scr.cols, [&](int c) {
                        if (c >= note_from) return note[static_cast<std::size_t>(c - note_from)];
                        term_cell t = cell(c);
                        // A wide character the notice would cut goes whole.
                        if (c == note_from - 1 && t.width == 2) return term_cell{};
                        return t;
                    });
                    continue;
                }
                if (!plain) {
                    Draw_Row(rs, r, lo, hi, scr.cols, cell);
                    continue;
                }
                // Where the row ends in cells the terminal shows already,
                // those are not compared again.
                const row_tail& st = Store_Tail(scr.st, r);
                term_cell clean = Term_Cell(scr.st, st.clean);
                shown_tail& was = rs.tails[static_cast<std::size_t>(r)];
                const int same_from = clean == was.cell ? std::max<int>(st.clean_from, was.from) : scr.cols;
                Draw_Row(rs, r, lo, std::min(hi, same_from), scr.cols, cell, same_from, clean);
                // The row shows the store's row now, cell for cell.
                was.cell = clean;
                was.from = st.clean_from;
            }
        }
        Screen_Cursor(scr, row, col);
        visible = scr.st.cursor_visible;
    }
    if (!rs.buf.empty() || scr.cursor_dirty) {
        Move_To(rs, row, col, false);
        if (visible && !rs.cursor_shown) {
            rs.buf += "\x1b[?25h";
            rs.cursor_shown = true;
        } else if (!visible && rs.cursor_shown) {
            Hide_Cursor(rs);
        }
    }
    Vt_Clear_Dirty(scr);
    rs.full = false;
    if (!rs.buf.empty()) {
        Tty_Write(out, rs.buf.data(), rs.buf.size());
        ++rs.frames;
    }
}

}  // namespace platform::server
