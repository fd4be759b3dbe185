// A session's history: the rows that left the top of its main screen, in a
// compact form (runs of one pen with their characters in UTF-8), bounded in
// bytes; the oldest rows go first, a block at a time. Rows are numbered
// from the session's start, so a number names the same row however many
// came after it or went before it.
//
// When memory runs short (an allocation fails) the oldest blocks go early,
// as many as it takes, and a row that cannot be kept at all is lost; the
// screen goes on either way, and the rows lost are counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/server/vt/store.h"

namespace platform::server {

struct term_cell;

// Rows are kept in blocks of up to HISTORY_BLOCK bytes (an eighth of the
// bound when that is less).
inline constexpr std::size_t HISTORY_BLOCK = 64 * 1024;
inline constexpr std::size_t HISTORY_DEFAULT = 4u << 20;
// The most a session keeps: KORU_HISTORY above it is taken as this.
inline constexpr std::size_t HISTORY_MOST = std::size_t{1} << 30;

struct history_block {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> starts;  // where each row begins in bytes
};

struct history {
    std::size_t limit = HISTORY_DEFAULT;  // bytes; 0 keeps nothing
    std::deque<history_block> blocks;     // oldest first
    std::uint64_t first = 0;              // the number of the oldest row kept
    std::uint64_t next = 0;               // the number the next row gets
    std::size_t held = 0;                 // bytes the blocks take, never much more than limit
    std::uint64_t lost = 0;               // rows gone early for lack of memory
};

enum history_limit_says { LIMIT_GIVEN, LIMIT_NO_SIZE, LIMIT_CLAMPED };
// The bound KORU_HISTORY gives: bytes, with K, M or G (binary) after the
// number; 0 turns the history off. nullptr or a text that is no size gives
// the default, a size above HISTORY_MOST gives HISTORY_MOST; says tells
// which.
std::size_t History_Limit_From(const char* text, history_limit_says& says);
// The line that tells the user how KORU_HISTORY was taken when it was not
// as given ("" when it was).
std::string History_Limit_Note(const char* program, const char* text);
void History_Reset(history& h, std::size_t limit);
// A row of st.cols cells of st leaves the screen; those from used on show
// nothing. Never fails: short of memory, older rows go, or this one.
void History_Push(history& h, const store& st, const store_cell* row, int used) noexcept;

// Asked before each allocation of the history's, with its size; false makes
// it fail as if memory had run out. For tests; nullptr (the default) asks
// nothing.
extern bool (*history_alloc_hook)(std::size_t bytes);
// Memory ran short elsewhere: the oldest half of the blocks goes (one at
// least, when any is kept), counted as lost.
void History_Shed(history& h) noexcept;
// Rows kept: first .. next - 1.
inline std::uint64_t History_Size(const history& h) { return h.next - h.first; }
// Row n (first <= n < next) as shown cells, cols of them (cut or filled
// with blanks).
void History_Cells(const history& h, std::uint64_t n, int cols, std::vector<term_cell>& out);
// Row n's characters in UTF-8, and (unless cols is nullptr) for each byte
// the column it shows in.
void History_Text(const history& h, std::uint64_t n, std::string& text, std::vector<std::uint16_t>* cols);

}  // namespace platform::server
