// The pop-up window: its drawing and its key loop.
#pragma once

#include <cstdint>

#include "common/name_entry.h"

namespace nima::popup {

extern std::int16_t view_col;
extern std::int16_t tail_blank;        // 0, 1, 2: how Popup_Rows treats row tails
extern std::uint8_t popup_cell[2];     // character 0 and the fill attribute
extern char session_title[];           // "  session #  ", its '#' patched at start-up
extern char session_status[];          // " Ret Esc ? F1... A... Sp (Pg)U/D 0-* "
extern char* status_digit;             // the '*' of session_status, found at start-up

void Popup_Status(const char* text);
void Popup_Frame();
void Popup_Rows();
// Result: 0 nothing, 1 type typed_line, -1..-9 session 1-9, -10 koru's menu.
std::int16_t Popup();
name_entry* Find_Entry(std::uint16_t scan);

}  // namespace nima::popup
