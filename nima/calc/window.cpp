// The calculator window: eight scratch lines, edited and evaluated in place,
// and the key-code viewer that logs into the same lines.
#include "nima/calc/window.h"

#include <cstring>

#include "nima/calc/eval.h"
#include "nima/calc/format.h"
#include "nima/calc/value_line.h"
#include "nima/state.h"
#include "platform/api/viocalls.h"
#include "platform/base/cp437.h"
#include "platform/base/utf8.h"

namespace nima::calc {

calc_line_rec calc_line[CALC_LINES] = {};
std::int16_t calc_row = 0;
std::int16_t calc_col = 0;
std::int16_t calc_view = 0;
std::int16_t calc_tail_blank = 0;
std::int16_t calc_opened = 0;
char calc_buf[80] = {};

namespace {

constexpr int TOP_ROW = 16;
constexpr int BOTTOM_ROW = 24;
constexpr int LEFT_COL = 10;
constexpr int WIDTH = 60;
constexpr int TEXT_ROW = 17;
constexpr int TEXT_COL = 11;
constexpr std::uint8_t FILL_ATTR = 0x50;
constexpr std::uint8_t TITLE_ATTR = 0x3F;

constexpr char reduro_title[] = " Reduro: expr Esc Alt-? F3 ";
constexpr char viewer_title[] = " Key codes - Esc to exit ";

// The first error of the latest evaluation is shown on the title row, right
// of the Reduro title, as " MESSAGE at COLUMN " (column from 1), so the user
// sees why a value is what it is. The value lines stay as they are. The note
// goes at the next evaluation without an error, and with every new frame.
constexpr int ERR_COL = 40;
constexpr int ERR_WIDTH = TEXT_COL + CALC_SHOWN - ERR_COL;  // up to column 68
bool err_shown = false;

constexpr std::uint16_t KEY_ALT_QUERY = 0x3500;
constexpr std::uint16_t KEY_F3 = 0x3D00;
constexpr std::uint16_t KEY_ESC = 0x011B;
constexpr std::uint16_t KEY_DOWN = 0x5000;
constexpr std::uint16_t KEY_UP = 0x4800;
constexpr std::uint16_t KEY_RIGHT = 0x4D00;
constexpr std::uint16_t KEY_LEFT = 0x4B00;
constexpr std::uint16_t KEY_HOME = 0x4700;
constexpr std::uint16_t KEY_END = 0x4F00;
constexpr std::uint16_t KEY_BACKSPACE = 0x0E08;
constexpr std::uint16_t KEY_DEL = 0x5300;

char* Put_Text(char* p, const char* text) {
    const std::size_t n = std::strlen(text);
    std::memcpy(p, text, n + 1);
    return p + n;
}

void Clear_Error() {
    if (!err_shown) return;
    const std::uint8_t cell[2] = {0, FILL_ATTR};
    VioWrtNCell(cell, ERR_WIDTH, TOP_ROW, ERR_COL, 0);
    err_shown = false;
}

void Show_Error(const char* text) {
    Clear_Error();
    if (eval_error.err_flag == 0) return;
    char note[64];
    const char* msg = eval_error.err_msg;
    std::size_t n = std::strlen(msg);
    while (n > 0 && msg[n - 1] == ' ') --n;
    if (n > 40) n = 40;
    char* p = note;
    *p++ = ' ';
    std::memcpy(p, msg, n);
    p = Put_Text(p + n, " at ");
    p = Put_Dec32(p, static_cast<std::int32_t>(eval_error.err_pos - text) + 1);
    p = Put_Text(p, " ");
    int len = static_cast<int>(p - note);
    if (len > ERR_WIDTH) len = ERR_WIDTH;
    VioWrtCharStrAtt(note, static_cast<USHORT>(len), TOP_ROW, ERR_COL, &TITLE_ATTR, 0);
    err_shown = true;
}

void Follow_Cursor() {
    if (calc_col >= calc_view + CALC_SHOWN) {
        calc_view = static_cast<std::int16_t>(calc_col - (CALC_SHOWN - 1));
        calc_tail_blank = static_cast<std::int16_t>(calc_tail_blank | 2);
    } else if (calc_col < calc_view) {
        calc_view = calc_col;
        calc_tail_blank = static_cast<std::int16_t>(calc_tail_blank | 2);
    }
}

void Shortened(calc_line_rec& line) {
    --line.len;
    calc_tail_blank = line.len == 0 ? 2 : 1;
}

// The edits move characters within one line's text. Positions are taken
// as unsigned offsets, checked against the text, so no move can reach out
// of the line whatever the state holds.
void Move_Text(calc_line_rec& line, int to, int from, int n) {
    if (to < 0 || from < 0 || n <= 0 || to + n > CALC_TEXT_MAX + 1 || from + n > CALC_TEXT_MAX + 1) return;
    std::memmove(line.text + to, line.text + from, static_cast<std::size_t>(n));
}

void Type_Char(calc_line_rec& line, char ch) {
    const int col = calc_col, len = line.len;
    if (col < 0 || col >= CALC_TEXT_MAX || len < 0 || len >= CALC_TEXT_MAX) return;
    if (col >= len) {
        std::memset(line.text + len, ' ', static_cast<std::size_t>(col - len));
        line.len = static_cast<std::int16_t>(col);
    } else {
        Move_Text(line, col + 1, col, len - col);
    }
    line.text[col] = ch;
    ++line.len;
    ++calc_col;
}

// F3 copies a character into the pop-up's current entry, whose texts are
// UTF-8: a byte past ASCII goes in as the character its PC glyph shows. An
// entry without room for it takes nothing, and then the key does nothing
// at all.
bool Copy_Char(std::uint8_t b) {
    char u[4];
    const int n = b < 0x80 ? (u[0] = static_cast<char>(b), 1) : platform::Utf8_Encode(platform::cp437_glyph[b], u);
    return Insert_Char({u, static_cast<std::size_t>(n)});
}

// Handles one key of the Reduro loop; returns false on Esc.
bool Calc_Key(std::uint16_t key) {
    calc_line_rec& line = calc_line[calc_row];
    const auto ch = static_cast<std::uint8_t>(key & 0xFF);
    if (key == KEY_F3 && calc_col < line.len && Copy_Char(static_cast<std::uint8_t>(line.text[calc_col]))) {
        ++calc_col;
        if (popup_rows) popup_rows();
    } else if (key == KEY_ESC) {
        return false;
    } else if (key == KEY_DOWN && calc_row < CALC_LINES - 1) {
        ++calc_row;
    } else if (key == KEY_UP && calc_row > 0) {
        --calc_row;
    } else if (key == KEY_RIGHT && calc_col < CALC_COL_MAX) {
        ++calc_col;
    } else if (key == KEY_LEFT && calc_col > 0) {
        --calc_col;
    } else if (key == KEY_HOME) {
        calc_col = 0;
    } else if (key == KEY_END) {
        calc_col = line.len;
    } else if (key == KEY_BACKSPACE && calc_col > 0) {
        // Beyond the end of the text Backspace only moves the cursor.
        if (calc_col <= line.len) {
            Move_Text(line, calc_col - 1, calc_col, line.len - calc_col);
            Shortened(line);
        }
        --calc_col;
    } else if (key == KEY_DEL && calc_col < line.len) {
        Move_Text(line, calc_col, calc_col + 1, line.len - calc_col - 1);
        Shortened(line);
    } else if (ch >= 0x20 && ch <= 0x7E && calc_col < CALC_TEXT_MAX && line.len < CALC_TEXT_MAX) {
        Type_Char(line, static_cast<char>(ch));
    } else if (ch == 0x0D && line.len != 0) {
        line.text[line.len] = '\0';
        Calc_Result(line.text);
    }
    Follow_Cursor();
    return true;
}

}  // namespace

void Calc_Frame(const char* title) {
    popup_cell[1] = FILL_ATTR;
    for (USHORT row = TOP_ROW; row <= BOTTOM_ROW; ++row) VioWrtNCell(popup_cell, WIDTH, row, LEFT_COL, 0);
    VioWrtCharStrAtt(title, static_cast<USHORT>(std::strlen(title)), TOP_ROW, TEXT_COL, &TITLE_ATTR, 0);
    err_shown = false;
}

void Calc_Lines() {
    for (int i = 0; i < CALC_LINES; ++i) {
        int n = calc_line[i].len - calc_view;
        if (n <= 0 && calc_tail_blank < 2) continue;
        if (n < 0) n = 0;
        if (n > CALC_SHOWN) n = CALC_SHOWN;
        const auto row = static_cast<USHORT>(TEXT_ROW + i);
        if (n > 0) VioWrtCharStr(calc_line[i].text + calc_view, static_cast<USHORT>(n), row, TEXT_COL, 0);
        if (calc_tail_blank != 0 && n < CALC_SHOWN)
            VioWrtNChar(" ", static_cast<USHORT>(CALC_SHOWN - n), row, static_cast<USHORT>(TEXT_COL + n), 0);
    }
    VioSetCurPos(static_cast<USHORT>(TEXT_ROW + calc_row), static_cast<USHORT>(TEXT_COL + calc_col - calc_view), 0);
}

void Calc_Next() {
    if (calc_row < CALC_LINES - 1) ++calc_row;
    else Calc_Scroll();
    calc_col = 0;
    calc_tail_blank = 2;
}

void Calc_Scroll() {
    for (int i = 1; i < CALC_LINES; ++i) {
        calc_line[i - 1].len = calc_line[i].len;
        std::memcpy(calc_line[i - 1].text, calc_line[i].text, static_cast<std::size_t>(calc_line[i].len));
    }
    calc_line[CALC_LINES - 1].len = 0;
}

void Calc_Store(const char* text, int n) {
    calc_line[calc_row].len = static_cast<std::int16_t>(n);
    std::memcpy(calc_line[calc_row].text, text, static_cast<std::size_t>(n));
}

void Calc_Result(const char* text) {
    const std::int32_t v = Eval_Expr(text);
    // Before the lines move: the error's column counts in this text.
    Show_Error(text);
    const int n = Build_Value_Line(calc_buf, v);
    Calc_Next();
    Calc_Store(calc_buf, n);
    Calc_Next();
}

void Key_Viewer() {
    // The key lines are shown from column 0: with a view scrolled sideways
    // they would start out of sight, and the cursor at column 0 would stand
    // left of the window.
    calc_view = 0;
    Calc_Frame(viewer_title);
    for (;;) {
        Calc_Lines();
        const std::uint16_t key = Mon_Read_Key();
        const std::uint16_t dd_flags = mon_rec.DDFlags;
        const std::uint16_t shifts = mon_rec.fsState;
        char* p = Put_Text(calc_buf, "Scan-Char = ");
        p = Put_Hex16(p, key);
        p = Put_Text(p, "   DDFlags = ");
        p = Put_Hex16(p, dd_flags);
        p = Put_Text(p, "   Shifts = ");
        p = Put_Hex16(p, shifts);
        Calc_Store(calc_buf, static_cast<int>(p - calc_buf));
        Calc_Next();
        if (key == KEY_ESC) return;
    }
}

void Calc_Window() {
    calc_col = 0;
    calc_view = 0;
    if (calc_opened == 0) {
        calc_opened = 1;
        while (calc_line[calc_row].len != 0) Calc_Next();
    }
    for (;;) {
        Calc_Frame(reduro_title);
        for (;;) {
            Calc_Lines();
            const std::uint16_t key = Mon_Read_Key();
            if (key == KEY_ALT_QUERY) {
                Key_Viewer();
                break;
            }
            if (!Calc_Key(key)) return;
        }
    }
}

}  // namespace nima::calc
