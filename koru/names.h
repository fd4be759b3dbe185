// The name table's built-in keys and the name file ("set" lines).
// Works on the name_table of the shared block that start-up created (shm).
#pragma once

#include <cstdint>

#include "common/name_entry.h"
#include "platform/api/doscalls.h"

namespace koru {

// 36 rows of (key character, scan code or "0" for "same as Ctrl", Ctrl scan
// code), then a 0 byte.
extern const std::uint8_t key_table[NAME_COUNT * 3 + 1];

// The word Next_Word found last: its first byte and its length.
extern const std::uint8_t* word_start;
extern int word_len;

// Label and scan codes of all 36 entries from key_table; texts untouched.
void Fill_Names();
// Skips blanks and control bytes at p, records the word there in
// word_start/word_len and returns the position just after it. The line must
// end in a 0 byte.
const std::uint8_t* Next_Word(const std::uint8_t* p);
// Applies the "set" lines of an open name file to name_table, from the
// file's beginning to its first line without a word. A failing seek or read
// counts as the end of the file.
void Read_Set_File(HFILE hf);
// Rewrites the name file from name_table. 0 when every line was written and
// the file closed; -1 otherwise (the old file is then kept by the platform).
int Write_Set_File(const char* path);

}  // namespace koru
