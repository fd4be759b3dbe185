// The pop-up window's drawing: a fixed 12-row window over the session's
// screen, written straight through the video calls with as few writes as
// each change needs.
#include <algorithm>
#include <cstring>

#include "nima/popup/popup.h"
#include "nima/state.h"
#include "platform/api/viocalls.h"
#include "platform/base/char_width.h"

namespace nima::popup {

std::int16_t view_col = 0;
std::int16_t tail_blank = 0;
char session_title[] = "  session #  ";
char session_status[] = " Ret Esc ? F1... A... Sp (Pg)U/D 0-* ";
// Start-up points it again at the '*'; pointing there already means the
// digit never goes through a null pointer when that has not happened yet.
char* status_digit = session_status + 35;
const char typed_status[] = " Ret Esc Alt-? Alt-N (Pg)U/D ";
const char entry_status[] = " Ret Esc Alt-? Alt-E (Pg)U/D ";

namespace {

constexpr USHORT FIRST_ROW = 5;  // title row
constexpr USHORT LAST_ROW = 16;  // status row
constexpr USHORT LEFT_COL = 16;
constexpr USHORT WIDTH = 45;
constexpr USHORT TEXT_COL = 20;
constexpr std::int16_t TEXT_WIDTH = 40;
constexpr std::uint8_t FILL_ATTR = 0x4F;
constexpr std::uint8_t TITLE_ATTR = 0x70;
constexpr std::uint8_t STATUS_ATTR = 0x30;
constexpr std::uint8_t CURRENT_ATTR = 0x1F;
constexpr std::uint8_t OTHER_ATTR = 0x2F;

const char dirty_mark[] = "*";

// Entry of text row i (0-9); nullptr for a page that is not there
// (no name table while detached).
const name_entry* Row_Entry(int i) {
    if (i >= 9) return &typed_line;
    if (cur_page == nullptr) return nullptr;
    return cur_page + i;
}

}  // namespace

std::int16_t Entry_Len(const name_entry& e) {
    const std::int16_t len = e.len;
    return std::clamp<std::int16_t>(len, 0, NAME_TEXT_MAX);
}

void Popup_Status(const char* text) {
    VioWrtCharStrAtt(text, static_cast<USHORT>(std::strlen(text)), LAST_ROW, TEXT_COL, &STATUS_ATTR, 0);
}

void Popup_Frame() {
    popup_cell[1] = FILL_ATTR;
    frame_dirty = 0;
    for (USHORT row = FIRST_ROW; row <= LAST_ROW; ++row) {
        VioWrtNCell(popup_cell, WIDTH, row, LEFT_COL, 0);
        if (row >= FIRST_ROW + 1 && row <= FIRST_ROW + 9) {
            if (const name_entry* e = Row_Entry(row - FIRST_ROW - 1)) {
                char label[2];
                std::memcpy(label, e->label, 2);
                VioWrtCharStr(label, 2, row, LEFT_COL + 1, 0);
            }
        }
    }
    VioWrtCharStrAtt(session_title, 13, FIRST_ROW, 30, &TITLE_ATTR, 0);
    if (cur_row == 10) {
        if (block != nullptr && status_digit != nullptr) {
            const std::int16_t max_session = block->max_session;
            *status_digit = static_cast<char>((max_session & 0xFF) + '0');
        }
        Popup_Status(session_status);
    } else if (cur_row == 9) {
        Popup_Status(typed_status);
    } else {
        Popup_Status(entry_status);
    }
}

namespace {

// The part of a text that columns [view, view + TEXT_WIDTH) show, in
// UTF-8, into out; returns the cells it takes. A wide character cut by
// either edge of the window shows its half as a blank.
int Visible(const name_entry& e, int view, char* out, int& bytes) {
    const int len = Entry_Len(e);
    int byte = 0, col = 0, cells = 0;
    bytes = 0;
    while (byte < len && col < view + TEXT_WIDTH) {
        const platform::text_char c =
            platform::Text_Char({reinterpret_cast<const char*>(e.text) + byte, static_cast<std::size_t>(len - byte)});
        const int end = col + c.cells;
        if (end > view) {
            if (col < view || end > view + TEXT_WIDTH) {
                out[bytes++] = ' ';
                ++cells;
            } else {
                std::memcpy(out + bytes, e.text + byte, static_cast<std::size_t>(c.bytes));
                bytes += c.bytes;
                cells += c.cells;
            }
        }
        byte += c.bytes;
        col = end;
    }
    return cells;
}

}  // namespace

void Popup_Rows() {
    if (frame_dirty != 0) Popup_Frame();
    popup_cell[1] = FILL_ATTR;
    const std::int16_t view = std::max<std::int16_t>(view_col, 0);
    // The texts are UTF-8; everything else the pop-up and the calculator
    // draw is PC cells.
    USHORT code_page = CP_PC;
    VioGetCp(0, &code_page, 0);
    VioSetCp(0, CP_UTF8, 0);
    for (int i = 0; i <= 9; ++i) {
        const name_entry* e = Row_Entry(i);
        if (e == nullptr) continue;
        if (Text_Cells(*e) <= view && tail_blank < 2) continue;
        const auto row = static_cast<USHORT>(FIRST_ROW + 1 + i);
        const std::uint8_t attr = i == cur_row ? CURRENT_ATTR : OTHER_ATTR;
        char shown[NAME_TEXT_MAX + TEXT_WIDTH];
        int bytes = 0;
        const int n = Visible(*e, view, shown, bytes);
        if (n > 0) VioWrtCharStrAtt(shown, static_cast<USHORT>(bytes), row, TEXT_COL, &attr, 0);
        if (tail_blank != 0 && n < TEXT_WIDTH) {
            VioWrtNCell(popup_cell, static_cast<USHORT>(TEXT_WIDTH - n), row, static_cast<USHORT>(TEXT_COL + n), 0);
        }
    }
    VioSetCp(0, code_page, 0);
    if (block != nullptr && block->names_dirty != 0) {
        VioWrtCharStrAtt(dirty_mark, 1, LAST_ROW, LEFT_COL, &STATUS_ATTR, 0);
    }
    // The cursor may stand outside the text window (after Home or Right),
    // but never left of the screen.
    const int col = std::max(0, TEXT_COL + cur_col - view_col);
    VioSetCurPos(static_cast<USHORT>(cur_row + FIRST_ROW + 1), static_cast<USHORT>(col), 0);
    tail_blank = 0;
}

}  // namespace nima::popup
