#include "platform/server/vt/vt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace platform::server {

namespace {

vt_screen& Of(void* user) { return *static_cast<vt_screen*>(user); }

void On_Cursor_Moved(void* user) {
    vt_screen& s = Of(user);
    s.cursor_dirty = true;
    if (s.cursor_moved) s.cursor_moved(s);
}

void On_Prop_Changed(VTermProp prop, void* user) {
    vt_screen& s = Of(user);
    if (prop == VTERM_PROP_TITLE) s.title_changed = true;
    if (prop == VTERM_PROP_CURSORVISIBLE) s.cursor_dirty = true;
    // What the user's terminal is asked for while this screen is in front.
    if (prop == VTERM_PROP_MOUSE) s.mouse_mode = s.st.mouse;
    if (prop == VTERM_PROP_ALTSCREEN) s.alt_screen = s.st.active == 1;
    if (prop == VTERM_PROP_CURSORSHAPE || prop == VTERM_PROP_CURSORBLINK) {
        // DECSCUSR 1..6: block, underline, bar, each blinking then steady.
        int style = 0;
        switch (s.st.cursor_shape) {
            case VTERM_PROP_CURSORSHAPE_UNDERLINE:
                style = 3;
                break;
            case VTERM_PROP_CURSORSHAPE_BAR_LEFT:
                style = 5;
                break;
            default:
                style = 1;
                break;
        }
        if (!s.st.cursor_blink) ++style;
        if (style == 1) style = 0;  // what DECSCUSR 0 and a reset give
        if (style != s.cursor_style) {
            s.cursor_style = style;
            s.cursor_dirty = true;
        }
    }
}

void On_Bell(void* user) { ++Of(user).bells; }

// What a colour may be spelled with: names, #rgb, rgb:r/g/b. Nothing else
// reaches the user's terminal.
bool Colour_Spec(std::string_view v) {
    if (v.empty() || v.size() > CURSOR_COLOUR_MAX) return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '#' || c == ':' ||
               c == '/' || c == '.';
    });
}

void Set_Cursor_Colour(vt_screen& s, std::string_view v) {
    if (s.cursor_colour == v) return;
    s.cursor_colour.assign(v);
    s.cursor_dirty = true;
}

// A write of the clipboard (OSC 52), to go to the user's terminal when the
// screen is in front: selections and base64 only, bounded. A query ('?')
// is never passed on nor answered: a program may write the clipboard, never
// read it.
void Take_Clipboard(vt_screen& s, std::string_view c) {
    const std::size_t semi = c.find(';');
    if (!s.clipboard_on || semi == std::string_view::npos) return;
    const std::string_view sel = c.substr(0, semi), data = c.substr(semi + 1);
    const bool sel_ok = sel.size() <= 16 && std::all_of(sel.begin(), sel.end(), [](char ch) {
                            return std::string_view("cpqs01234567").find(ch) != std::string_view::npos;
                        });
    const bool data_ok = data.size() <= CLIPBOARD_MAX && std::all_of(data.begin(), data.end(), [](char ch) {
                             return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                                    ch == '+' || ch == '/' || ch == '=';
                         });
    if (!sel_ok || !data_ok) return;
    s.clipboard = "\x1b]52;";
    s.clipboard += sel;
    s.clipboard += ';';
    s.clipboard += data;
    s.clipboard += '\a';
}

// The cursor's colour (OSC 12, OSC 112 to reset); a query is not answered,
// the user's terminal's colours being its own. libvterm leaves these to the
// fallbacks.
int On_Osc(const char* command, std::size_t len, void* user) {
    vt_screen& s = Of(user);
    const std::string_view c(command, len);
    if (c.starts_with("52;")) {
        Take_Clipboard(s, c.substr(3));
        return 1;
    }
    if (c == "112" || c.starts_with("112;")) {
        Set_Cursor_Colour(s, "");
        return 1;
    }
    if (!c.starts_with("12;")) return 0;
    std::string_view v = c.substr(3);
    v = v.substr(0, v.find(';'));  // the colours after it are for OSC 13 on
    if (Colour_Spec(v)) Set_Cursor_Colour(s, v);
    return 1;
}

void On_Scrolled_Off(const store& st, const store_cell* row, int used, void* user) {
    History_Push(Of(user).hist, st, row, used);
}

void On_Output(const char* bytes, std::size_t len, void* user) {
    vt_screen& s = Of(user);
    if (s.answer) s.answer(bytes, len, s.answer_user);
}

// Answers to the window reports of a screen's program: text area and
// screen in characters (CSI 18 t, CSI 19 t), and, where the user's terminal
// tells its pixel size, the text area and a cell in pixels (CSI 14 t,
// CSI 16 t). libvterm leaves them to the fallbacks.
int On_Csi(const char* leader, const long args[], int argcount, const char* intermed, char command, void* user) {
    if (command != 't' || (leader && *leader) || (intermed && *intermed) || argcount < 1) return 0;
    vt_screen& s = *static_cast<vt_screen*>(user);
    if (!s.answer) return 0;
    unsigned short xpixel = 0, ypixel = 0;
    char buf[48];
    int n = 0;
    switch (CSI_ARG(args[0])) {
        case 18:
            n = std::snprintf(buf, sizeof buf, "\x1b[8;%d;%dt", s.rows, s.cols);
            break;
        case 19:
            n = std::snprintf(buf, sizeof buf, "\x1b[9;%d;%dt", s.rows, s.cols);
            break;
        case 14:
        case 16:
            if (s.pixels) s.pixels(xpixel, ypixel);
            if (xpixel == 0 || ypixel == 0) return 1;  // unknown: no answer, as a terminal without it
            if (CSI_ARG(args[0]) == 14)
                n = std::snprintf(buf, sizeof buf, "\x1b[4;%u;%ut", unsigned{ypixel}, unsigned{xpixel});
            else n = std::snprintf(buf, sizeof buf, "\x1b[6;%d;%dt", ypixel / s.rows, xpixel / s.cols);
            break;
        default:
            return 0;  // the other window operations are the user's terminal's, not a session's
    }
    if (n > 0) s.answer(buf, static_cast<std::size_t>(n), s.answer_user);
    return 1;
}

const VTermParserCallbacks size_fallbacks = {nullptr, nullptr, nullptr, On_Csi, On_Osc, nullptr, nullptr};

std::uint32_t Colour_Code(const VTermColor& c, bool fg) {
    if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return 0;
    if (VTERM_COLOR_IS_INDEXED(&c)) return COLOUR_INDEXED | c.indexed.idx;
    return COLOUR_RGB | static_cast<std::uint32_t>(c.rgb.red) << 16 | static_cast<std::uint32_t>(c.rgb.green) << 8 |
           c.rgb.blue;
}

void Write_Vterm(vt_screen& s, const unsigned char* p, std::size_t n) {
    if (n > 0) vterm_input_write(s.vt.get(), reinterpret_cast<const char*>(p), n);
}

// Bytes as they came, for libvterm and the tee.
void Write(vt_screen& s, const unsigned char* p, std::size_t n) {
    if (n == 0) return;
    if (s.tee) s.tee(reinterpret_cast<const char*>(p), n, s.tee_user);
    Write_Vterm(s, p, n);
}

// libvterm 0.1.4 gives its fallback only the last piece of an OSC string
// that came in more writes than one (a clipboard write of a few kilobytes
// spans reads of the pty): the start of one that is not finished at the end
// of a feed is held until its end, up to OSC_HOLD_MAX bytes. Past that it
// goes on in pieces, where its start, and with it its meaning, is lost.
void Hold(vt_screen& s, const unsigned char* p, std::size_t n) {
    if (s.osc_held.size() + n <= OSC_HOLD_MAX) {
        s.osc_held.append(reinterpret_cast<const char*>(p), n);
        return;
    }
    Write(s, reinterpret_cast<const unsigned char*>(s.osc_held.data()), s.osc_held.size());
    s.osc_held.clear();
    Write(s, p, n);
}

// What ends (or abandons) a string in libvterm's parser.
bool String_End(unsigned char c) { return c == 0x07 || c == 0x18 || c == 0x1A || c == 0x1B; }

// Where the next character lands on a row this path may write: false
// when the cursor is not at a row's left edge or the row is double.
bool Direct_Row(const vt_screen& s, int& row) {
    VTermPos pos;
    vterm_state_get_cursorpos(s.st.state, &pos);
    if (pos.col != 0 || pos.row < 0 || pos.row >= s.rows) return false;
    const VTermLineInfo* info = vterm_state_get_lineinfo(s.st.state, pos.row);
    row = pos.row;
    return !info->doublewidth && !info->doubleheight;
}

void Wrap(vt_screen& s) { Write_Vterm(s, reinterpret_cast<const unsigned char*>("\r\n"), 2); }

// Writes the line [p, nl] (a plain_line, its cursor on a Direct_Row).
void Write_Direct(vt_screen& s, const unsigned char* p, const unsigned char* nl, const unsigned char* last, int row) {
    int col = 0;
    while (p < last) {
        const unsigned char c = *p;
        if (c == '\r') {
            col = 0;
            ++p;
            continue;
        }
        if (c == 0x1B) {
            const unsigned char* m = p + 2;
            while (*m != 'm') ++m;
            Write_Vterm(s, p, static_cast<std::size_t>(m + 1 - p));
            p = m + 1;
            continue;
        }
        const unsigned char* e = p;
        while (e < last && *e >= 0x20 && *e < 0x7F) ++e;
        while (p < e) {
            if (col == s.cols) {
                Wrap(s);
                if (!Direct_Row(s, row)) {  // onto a double-width line: libvterm goes on
                    Write_Vterm(s, p, static_cast<std::size_t>(nl + 1 - p));
                    return;
                }
                col = 0;
            }
            const int n = static_cast<int>(std::min<std::ptrdiff_t>(e - p, s.cols - col));
            Store_Put_Ascii(s.st, row, col, p, n);
            col += n;
            p += n;
        }
    }
    if (col == s.cols) {
        Wrap(s);
        col = 0;
    }
    std::string& m = s.synth;
    m.clear();
    if (col > 0) {
        m = "\x1b[";
        m += std::to_string(col);
        m += 'C';
    }
    m += static_cast<char>(*last);
    Write_Vterm(s, reinterpret_cast<const unsigned char*>(m.data()), m.size());
    Write_Vterm(s, last + 1, static_cast<std::size_t>(nl - last));
}

// libvterm 0.1.4 keeps the margins over a resize even when the screen has
// become too small for them, and then scrolls regions that are upside down
// (writing out of its buffers). After a resize the margins are the whole
// screen again, as xterm and tmux make them, and the cursor stays where it
// is (a pending wrap aside).
void Reset_Margins(vt_screen& s) {
    VTermPos pos;
    vterm_state_get_cursorpos(s.st.state, &pos);
    std::string reset = "\x1b[r\x1b[s\x1b[" + std::to_string(pos.row + 1) + ";" + std::to_string(pos.col + 1) + "H";
    Write(s, reinterpret_cast<const unsigned char*>(reset.data()), reset.size());
    s.scan.region_set = s.scan.lr_set = false;
}

}  // namespace

term_cell Term_Blank(const store& st, const store_cell& c) {
    term_cell t;
    t.fg = Colour_Code(Store_Fg(st, c), true);
    t.bg = Colour_Code(Store_Bg(st, c), false);
    if (Store_Reverse(st, c)) t.attrs |= TA_REVERSE;
    return t;
}

term_cell Term_Cell(const store& st, const store_cell& c) {
    term_cell t;
    if (c.ch != CELL_WIDE_RIGHT && (c.ch & CELL_MULTI)) {
        const auto& e = st.multi[c.ch & ~CELL_MULTI];
        for (std::size_t k = 0; k < e.size() && e[k] != 0; ++k) t.chars[k] = e[k];
    } else {
        t.chars[0] = c.ch == 0 ? U' ' : c.ch;
    }
    t.fg = Colour_Code(Store_Fg(st, c), true);
    t.bg = Colour_Code(Store_Bg(st, c), false);
    t.attrs = static_cast<std::uint8_t>(
        ((c.attrs & SA_BOLD) ? TA_BOLD : 0) | ((c.attrs >> SA_UNDERLINE_SHIFT & 3u) ? TA_UNDERLINE : 0) |
        ((c.attrs & SA_ITALIC) ? TA_ITALIC : 0) | ((c.attrs & SA_BLINK) ? TA_BLINK : 0) |
        (Store_Reverse(st, c) ? TA_REVERSE : 0) | ((c.attrs & SA_STRIKE) ? TA_STRIKE : 0));
    return t;
}

void Vt_Open(vt_screen& s, int rows, int cols) {
    rows = std::clamp(rows, SCREEN_MIN_ROWS, SCREEN_MAX_ROWS);
    cols = std::clamp(cols, SCREEN_MIN_COLS, SCREEN_MAX_COLS);
    s.vt.reset(vterm_new(rows, cols));
    if (!s.vt) throw std::bad_alloc();
    vterm_set_utf8(s.vt.get(), 1);
    s.st = store{};
    s.st.user = &s;
    s.st.cursor_moved = On_Cursor_Moved;
    s.st.prop_changed = On_Prop_Changed;
    s.st.scrolled_off = On_Scrolled_Off;
    s.st.bell = On_Bell;
    history_limit_says says;  // told the user when the server started
    bool bad;                 // so is this
    History_Reset(s.hist, History_Limit_From(std::getenv("KORU_HISTORY"), says));
    Store_Open(s.st, s.vt.get());
    vterm_output_set_callback(s.vt.get(), On_Output, &s);
    vterm_state_set_unrecognised_fallbacks(s.st.state, &size_fallbacks, &s);
    s.rows = rows;
    s.cols = cols;
    s.mouse_mode = VTERM_PROP_MOUSE_NONE;
    s.alt_screen = false;
    s.cursor_style = 0;
    s.cursor_colour.clear();
    s.bells = 0;
    s.title_changed = false;
    s.clipboard.clear();
    s.clipboard_on = Clipboard_From(std::getenv("KORU_CLIPBOARD"), bad);
    s.osc_held.clear();
    s.scan = output_scanner{};  // nothing held for the libvterm before
    s.lines_direct = 0;
    Vt_Mark_All(s);
}

bool Clipboard_From(const char* text, bool& bad) {
    const std::string_view t = text ? text : "";
    bad = !(t.empty() || t == "on" || t == "off");
    return t.empty() || t == "on";
}

std::string Clipboard_Note(const char* program, const char* text) {
    bool bad;
    Clipboard_From(text, bad);
    if (!bad) return "";
    return std::string(program) + ": KORU_CLIPBOARD=" + text +
           " is neither on nor off; the programs' clipboard writes are dropped\n";
}

void Vt_Feed(vt_screen& s, const char* raw, std::size_t raw_len) {
    // The feed as the scanner gives it on: one buffer for every screen (a
    // feed never starts inside another), so a flood leaves one behind at
    // most, not one a session.
    static thread_local std::string scanned;
    static thread_local std::vector<plain_line> lines;
    scanned.resize(raw_len * SCAN_GROWTH + SCAN_SLACK);
    const std::size_t len = Scan_Output(s.scan, raw, raw_len, scanned.data(), lines);
    auto* const p = reinterpret_cast<unsigned char*>(scanned.data());
    std::size_t from = 0;       // not yet given to libvterm
    if (!s.osc_held.empty()) {  // the feed goes on with the string held
        // Where it ends in this feed (after its last byte), or 0.
        std::size_t e = 0;
        bool ends = s.osc_held.back() == 0x1B && len > 0;  // by that ESC, with a backslash or not
        if (ends && p[0] == '\\') e = 1;
        if (!ends) {
            while (e < len && !String_End(p[e])) ++e;
            ends = e < len && !(p[e] == 0x1B && e + 1 == len);  // an ESC last may start the ESC backslash
            if (ends) e += p[e] == 0x1B && p[e + 1] == '\\' ? 2 : 1;
        }
        if (!ends) {
            Hold(s, p, len);
            if (s.st.any_damage) s.any_dirty = true;
            return;
        }
        Hold(s, p, e);
        Write(s, reinterpret_cast<const unsigned char*>(s.osc_held.data()), s.osc_held.size());
        s.osc_held.clear();
        from = e;
    }
    std::size_t end = len;                                   // given to libvterm in this feed; the rest is held
    const bool esc_last = len > from && p[len - 1] == 0x1B;  // may start the ESC backslash that ends it
    if (s.scan.state == output_scanner::string || (esc_last && s.scan.state == output_scanner::escape)) {
        std::size_t i = esc_last ? len - 1 : len;
        while (i > from && p[i - 1] != 0x1B) --i;
        if (i > from && i < len && p[i] == ']') end = i - 1;
    }
    if (s.direct_text) {
        for (const plain_line& l : lines) {
            Write(s, p + from, l.start - from);
            from = l.start;
            int row;
            if (!Direct_Row(s, row)) continue;
            if (s.tee) s.tee(reinterpret_cast<const char*>(p + l.start), l.nl + 1 - l.start, s.tee_user);
            Write_Direct(s, p + l.start, p + l.nl, p + l.last, row);
            ++s.lines_direct;
            from = l.nl + 1;
        }
    }
    Write(s, p + from, end - from);
    if (end < len) Hold(s, p + end, len - end);
    if (s.st.any_damage) s.any_dirty = true;
}

void Vt_Resize(vt_screen& s, int rows, int cols) {
    rows = std::clamp(rows, SCREEN_MIN_ROWS, SCREEN_MAX_ROWS);
    cols = std::clamp(cols, SCREEN_MIN_COLS, SCREEN_MAX_COLS);
    if (rows == s.rows && cols == s.cols) return;
    s.rows = rows;
    s.cols = cols;
    vterm_set_size(s.vt.get(), rows, cols);
    if (s.tee_resize) s.tee_resize(rows, cols, s.tee_user);
    if (s.scan.region_set || s.scan.lr_set) Reset_Margins(s);
    Vt_Mark_All(s);
}

void Vt_Mark_All(vt_screen& s) {
    Store_Damage_All(s.st);
    s.any_dirty = true;
    s.cursor_dirty = true;
}

void Vt_Clear_Dirty(vt_screen& s) {
    Store_Clear_Damage(s.st);
    s.any_dirty = false;
    s.cursor_dirty = false;
}

}  // namespace platform::server
