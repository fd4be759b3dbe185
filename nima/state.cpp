// nima's shared state (state.h): the block, the monitor's record and the
// key read through it, the typed line and the recall page (the line being
// typed in the session, the last nine lines entered), and the one
// character insertion that the monitor loop, the pop-up's editor and the
// calculator share.
#include "nima/state.h"

#include <algorithm>
#include <cstring>

#include "platform/api/moncalls.h"

namespace nima {

shmem_block* block = nullptr;
name_entry* name_tab = nullptr;

mon_packet mon_rec{};
std::uint8_t mon_in[64];
std::uint8_t mon_out[64];
USHORT rec_count = MON_PACKET_SIZE;
std::uint16_t key_word = 0;

std::uint8_t popup_cell[2] = {0x00, 0x4F};
void (*popup_rows)() = nullptr;

namespace {

// A set semaphore nobody clears: a wait on it blocks until the program ends.
ram_sem idle_sem{1};

}  // namespace

void Idle_Forever() {
    for (;;) DosSemWait(&idle_sem, -1);
}

// A failed read leaves no record to act on or pass on; going round again
// would spin on the same failure.
void Mon_Read_Record() {
    rec_count = MON_PACKET_SIZE;
    if (DosMonRead(mon_in, 0, &mon_rec, &rec_count) != NO_ERROR) Idle_Forever();
}

std::uint16_t Mon_Read_Key() {
    do {
        Mon_Read_Record();
    } while (mon_rec.DDFlags & DDF_RELEASE);
    key_word = Key_Word(mon_rec);
    // The grey cursor keys (character 0xE0) read as their keypad twins.
    if ((key_word & 0xFF) == 0xE0) key_word &= 0xFF00;
    return key_word;
}

name_entry typed_line{};
name_entry recall_page[9]{};
// Page 0 of name_table once the block is attached; recall_page until then,
// so that no row ever refers to a missing table.
name_entry* cur_page = recall_page;
std::int16_t cur_row = 9;
std::int16_t cur_col = 0;
std::int16_t frame_dirty = 0;

int Entry_Len(const name_entry& e) { return std::clamp<int>(e.len, 0, NAME_TEXT_MAX); }

name_entry& Current_Entry() {
    if (cur_row >= 0 && cur_row < 9) return cur_page[cur_row];
    return typed_line;
}

void Insert_Char(std::uint8_t ch) {
    name_entry& e = Current_Entry();
    if (cur_col > 80 || cur_col < 0) return;
    int len = Entry_Len(e);
    // A full field has no room, wherever the cursor stands inside it.
    if (len >= NAME_TEXT_MAX) return;
    while (len < cur_col) e.text[len++] = ' ';
    if (len > cur_col) std::memmove(e.text + cur_col + 1, e.text + cur_col, static_cast<std::size_t>(len - cur_col));
    e.text[cur_col] = ch;
    ++cur_col;
    e.len = static_cast<std::int16_t>(len + 1);
    // Only entries of name_table carry a label.
    if (e.label[0] != 0 && block != nullptr) block->names_dirty = static_cast<std::int16_t>(block->names_dirty | 1);
}

void Push_Typed_Line() {
    const int len = Entry_Len(typed_line);
    if (len == 0) return;
    // Entry 0 is not compared: it is the one that falls out when nothing
    // above it matches.
    int n = 0;
    for (int k = 8; k >= 1; --k) {
        if (recall_page[k].len == len &&
            std::memcmp(recall_page[k].text, typed_line.text, static_cast<std::size_t>(len)) == 0) {
            n = k;
            break;
        }
    }
    for (int k = n + 1; k <= 9; ++k) {
        const name_entry& from = k == 9 ? typed_line : recall_page[k];
        name_entry& to = recall_page[k - 1];
        const int from_len = Entry_Len(from);
        to.len = static_cast<std::int16_t>(from_len);
        std::memmove(to.text, from.text, static_cast<std::size_t>(from_len));
    }
    typed_line.len = 0;
    cur_col = 0;
    frame_dirty = 1;
}

}  // namespace nima
