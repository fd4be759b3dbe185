// The pop-up's key loop: paging, the line editor, naming, and the choice of
// a text to type or a session to switch to.
#include <algorithm>
#include <cstring>

#include "nima/calc/window.h"
#include "nima/popup/popup.h"
#include "nima/state.h"

namespace nima::popup {

play_line play_copy{};
const char name_prompt[] = "     Name (a-z or f1-f9)    ";

namespace {

constexpr std::uint16_t KEY_ESC = 0x011B;
constexpr std::uint16_t KEY_UP = 0x4800;
constexpr std::uint16_t KEY_DOWN = 0x5000;
constexpr std::uint16_t KEY_RIGHT = 0x4D00;
constexpr std::uint16_t KEY_LEFT = 0x4B00;
constexpr std::uint16_t KEY_HOME = 0x4700;
constexpr std::uint16_t KEY_END = 0x4F00;
constexpr std::uint16_t KEY_PGUP = 0x4900;
constexpr std::uint16_t KEY_PGDN = 0x5100;
constexpr std::uint16_t KEY_DEL = 0x5300;
constexpr std::uint16_t KEY_BACKSPACE = 0x0E08;
constexpr std::uint16_t KEY_ALT_SLASH = 0x3500;
constexpr std::uint16_t KEY_QUESTION = 0x353F;
constexpr std::uint16_t KEY_ALT_E = 0x1200;
constexpr std::uint16_t KEY_ALT_N = 0x3100;

constexpr std::int16_t TYPED_ROW = 9;
constexpr std::int16_t SESSION_ROW = 10;
constexpr int RECALL_PAGE = 4;
constexpr std::int16_t EDIT_MAX = 80;  // the editor stops here; a captured line may hold 81

enum class step { frame, rows, adjust, done };

struct outcome {
    step next;
    std::int16_t result = 0;
};

// Pages 0-3 are name_table in nines, page 4 the recall lines. Without a
// name table (detached) only page 4 exists.
int Page_Index() {
    if (name_tab == nullptr || cur_page == recall_page) return RECALL_PAGE;
    return static_cast<int>((cur_page - name_tab) / 9);
}

name_entry* Page(int k) { return k == RECALL_PAGE ? recall_page : name_tab + 9 * k; }

void Set_Names_Dirty() {
    if (block == nullptr) return;
    const std::int16_t dirty = block->names_dirty;
    block->names_dirty = static_cast<std::int16_t>(dirty | 1);
}

bool Is_Named(const name_entry& e) { return e.label[0] != 0; }

void Copy_Text(name_entry& to, const name_entry& from) {
    const std::int16_t len = Entry_Len(from);
    std::memmove(to.text, from.text, static_cast<std::size_t>(len));
    to.len = len;
}

// Takes out the character at column col (within the text), whole: its
// bytes and the marks that join it. The freed bytes become blanks so that
// no stale character follows the text.
void Remove_At(name_entry& e, int col) {
    std::int16_t len = Entry_Len(e);
    const int pos = Byte_Of_Col(e, col);
    const int n = Byte_Of_Col(e, Next_Col(e, col)) - pos;
    std::memmove(e.text + pos, e.text + pos + n, static_cast<std::size_t>(len - pos - n));
    len = static_cast<std::int16_t>(len - n);
    std::memset(e.text + len, ' ', static_cast<std::size_t>(n));
    e.len = len;
    tail_blank = len == 0 ? 2 : 1;
    if (Is_Named(e)) Set_Names_Dirty();
}

// The text of the current row; the session row has none, and there every
// cell is a column.
const name_entry* Row_Text() { return cur_row == SESSION_ROW ? nullptr : &Current_Entry(); }
int Next(int col) { return Row_Text() ? Next_Col(*Row_Text(), col) : col + 1; }
int Prev(int col) { return Row_Text() ? Prev_Col(*Row_Text(), col) : std::max(col - 1, 0); }
int Floor(int col) { return Row_Text() ? Col_Floor(*Row_Text(), col) : col; }
int Width_At(int col) { return Row_Text() ? Cells_At(*Row_Text(), col) : 1; }

// The bytes of a character typed or pasted into the editor.
char_gather edit_gather;

// E may be a recall line, which Push_Typed_Line moves: its text is taken first.
std::int16_t Play(name_entry& e) {
    if (&e == &typed_line) return 1;
    play_copy.len = Entry_Len(e);
    std::memcpy(play_copy.text, e.text, static_cast<std::size_t>(play_copy.len));
    Push_Typed_Line();
    std::memcpy(typed_line.text, play_copy.text, static_cast<std::size_t>(play_copy.len));
    typed_line.len = play_copy.len;
    cur_row = TYPED_ROW;
    return 1;
}

// Stores typed_line under the name of the next key and empties it. The name
// file must learn of it like of any other edit, hence names_dirty.
void Name_Typed_Line() {
    Popup_Status(name_prompt);
    const std::uint16_t key = Mon_Read_Key();
    name_entry* n = Find_Entry(static_cast<std::uint16_t>(key >> 8));
    if (n == nullptr) return;
    Copy_Text(*n, typed_line);
    typed_line.len = 0;
    Set_Names_Dirty();
}

// The view follows the cursor so that the whole character under it shows.
void Adjust() {
    if (cur_col >= EDIT_MAX) cur_col = static_cast<std::int16_t>(Prev(cur_col));
    if (cur_col < 0) cur_col = 0;
    if (cur_col < view_col) view_col = cur_col;
    const int end = cur_col + Width_At(cur_col);
    if (end - view_col > 40) {
        view_col = static_cast<std::int16_t>(end - 40);
        tail_blank = 2;
    }
}

outcome Session_Key(std::uint16_t key) {
    const std::uint8_t scan = static_cast<std::uint8_t>(key >> 8);
    const std::uint8_t ch = static_cast<std::uint8_t>(key & 0xFF);
    if (key == KEY_QUESTION) {
        calc::Calc_Window();
        return {step::frame};
    }
    // Scans 2-11 are the main keyboard's 1-9 and 0 in any shift state.
    const auto signed_key = static_cast<std::int16_t>(key);
    if (signed_key >= 0x0200 && signed_key < 0x0C00) return {step::done, static_cast<std::int16_t>(1 - scan)};
    if (ch == 0x0D) return {step::done, 0};
    if (ch == 0x20) {
        cur_page = recall_page;
        cur_row = TYPED_ROW;
        return {step::frame};
    }
    if (scan == 0) return {step::rows};
    name_entry* e = Find_Entry(scan);
    if (e == nullptr) return {step::rows};
    const std::int16_t e_scan = e->scan;
    const std::int16_t e_ctl = e->ctl_scan;
    if (e_scan != e_ctl && scan == e_ctl) return {step::done, Play(*e)};  // Ctrl-F1..F9
    if (ch == 0x00) return {step::frame};                                 // F1..F9, Alt-letter
    if (ch < 0x20) return {step::done, Play(*e)};                         // Ctrl-letter
    return {step::frame};
}

outcome Entry_Key(std::uint16_t key) {
    name_entry& e = Current_Entry();
    const bool is_typed = &e == &typed_line;
    const std::uint8_t ch = static_cast<std::uint8_t>(key & 0xFF);
    if (ch == 0x0D) return {step::done, Play(e)};
    if (key == KEY_ALT_E && !is_typed) {
        Copy_Text(typed_line, e);
        cur_row = TYPED_ROW;
        Popup_Frame();
        return {step::adjust};
    }
    if (key == KEY_ALT_N && is_typed) {
        Name_Typed_Line();
        Popup_Frame();
        return {step::adjust};
    }
    if (Is_Text_Byte(key)) {
        const std::string_view whole = edit_gather.Take(ch);
        if (!whole.empty()) Insert_Char(whole, EDIT_MAX);
        return {step::adjust};
    }
    edit_gather.Reset();
    const int cells = Text_Cells(e);
    if (key == KEY_END) {
        cur_col = static_cast<std::int16_t>(cells);
        return {step::adjust};
    }
    if (key == KEY_DEL && cells > cur_col) {
        Remove_At(e, cur_col);
        return {step::adjust};
    }
    if (key == KEY_BACKSPACE && cur_col > 0) {
        const int prev = Prev_Col(e, cur_col);
        if (cells >= cur_col) {
            Remove_At(e, prev);
            if (view_col > 0) {
                view_col = static_cast<std::int16_t>(std::max(0, view_col - (cur_col - prev)));
                tail_blank = 2;
            }
        }
        cur_col = static_cast<std::int16_t>(prev);
        return {step::adjust};
    }
    if (ch >= 0x20 && ch <= 0x7E) Insert_Char({reinterpret_cast<const char*>(&ch), 1}, EDIT_MAX);
    return {step::adjust};
}

// The checks that come before the row's own; false when the key is not
// taken here (also when its condition fails), so the row's checks follow.
bool Common_Key(std::uint16_t key, outcome& out) {
    switch (key) {
        // On another row the cursor stands at the start of the character
        // there that covers its column.
        case KEY_UP:
            if (cur_row <= 0) return false;
            --cur_row;
            cur_col = static_cast<std::int16_t>(Floor(cur_col));
            out = {cur_row == 8 || cur_row == 9 ? step::frame : step::rows};
            return true;
        case KEY_DOWN:
            if (cur_row >= SESSION_ROW) return false;
            ++cur_row;
            cur_col = static_cast<std::int16_t>(Floor(cur_col));
            out = {cur_row == 9 || cur_row == 10 ? step::frame : step::rows};
            return true;
        case KEY_RIGHT:
            if (Next(cur_col) > 79) return false;
            cur_col = static_cast<std::int16_t>(Next(cur_col));
            out = {step::rows};
            return true;
        case KEY_LEFT:
            if (cur_col <= 0) return false;
            cur_col = static_cast<std::int16_t>(Prev(cur_col));
            out = {step::rows};
            return true;
        case KEY_HOME:
            cur_col = 0;
            out = {step::rows};
            return true;
        case KEY_PGUP: {
            const int k = Page_Index();
            if (k == 0 || name_tab == nullptr) return false;
            cur_page = Page(k - 1);
            out = {step::frame};
            return true;
        }
        case KEY_PGDN: {
            const int k = Page_Index();
            if (k == RECALL_PAGE) return false;
            cur_page = Page(k + 1);
            out = {step::frame};
            return true;
        }
        case KEY_ALT_SLASH:
            calc::Calc_Window();
            Popup_Frame();
            out = {step::adjust};
            return true;
        default:
            return false;
    }
}

}  // namespace

name_entry* Find_Entry(std::uint16_t scan) {
    if (name_tab == nullptr) return nullptr;
    for (int i = 0; i < NAME_COUNT; ++i) {
        name_entry& e = name_tab[i];
        const std::int16_t e_scan = e.scan;
        const std::int16_t e_ctl = e.ctl_scan;
        if (e_scan == scan || e_ctl == scan) {
            cur_page = name_tab + 9 * (i / 9);
            cur_row = static_cast<std::int16_t>(i % 9);
            return &e;
        }
    }
    return nullptr;
}

std::int16_t Popup() {
    cur_row = SESSION_ROW;
    calc::calc_opened = 0;
    popup_rows = Popup_Rows;  // what the calculator redraws of this window
    view_col = 0;
    cur_col = 0;
    edit_gather.Reset();
    if (cur_page == nullptr) cur_page = recall_page;  // detached: no name pages
    step next = step::frame;
    for (;;) {
        if (next == step::frame) Popup_Frame();
        if (next == step::adjust) Adjust();
        Popup_Rows();
        const std::uint16_t key = Mon_Read_Key();
        if (key == KEY_ESC) return 0;
        outcome out{step::rows};
        if (!Common_Key(key, out)) out = cur_row == SESSION_ROW ? Session_Key(key) : Entry_Key(key);
        if (out.next == step::done) return out.result;
        next = out.next;
    }
}

}  // namespace nima::popup
