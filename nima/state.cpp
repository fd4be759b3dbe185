// nima's shared state (state.h): the block, the monitor's record and the
// key read through it, the typed line and the recall page (the line being
// typed in the session, the last nine lines entered), and the one
// character insertion that the monitor loop, the pop-up's editor and the
// calculator share.
#include "nima/state.h"

#include <algorithm>
#include <cstring>

#include "platform/api/moncalls.h"
#include "platform/base/char_width.h"
#include "platform/base/utf8.h"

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
    // The grey cursor keys (character 0xE0) read as their keypad twins; a
    // byte 0xE0 of a character's UTF-8 is no key.
    if ((key_word & 0xFF) == 0xE0 && !Is_Text_Byte(key_word)) key_word &= 0xFF00;
    return key_word;
}

std::string_view char_gather::Take(std::uint8_t b) {
    if (n >= 4) n = 0;
    buf[n++] = b;
    for (;;) {
        const auto c = platform::Utf8_Decode({reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n)});
        if (c.len == 0) return {};
        if (c.cp == platform::utf8_replacement && c.len == 1) {
            // The first byte starts nothing: the next may.
            std::memmove(buf, buf + 1, static_cast<std::size_t>(--n));
            if (n == 0) return {};
            continue;
        }
        n = 0;
        return {reinterpret_cast<const char*>(buf), c.len};
    }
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

namespace {

std::string_view Text(const name_entry& e, int from = 0) {
    return {reinterpret_cast<const char*>(e.text) + from, static_cast<std::size_t>(Entry_Len(e) - from)};
}

// The character of e that covers column col: its first byte and column and
// its size; past the text, a blank cell of no bytes at col.
struct char_at {
    int byte;
    int col;
    int bytes;
    int cells;
};

char_at Char_At_Col(const name_entry& e, int col) {
    const int len = Entry_Len(e);
    int byte = 0, c = 0;
    while (byte < len) {
        const platform::text_char t = platform::Text_Char(Text(e, byte));
        if (col < c + t.cells) return {byte, c, t.bytes, t.cells};
        byte += t.bytes;
        c += t.cells;
    }
    return {len, std::max(col, c), 0, 1};
}

}  // namespace

int Text_Cells(const name_entry& e) { return platform::Text_Cells(Text(e)); }
int Col_Floor(const name_entry& e, int col) { return Char_At_Col(e, col).col; }
int Byte_Of_Col(const name_entry& e, int col) { return Char_At_Col(e, col).byte; }
int Cells_At(const name_entry& e, int col) { return Char_At_Col(e, col).cells; }

int Next_Col(const name_entry& e, int col) {
    const char_at c = Char_At_Col(e, col);
    return c.col + c.cells;
}

int Prev_Col(const name_entry& e, int col) {
    if (col <= 0) return 0;
    return Col_Floor(e, col - 1);
}

bool Insert_Char(std::string_view ch, int limit) {
    name_entry& e = Current_Entry();
    if (cur_col > 80 || cur_col < 0 || ch.empty()) return false;
    int len = Entry_Len(e);
    const char_at at = Char_At_Col(e, cur_col);
    // Past the end the text is filled with blanks up to the cursor first.
    const int fill = at.bytes == 0 ? cur_col - Text_Cells(e) : 0;
    const auto n = static_cast<int>(ch.size());
    if (len + fill + n > std::min(limit, NAME_TEXT_MAX)) return false;
    while (len < at.byte + fill) e.text[len++] = ' ';
    const int pos = at.bytes == 0 ? len : at.byte;
    std::memmove(e.text + pos + n, e.text + pos, static_cast<std::size_t>(len - pos));
    std::memcpy(e.text + pos, ch.data(), ch.size());
    e.len = static_cast<std::int16_t>(len + n);
    // After the character, and after the marks that joined it.
    cur_col = static_cast<std::int16_t>(
        platform::Text_Cells({reinterpret_cast<const char*>(e.text), static_cast<std::size_t>(pos + n)}));
    // Only entries of name_table carry a label.
    if (e.label[0] != 0 && block != nullptr) block->names_dirty = static_cast<std::int16_t>(block->names_dirty | 1);
    return true;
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
