// The pop-up window: its drawing and its key loop.
#pragma once

#include <cstdint>

#include "common/name_entry.h"

namespace nima::popup {

// Drawing state (draw.cpp)
extern std::int16_t view_col;
extern std::int16_t tail_blank;    // 0, 1, 2: how Popup_Rows treats row tails
extern char session_title[];       // "  session #  ", its '#' patched at start-up
extern char session_status[];      // " Ret Esc ? F1... A... Sp (Pg)U/D 0-* "
extern char* status_digit;         // the '*' of session_status, found at start-up
extern const char typed_status[];  // " Ret Esc Alt-? Alt-N (Pg)U/D ", on row 9
extern const char entry_status[];  // " Ret Esc Alt-? Alt-E (Pg)U/D ", on rows 0-8

// A text length as it may be used: len of a shared entry comes from other
// processes, so it is clamped to the text field.
std::int16_t Entry_Len(const name_entry& e);

// Writes text (NUL-terminated) on the status line; clears nothing beyond it.
void Popup_Status(const char* text);
void Popup_Frame();
// Redraws the text rows as tail_blank asks, the names-changed marker and the
// cursor; resets tail_blank.
void Popup_Rows();

// Key loop (keys.cpp)
struct play_line {
    std::int16_t len;
    std::uint8_t text[NAME_TEXT_MAX];
};
extern play_line play_copy;       // the chosen text, taken before typed_line is filed
extern const char name_prompt[];  // "     Name (a-z or f1-f9)    "

// Result: 0 nothing, 1 type typed_line, -1..-9 session 1-9, -10 koru's menu.
std::int16_t Popup();
// The first entry of name_table whose scan or ctl_scan is scan; on a match
// it becomes current (cur_page, cur_row). nullptr: nothing changes.
name_entry* Find_Entry(std::uint16_t scan);

}  // namespace nima::popup
