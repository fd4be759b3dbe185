/*
 * Lets the user scroll back through a session's history, laid over its live screen, and search it.
 * Keys and wheel turns change only the state in history_view and mark the screen dirty; View_Build
 * then composes the cells to show from that state, and View_Cursor places the cursor from the size
 * View_Build noted. History rows and screen rows share one numbering, so scrolling and searching
 * run across both without a seam. A view belongs to one session, and asking about or sending a key
 * for another closes it.
 */
#include "platform/server/tty/view.h"

#include <algorithm>

#include "platform/base/cp437.h"
#include "platform/base/utf8.h"

namespace platform::server {

namespace {

// Nothing of the last view is kept but the way to the sessions' screens.
void Forget(history_view& hv) {
    // Taken out first, because assigning a fresh history_view would clear it, and View_Close needs
    // it to reach the screen.
    auto screen_of = std::move(hv.screen_of);
    hv = history_view{};
    hv.screen_of = std::move(screen_of);
}

constexpr std::uint8_t SCAN_BACKSPACE = 0x0E, SCAN_ENTER = 0x1C, SCAN_HOME = 0x47, SCAN_UP = 0x48, SCAN_PGUP = 0x49,
                       SCAN_END = 0x4F, SCAN_DOWN = 0x50, SCAN_PGDN = 0x51;

// A key without a character (cursor and editing keys give 0 or 0xE0).
bool Special(const mon_packet& rec) { return rec.chChar == 0 || rec.chChar == 0xE0; }
bool Shifted(const mon_packet& rec) { return (rec.fsState & (KBDSTF_LEFTSHIFT | KBDSTF_RIGHTSHIFT)) != 0; }
bool Ctrl_Or_Alt(const mon_packet& rec) { return (rec.fsState & (KBDSTF_CONTROL | KBDSTF_ALT)) != 0; }
bool View_Page_Key(const mon_packet& rec) {
    return Special(rec) && (rec.chScan == SCAN_PGUP || rec.chScan == SCAN_PGDN) && Shifted(rec) && !Ctrl_Or_Alt(rec);
}

// Rows are numbered through: history holds first to next - 1, and screen row r is next + r. A view
// whose top is next therefore shows exactly the live screen.
std::uint64_t Bottom(const screen& s) { return s.hist.next; }

void Changed(screen& s) {
    // The loop draws a frame when the front screen says so.
    s.any_dirty = true;
    s.cursor_dirty = true;
}

// Callers may pass a top out of range: 0 stands for the oldest row still kept, and anything past
// the bottom ends at the live screen.
void Move_To(history_view& hv, screen& s, std::uint64_t top) {
    hv.top = std::clamp(top, s.hist.first, Bottom(s));
    Changed(s);
}

// Row n of the view's rows (history, then the screen) as text, with the
// column of each byte.
void Row_Text(const screen& s, std::uint64_t n, std::string& text, std::vector<std::uint16_t>* cols) {
    const history& h = s.hist;
    if (n < h.next) {
        History_Text(h, n, text, cols);
        return;
    }
    text.clear();
    if (cols) cols->clear();
    const int r = static_cast<int>(n - h.next);
    for (int c = 0; c < s.cols; ++c) {
        const term_cell t = Screen_Cell(s, r, c);
        // The second half of a wide character has no text of its own, but its column still counts:
        // after a wide character in column 4 the next one is in column 6.
        if (t.width == 0) continue;
        for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && t.chars[k] != 0; ++k) {
            char u[4];
            const int len = Utf8_Encode(static_cast<char32_t>(t.chars[k]), u);
            text.append(u, static_cast<std::size_t>(len));
            // One entry per byte, so that a byte offset from a text search gives a column
            // directly.
            if (cols) cols->insert(cols->end(), static_cast<std::size_t>(len), static_cast<std::uint16_t>(c));
        }
    }
}

// Looks for the query from row `from` on, earlier or later, as far as the
// rows go; the view moves to show what it finds.
void Find(history_view& hv, screen& s, bool earlier) {
    if (hv.query.empty()) return;
    const history& h = s.hist;
    const std::uint64_t end = h.next + static_cast<std::uint64_t>(s.rows);  // past the screen's last row
    std::uint64_t n;
    // With a match, the search goes on from the row next to it, so a row is visited once however
    // often it holds the query. Without one, it starts at the bottom row of the view.
    if (hv.found) {
        if (earlier ? hv.found_row == h.first : hv.found_row + 1 >= end) {
            hv.note = "no more matches: " + hv.query;
            Changed(s);
            return;
        }
        n = earlier ? hv.found_row - 1 : hv.found_row + 1;
    } else {
        n = std::min(hv.top + static_cast<std::uint64_t>(s.rows) - 1, end - 1);
    }
    n = std::max(n, h.first);
    std::string text;
    std::vector<std::uint16_t> cols;
    for (;;) {
        Row_Text(s, n, text, nullptr);
        std::size_t at = earlier ? text.rfind(hv.query) : text.find(hv.query);
        if (at != std::string::npos) {
            Row_Text(s, n, text, &cols);  // the columns only of the row that holds it
            at = earlier ? text.rfind(hv.query) : text.find(hv.query);
            hv.found = true;
            hv.found_row = n;
            // The match is found in bytes but highlighted in columns: first byte in column 5 and
            // last in column 6 give a length of 6 - 5 + 1 = 2.
            hv.found_col = cols[at];
            hv.found_len = cols[at + hv.query.size() - 1] - hv.found_col + 1;
            hv.note.clear();
            const auto rows = static_cast<std::uint64_t>(s.rows);
            // A match out of sight is put about mid-view: with 24 rows, row 50 gives top 38. One
            // already in sight leaves the view where it is.
            if (n < hv.top || n >= hv.top + rows) Move_To(hv, s, n > rows / 2 ? n - rows / 2 : 0);
            Changed(s);
            return;
        }
        if (earlier ? n == h.first : n + 1 >= end) break;
        n = earlier ? n - 1 : n + 1;
    }
    // A failed search leaves found and found_row alone, so the last match stays highlighted.
    hv.note = (hv.found ? "no more matches: " : "not found: ") + hv.query;
    Changed(s);
}

void Open(history_view& hv, screen& s, std::uint16_t sid) {
    Forget(hv);
    hv.open = true;
    hv.sid = sid;
    const std::uint64_t rows = static_cast<std::uint64_t>(s.rows);
    // Starts one page above the live screen: with next 100 and 24 rows the top is 76. With less
    // than a page of history, it starts at the oldest row and the screen's first rows fill the
    // rest.
    Move_To(hv, s, Bottom(s) > rows ? Bottom(s) - rows : 0);
}

// Takes every key while the prompt is open, also those it has no use for, so none reaches the
// session.
bool Prompt_Key(history_view& hv, screen& s, const mon_packet& rec) {
    if (rec.chScan == SCAN_ENTER && (rec.chChar == '\r' || rec.chChar == '\n')) {
        hv.prompt = false;
        // Enter on an empty prompt only closes it; the earlier query and match stay.
        if (!hv.typed.empty()) {
            hv.query = hv.typed;
            hv.found = false;
            Find(hv, s, true);
        }
    } else if (rec.chChar == 0x1B) {
        hv.prompt = false;
    } else if (rec.chScan == SCAN_BACKSPACE && rec.chChar == 0x08) {
        // One character off, whole: the continuation bytes of UTF-8 first.
        while (!hv.typed.empty() && (static_cast<unsigned char>(hv.typed.back()) & 0xC0) == 0x80) hv.typed.pop_back();
        // For é (C3 A9) the loop above took A9, and this takes C3.
        if (!hv.typed.empty()) hv.typed.pop_back();
    } else if (!Special(rec) && rec.chChar >= 0x20 && rec.chChar != 0x7F && !Ctrl_Or_Alt(rec)) {
        if (hv.typed.size() < 200) hv.typed += static_cast<char>(rec.chChar);
    }
    Changed(s);
    return true;
}

}  // namespace

// True means the view has used the key up; false leaves it to the caller.
bool View_Key(history_view& hv, screen& front, std::uint16_t sid, const mon_packet& rec) {
    const bool release = (rec.DDFlags & DDF_RELEASE) != 0;
    if (!hv.open || hv.sid != sid) {
        if (hv.open) View_Close(hv);
        // Shift+PgUp and Shift+PgDn are the view's, open or not.
        if (!View_Page_Key(rec)) return false;
        // Only a press of Shift+PgUp opens the view, and only when the session may keep history.
        // The releases and Shift+PgDn are still swallowed, as true is returned either way.
        if (!release && rec.chScan == SCAN_PGUP && front.hist.limit > 0) Open(hv, front, sid);
        return true;
    }
    if (release) return true;
    if (hv.prompt) return Prompt_Key(hv, front, rec);
    const auto rows = static_cast<std::uint64_t>(front.rows);
    const bool plain = !Ctrl_Or_Alt(rec);
    if (Special(rec) && plain) {
        switch (rec.chScan) {
            case SCAN_PGUP:
                // The rows are unsigned, so the subtraction is guarded: top 10 less 24 rows would
                // wrap round to a huge number and land at the bottom.
                Move_To(hv, front, hv.top > rows ? hv.top - rows : 0);
                return true;
            case SCAN_UP:
                Move_To(hv, front, hv.top > 0 ? hv.top - 1 : 0);
                return true;
            case SCAN_HOME:
                Move_To(hv, front, 0);
                return true;
            case SCAN_PGDN:
            case SCAN_DOWN:
                // Reaching the bottom does not close the view, the next step down does: from top
                // 90 with next 100, PgDn stops at 100 and a second one closes.
                if (hv.top >= Bottom(front)) {
                    View_Close(hv);  // past the bottom
                } else {
                    Move_To(hv, front, hv.top + (rec.chScan == SCAN_PGDN ? rows : 1));
                }
                return true;
            case SCAN_END:
                View_Close(hv);
                return true;
            default:
                break;
        }
    }
    if (plain && !Special(rec)) {
        switch (rec.chChar) {
            case 0x1B:
            case 'q':
                View_Close(hv);
                return true;
            case '/':
                // The old query is replaced only on Enter, so leaving the prompt with Esc keeps n
                // and N searching for it.
                hv.prompt = true;
                hv.typed.clear();
                hv.note.clear();
                Changed(front);
                return true;
            case 'n':
                Find(hv, front, true);
                return true;
            case 'N':
                Find(hv, front, false);
                return true;
            default:
                break;
        }
    }
    // A key the view has no use for closes it and goes on to the caller, so typing leads straight
    // back to the session.
    View_Close(hv);
    return false;
}

// Expects the view to be open on this screen: neither hv.open nor hv.sid is looked at here.
void View_Wheel(history_view& hv, screen& front, bool up) {
    constexpr std::uint64_t rows = 3;  // a turn of the wheel, as terminals scroll their own
    if (up) {
        Move_To(hv, front, hv.top > rows ? hv.top - rows : 0);
    } else if (hv.top >= Bottom(front)) {
        View_Close(hv);
    } else {
        Move_To(hv, front, hv.top + rows);
    }
}

void View_Close(history_view& hv) {
    if (!hv.open) return;
    // The live screen has to be drawn over the view again. This comes before Forget, which resets
    // the sid it is looked up by.
    if (screen* s = hv.screen_of ? hv.screen_of(hv.sid) : nullptr) Vt_Mark_All(*s);
    Forget(hv);
}

// Not a plain query: a view left open on another session is closed here.
bool View_Showing(history_view& hv, std::uint16_t sid) {
    if (hv.open && hv.sid != sid) View_Close(hv);
    return hv.open;
}

// The layers go on in order, later ones covering earlier: rows, match, label, then prompt or note.
// With next 100, top 90 and 24 rows, view rows 0 to 9 are history 90 to 99 and the rest are screen
// rows 0 to 13.
void View_Build(history_view& hv, const screen& scr) {
    const history& h = scr.hist;
    hv.rows = scr.rows;
    hv.cols = scr.cols;
    hv.top = std::clamp(hv.top, h.first, h.next);  // rows the bound has let go of are gone
    hv.cells.assign(static_cast<std::size_t>(scr.rows) * static_cast<std::size_t>(scr.cols), term_cell{});
    std::vector<term_cell> row;
    for (int r = 0; r < scr.rows; ++r) {
        term_cell* out = &hv.cells[static_cast<std::size_t>(r) * static_cast<std::size_t>(scr.cols)];
        const std::uint64_t n = hv.top + static_cast<std::uint64_t>(r);
        if (n < h.next) {
            History_Cells(h, n, scr.cols, row);
            std::copy(row.begin(), row.end(), out);
        } else if (n - h.next < static_cast<std::uint64_t>(scr.rows)) {
            for (int c = 0; c < scr.cols; ++c) out[c] = Screen_Cell(scr, static_cast<int>(n - h.next), c);
        }
        if (hv.found && n == hv.found_row) {
            // Toggled, not set, so that a match in text already in reverse video stands out too.
            // The bound on cols matters when the screen has become narrower since the search.
            for (int c = hv.found_col; c < hv.found_col + hv.found_len && c < scr.cols; ++c) out[c].attrs ^= TA_REVERSE;
        }
    }
    // The label, right-aligned in reverse video on the top row.
    // Text in reverse video from column c, a cell per character.
    auto put_text = [&](int r, int c, const std::string& text) {
        term_cell* out = &hv.cells[static_cast<std::size_t>(r) * static_cast<std::size_t>(scr.cols)];
        // A wide character whose half the text covers goes whole.
        if (c > 0 && out[c].width == 0) out[c - 1] = term_cell{};
        for (std::size_t i = 0; i < text.size() && c < scr.cols;) {
            term_cell t;
            t.chars[0] = Utf8_Next(text, i);
            t.attrs = TA_REVERSE;
            out[c++] = t;
        }
        // The other end: text that stopped on the first half of a wide character leaves its second
        // half here, which is blanked.
        if (c < scr.cols && out[c].width == 0) out[c] = term_cell{};
    };
    std::string label = "[history " + std::to_string(h.next - hv.top) + "/" + std::to_string(History_Size(h));
    if (h.lost > 0) label += ", " + std::to_string(h.lost) + " dropped: out of memory";
    label += "]";
    // The label is ASCII, so its bytes are its cells: "[history 24/100]" has 16 and starts at
    // column 64 of 80. On a narrower screen it starts at 0 and is cut off at the right.
    put_text(0, std::max(0, scr.cols - static_cast<int>(label.size())), label);
    if (hv.prompt || !hv.note.empty()) {
        term_cell* out = &hv.cells[static_cast<std::size_t>(scr.rows - 1) * static_cast<std::size_t>(scr.cols)];
        std::fill(out, out + scr.cols, term_cell{});
        put_text(scr.rows - 1, 0, hv.prompt ? "/" + hv.typed : hv.note);
        if (hv.prompt) {
            for (int c = 0; c < scr.cols; ++c) out[c].attrs = 0;  // a prompt in plain video
        }
    }
}

bool View_Cursor(history_view& hv, int& row, int& col) {
    if (!hv.prompt) return false;
    int chars = 0;
    // Counts characters, not bytes: Utf8_Next moves i on by a whole one. A typed "é1" is three
    // bytes but two characters, which puts the cursor in column 3, after the slash.
    for (std::size_t i = 0; i < hv.typed.size(); ++chars) (void)Utf8_Next(hv.typed, i);
    row = hv.rows - 1;
    col = std::min(1 + chars, hv.cols - 1);
    return true;
}

}  // namespace platform::server
