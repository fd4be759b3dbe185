// nima's shared state: what its three rooms (the monitor core, the pop-up
// window, the calculator window) share, below them all, so that the
// monitor opens the pop-up, the pop-up opens the calculator, and none
// reaches back up. Program-wide, on the main thread, except the few block
// fields the shell thread writes.
#pragma once

#include <cstdint>

#include "common/mon_packet.h"
#include "common/name_entry.h"
#include "common/shmem_block.h"
#include "platform/api/doscalls.h"

namespace nima {

// The shared block, attached at start-up (monitor/start.cpp)
extern shmem_block* block;        // nullptr while detached
extern name_entry* name_tab;      // first entry of name_table; nullptr while detached

// The keyboard monitor's buffers, opened at the monitor set-up
// (monitor/loop.cpp)
extern mon_packet mon_rec;        // the one record: read into, written on, built by playback
extern std::uint8_t mon_in[64];
extern std::uint8_t mon_out[64];
extern USHORT rec_count;
extern std::uint16_t key_word;    // the key Mon_Read_Key returned last

// Reads the next record into mon_rec; when none can come (the read failed),
// Idle_Forever.
void Mon_Read_Record();
// Reads records until a press: the pop-up and the calculator read their
// keys here. The grey cursor keys (character 0xE0) read as their keypad
// twins.
std::uint16_t Mon_Read_Key();
// Blocks until the program ends; used when no record can ever arrive.
[[noreturn]] void Idle_Forever();

// Typed line and recall page
extern name_entry typed_line;
extern name_entry recall_page[9]; // 8 newest, 0 oldest
extern name_entry* cur_page;      // first entry of the page shown; page 4 is recall_page
extern std::int16_t cur_row;      // 0-8 entry of cur_page, 9 typed_line, 10 the session row
extern std::int16_t cur_col;
extern std::int16_t frame_dirty;

// The entry of the current row: typed_line for rows 9 and up (and for
// anything outside 0-8).
name_entry& Current_Entry();
// An entry's len clamped to 0..81: entries of name_table are written by
// other processes.
int Entry_Len(const name_entry& e);
// The one character insertion that the monitor loop, the pop-up's editor
// and the calculator share: into the current entry at cur_col.
void Insert_Char(std::uint8_t ch);
void Push_Typed_Line();

// The fill cell of the pop-up's window (character 0 and the fill
// attribute), which the calculator's window fills with too.
extern std::uint8_t popup_cell[2];
// What the calculator calls after F3 put a character into the pop-up's
// current entry, so that the pop-up's rows above it show the change: the
// pop-up's Popup_Rows, set by the pop-up when it opens (nullptr: nothing).
extern void (*popup_rows)();

}  // namespace nima
