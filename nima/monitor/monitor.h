// nima's keyboard monitor core: start-up and the shell thread, the monitor
// loop and hot keys, the typed line and recall page, playback and the
// pop-up procedure. All state is program-wide and lives on the main thread,
// except the few block fields the shell thread writes.
#pragma once

#include <cstdint>

#include "common/mon_packet.h"
#include "common/name_entry.h"
#include "common/shmem_block.h"
#include "platform/doscalls.h"

namespace nima::monitor {

// Start-up (start.cpp)
extern shmem_block* block;        // nullptr while detached
extern name_entry* name_tab;      // first entry of name_table; nullptr while detached
extern std::int16_t own_session;  // 0 while detached
extern bool detached;

// Monitor loop (loop.cpp)
extern mon_packet mon_rec;        // the one record: read into, written on, built by playback
extern std::uint8_t mon_in[64];
extern std::uint8_t mon_out[64];
extern USHORT rec_count;
extern USHORT screen_rows;        // taken once at the monitor set-up
extern USHORT screen_cols;
extern std::uint16_t key_word;    // the key Mon_Read_Key returned last

// Typed line and recall page (typed.cpp)
extern name_entry typed_line;
extern name_entry recall_page[9]; // 8 newest, 0 oldest
extern name_entry* cur_page;      // first entry of the page shown; page 4 is recall_page
extern std::int16_t cur_row;      // 0-8 entry of cur_page, 9 typed_line, 10 the session row
extern std::int16_t cur_col;
extern std::int16_t frame_dirty;

// The entry of the current row: typed_line for rows 9 and up.
name_entry& Current_Entry();

std::uint16_t Mon_Read_Key();
void Insert_Char(std::uint8_t ch);
void Push_Typed_Line();
std::int16_t Play_Text(std::int16_t row);
// Saves the screen, runs the pop-up, restores, posts the requests and plays
// the chosen text. Called with the triggering record already consumed.
void Popup_Procedure();

}  // namespace nima::monitor
