// nima's shared state: what its three rooms (the monitor core, the pop-up
// window, the calculator window) share, below them all, so that the
// monitor opens the pop-up, the pop-up opens the calculator, and none
// reaches back up. Program-wide, on the main thread, except the few block
// fields the shell thread writes.
//
// Texts (named texts, the typed line, the recall lines) are UTF-8. Their
// columns (cur_col, the pop-up's view_col) count screen cells: a character
// (a base with the combining marks that join it, platform/base/char_width.h)
// takes one cell or two; beyond a text's end every cell is a column.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/mon_packet.h"
#include "common/name_entry.h"
#include "common/shmem_block.h"
#include "platform/api/doscalls.h"

namespace nima {

// The shared block, attached at start-up (monitor/start.cpp)
extern shmem_block* block;    // nullptr while detached
extern name_entry* name_tab;  // first entry of name_table; nullptr while detached

// The keyboard monitor's buffers, opened at the monitor set-up
// (monitor/loop.cpp)
extern mon_packet mon_rec;  // the one record: read into, written on, built by playback
extern std::uint8_t mon_in[64];
extern std::uint8_t mon_out[64];
extern USHORT rec_count;
extern std::uint16_t key_word;  // the key Mon_Read_Key returned last

// Reads the next record into mon_rec; when none can come (the read failed),
// Idle_Forever.
void Mon_Read_Record();
// Reads records until a press: the pop-up and the calculator read their
// keys here. The grey cursor keys (character 0xE0) read as their keypad
// twins.
std::uint16_t Mon_Read_Key();
// Blocks until the program ends; used when no record can ever arrive.
[[noreturn]] void Idle_Forever();

// A byte of a character no PC key types (key word 0xFF80-0xFFFF): such a
// character comes as one record per byte of its UTF-8 form, typed, pasted
// or played.
constexpr bool Is_Text_Byte(std::uint16_t key) { return (key >> 8) == 0xFF && (key & 0xFF) >= 0x80; }

// Puts the bytes of such a character together again.
struct char_gather {
    std::uint8_t buf[4] = {};
    int n = 0;
    // Takes the next byte; the whole character once it is complete, else
    // empty (also for a byte that starts nothing valid: it is dropped). The
    // view lasts until the next Take.
    std::string_view Take(std::uint8_t b);
    void Reset() { n = 0; }
};

// Typed line and recall page
extern name_entry typed_line;
extern name_entry recall_page[9];  // 8 newest, 0 oldest
extern name_entry* cur_page;       // first entry of the page shown; page 4 is recall_page
extern std::int16_t cur_row;       // 0-8 entry of cur_page, 9 typed_line, 10 the session row
extern std::int16_t cur_col;
extern std::int16_t frame_dirty;

// The entry of the current row: typed_line for rows 9 and up (and for
// anything outside 0-8).
name_entry& Current_Entry();
// An entry's len clamped to 0..81: entries of name_table are written by
// other processes.
int Entry_Len(const name_entry& e);
// Columns of a text: its cells; the column where the character at col
// begins; the byte where the character at col begins (the text's length
// from its last column on); the column after the character at col, and
// the one before it; the cells of the character at col (1 beyond the text).
int Text_Cells(const name_entry& e);
int Col_Floor(const name_entry& e, int col);
int Byte_Of_Col(const name_entry& e, int col);
int Next_Col(const name_entry& e, int col);
int Prev_Col(const name_entry& e, int col);
int Cells_At(const name_entry& e, int col);
// The one character insertion that the monitor loop, the pop-up's editor
// and the calculator share: one character (its UTF-8) into the current
// entry at cur_col, the text first filled with blanks up to cur_col.
// Refused (false, nothing changes) when the text would pass limit bytes
// with it: a character goes in whole or not at all.
bool Insert_Char(std::string_view ch, int limit = NAME_TEXT_MAX);
// An ASCII character.
inline bool Insert_Char(char ch) { return Insert_Char(std::string_view(&ch, 1)); }
void Push_Typed_Line();

// The fill cell of the pop-up's window (character 0 and the fill
// attribute), which the calculator's window fills with too.
extern std::uint8_t popup_cell[2];
// What the calculator calls after F3 put a character into the pop-up's
// current entry, so that the pop-up's rows above it show the change: the
// pop-up's Popup_Rows, set by the pop-up when it opens (nullptr: nothing).
extern void (*popup_rows)();

}  // namespace nima
