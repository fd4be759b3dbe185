#include "platform/server/vt/history.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/base/cp437.h"
#include "platform/server/vt/vt.h"

namespace platform::server {

// A row is: the number of cells kept (blanks at its end are not), then
// runs: a pen (attributes, the kinds of the two colours, their bytes), the
// number of cells in the run (two bytes), and each cell's character in
// UTF-8: 0xFF for
// the right half of a wide character, 0xFE with a count for a character
// with combining ones, a blank for an erased cell. Bytes 0xFE and 0xFF
// never start a character in UTF-8.

namespace {

constexpr std::uint8_t CELL_WIDE_BYTE = 0xFF;
constexpr std::uint8_t CELL_MULTI_BYTE = 0xFE;

std::uint8_t* Put_Varint(std::uint8_t* b, std::uint32_t v) {
    while (v >= 0x80) {
        *b++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *b++ = static_cast<std::uint8_t>(v);
    return b;
}

std::uint32_t Get_Varint(const std::uint8_t*& p) {
    std::uint32_t v = 0;
    for (int shift = 0;; shift += 7) {
        const std::uint8_t b = *p++;
        v |= static_cast<std::uint32_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
    }
}

// Colour codes: 0, COLOUR_INDEXED | index, COLOUR_RGB | rgb.
std::uint8_t Kind(std::uint32_t c) { return c == 0 ? 0 : (c & COLOUR_INDEXED) ? 1 : 2; }

std::uint8_t* Put_Colour(std::uint8_t* b, std::uint32_t c) {
    if (c & COLOUR_INDEXED) {
        *b++ = static_cast<std::uint8_t>(c);
    } else if (c & COLOUR_RGB) {
        *b++ = static_cast<std::uint8_t>(c >> 16);
        *b++ = static_cast<std::uint8_t>(c >> 8);
        *b++ = static_cast<std::uint8_t>(c);
    }
    return b;
}

std::uint32_t Get_Colour(const std::uint8_t*& p, std::uint8_t kind) {
    if (kind == 1) return COLOUR_INDEXED | *p++;
    if (kind == 2) {
        std::uint32_t c =
            COLOUR_RGB | static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
        p += 3;
        return c;
    }
    return 0;
}

std::uint8_t* Put_Utf8(std::uint8_t* b, std::uint32_t cp) {
    char u[4];
    const int n = Utf8_Encode(static_cast<char32_t>(cp), u);
    std::memcpy(b, u, static_cast<std::size_t>(n));
    return b + n;
}

std::uint32_t Get_Utf8(const std::uint8_t*& p) {
    const std::uint8_t c = *p++;
    if (c < 0x80) return c;
    const int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    std::uint32_t cp = c & (0x3F >> n);
    for (int k = 0; k < n; ++k) cp = cp << 6 | (*p++ & 0x3F);
    return cp;
}

std::size_t Block_Bytes(const history_block& b) {
    return b.bytes.capacity() + b.starts.capacity() * sizeof(std::uint32_t);
}

std::uint64_t Colours(const store_cell& c) {
    static_assert(offsetof(store_cell, bg) == offsetof(store_cell, fg) + sizeof(VTermColor));
    std::uint64_t v;
    std::memcpy(&v, &c.fg, sizeof v);
    return v;
}

// Code points libvterm gives past U+10FFFF show as '?'.
std::uint32_t Shown_Code(std::uint32_t cp) { return cp <= 0x10FFFF ? cp : U'?'; }

// A cell that shows as nothing at the end of a row.
bool Trailing_Blank(const term_cell& t) {
    return t.chars[0] == U' ' && t.chars[1] == 0 && t.bg == 0 && !(t.attrs & (TA_REVERSE | TA_UNDERLINE | TA_STRIKE));
}

const std::uint8_t* Row_Bytes(const history& h, std::uint64_t n) {
    // Blocks hold consecutive rows; the one holding n is found from the front.
    std::uint64_t first = h.first;
    for (const history_block& b : h.blocks) {
        if (n < first + b.starts.size()) return b.bytes.data() + b.starts[static_cast<std::size_t>(n - first)];
        first += b.starts.size();
    }
    return nullptr;
}

// Calls f(column, cell kind, code points, count) for each cell of row n, and
// pen(term_cell) before each run.
template <class Pen, class Cell>
void Walk_Row(const history& h, std::uint64_t n, Pen pen, Cell cell) {
    const std::uint8_t* p = Row_Bytes(h, n);
    if (!p) return;
    const std::uint32_t total = Get_Varint(p);
    std::uint32_t col = 0;
    while (col < total) {
        term_cell t;
        t.attrs = *p++;
        const std::uint8_t kinds = *p++;
        t.fg = Get_Colour(p, kinds & 3);
        t.bg = Get_Colour(p, kinds >> 2 & 3);
        pen(t);
        const std::uint32_t run = p[0] | static_cast<std::uint32_t>(p[1]) << 8;
        p += 2;
        for (std::uint32_t k = 0; k < run; ++k, ++col) {
            std::uint32_t cps[VTERM_MAX_CHARS_PER_CELL] = {};
            int count = 1;
            if (*p == CELL_WIDE_BYTE) {
                ++p;
                cps[0] = CELL_WIDE_RIGHT;
            } else if (*p == CELL_MULTI_BYTE) {
                ++p;
                count = *p++;
                for (int i = 0; i < count; ++i) cps[i] = Get_Utf8(p);
            } else {
                cps[0] = Get_Utf8(p);
            }
            cell(col, cps, count);
        }
    }
}

}  // namespace

std::size_t History_Limit_From(const char* text, history_limit_says& says) {
    says = LIMIT_GIVEN;
    if (!text || !*text) return HISTORY_DEFAULT;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    unsigned long long scale = 1;
    switch (*end) {
        case 'K':
        case 'k':
            scale = 1ull << 10;
            break;
        case 'M':
        case 'm':
            scale = 1ull << 20;
            break;
        case 'G':
        case 'g':
            scale = 1ull << 30;
            break;
        default:
            break;
    }
    const bool digits = end != text;
    if (scale != 1) ++end;
    if (!digits || *end != '\0' || text[0] == '-' || text[0] == '+' || (errno != 0 && errno != ERANGE)) {
        says = LIMIT_NO_SIZE;
        return HISTORY_DEFAULT;
    }
    // A number too large for any type is past the ceiling all the same.
    if (errno == ERANGE || v > HISTORY_MOST / scale) {
        says = LIMIT_CLAMPED;
        return HISTORY_MOST;
    }
    return static_cast<std::size_t>(v * scale);
}

namespace {

std::string Size_Text(std::size_t bytes) {
    if (bytes != 0 && bytes % (std::size_t{1} << 30) == 0) return std::to_string(bytes >> 30) + "G";
    if (bytes != 0 && bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + "M";
    if (bytes != 0 && bytes % (std::size_t{1} << 10) == 0) return std::to_string(bytes >> 10) + "K";
    return std::to_string(bytes);
}

}  // namespace

std::string History_Limit_Note(const char* program, const char* text) {
    history_limit_says says;
    const std::size_t limit = History_Limit_From(text, says);
    const std::string given = std::string(program) + ": KORU_HISTORY=" + (text ? text : "");
    if (says == LIMIT_NO_SIZE)
        return given + " is no size (bytes, with K, M or G after the number); each session keeps " + Size_Text(limit) +
               "\n";
    if (says == LIMIT_CLAMPED)
        return given + " is more than a session may keep; each session keeps " + Size_Text(limit) + "\n";
    return "";
}

bool (*history_alloc_hook)(std::size_t bytes) = nullptr;

namespace {

// An allocation of bytes is about to be made: one the test hook refuses
// fails here as one the system refuses would.
void May_Allocate(std::size_t bytes) {
    if (history_alloc_hook != nullptr && !history_alloc_hook(bytes)) throw std::bad_alloc();
}

// The oldest block goes; false when none is left.
bool Drop_Oldest(history& h) noexcept {
    if (h.blocks.empty()) return false;
    h.held -= Block_Bytes(h.blocks.front());
    h.first += h.blocks.front().starts.size();
    h.blocks.pop_front();
    return true;
}

// The row's bytes: at most 11 bytes of pen and run length and 4 of
// character a cell; a character with combining ones takes 2 + 6 * 4.
std::size_t Most_Row_Bytes(int end) { return 8 + static_cast<std::size_t>(end) * 37; }

std::uint8_t* Encode_Row(const store& st, const store_cell* row, int end, std::uint8_t* out) {
    out = Put_Varint(out, static_cast<std::uint32_t>(end));
    for (int c = 0; c < end;) {
        // A run: cells of one pen (as shown: the line marks do not count).
        const store_cell& first = row[c];
        const term_cell pen = Term_Cell(st, first);
        *out++ = pen.attrs;
        *out++ = static_cast<std::uint8_t>(Kind(pen.fg) | Kind(pen.bg) << 2);
        out = Put_Colour(out, pen.fg);
        out = Put_Colour(out, pen.bg);
        std::uint8_t* count_at = out;  // two bytes, filled in below
        out += 2;
        // In locals: the bytes written may alias the cells as far as the
        // compiler knows.
        const std::uint64_t colours = Colours(first);
        const auto attrs = static_cast<std::uint16_t>(first.attrs & ~SA_LINE_BITS);
        int k = c;
        do {
            const std::uint32_t ch = row[k].ch;
            if (ch < 0x80) {
                *out++ = ch == 0 ? ' ' : static_cast<std::uint8_t>(ch);
            } else if (ch == CELL_WIDE_RIGHT) {
                *out++ = CELL_WIDE_BYTE;
            } else if (ch & CELL_MULTI) {
                const auto& e = st.multi[ch & ~CELL_MULTI];
                int count = 0;
                while (count < VTERM_MAX_CHARS_PER_CELL && e[static_cast<std::size_t>(count)] != 0) ++count;
                *out++ = CELL_MULTI_BYTE;
                *out++ = static_cast<std::uint8_t>(count);
                for (int i = 0; i < count; ++i) out = Put_Utf8(out, Shown_Code(e[static_cast<std::size_t>(i)]));
            } else {
                out = Put_Utf8(out, Shown_Code(ch));
            }
            ++k;
        } while (k < end && Colours(row[k]) == colours && (row[k].attrs & ~SA_LINE_BITS) == attrs);
        const auto run = static_cast<std::uint16_t>(k - c);
        count_at[0] = static_cast<std::uint8_t>(run);
        count_at[1] = static_cast<std::uint8_t>(run >> 8);
        c = k;
    }
    return out;
}

// Appends a row of n encoded bytes, in a new block of block bytes when the
// last one has no room. Throws std::bad_alloc with the history as it was
// (a new block may stay, empty).
void Keep_Row(history& h, const std::uint8_t* bytes, std::size_t n, std::size_t block) {
    if (h.blocks.empty() || h.blocks.back().bytes.size() + n > block) {
        history_block fresh;
        May_Allocate(std::max(block, n));
        fresh.bytes.reserve(std::max(block, n));
        May_Allocate(sizeof fresh);
        h.blocks.push_back(std::move(fresh));
        h.held += Block_Bytes(h.blocks.back());
    }
    history_block& b = h.blocks.back();
    const std::size_t had = Block_Bytes(b);
    const std::size_t at = b.bytes.size();
    if (at + n > b.bytes.capacity()) May_Allocate(at + n);
    b.bytes.insert(b.bytes.end(), bytes, bytes + n);
    try {
        if (b.starts.size() == b.starts.capacity()) May_Allocate((b.starts.size() + 1) * 2 * sizeof(std::uint32_t));
        b.starts.push_back(static_cast<std::uint32_t>(at));
    } catch (const std::bad_alloc&) {
        b.bytes.resize(at);
        h.held += Block_Bytes(b) - had;
        throw;
    }
    h.held += Block_Bytes(b) - had;
}

}  // namespace

void History_Reset(history& h, std::size_t limit) {
    h = history{};
    h.limit = limit;
}

void History_Push(history& h, const store& st, const store_cell* row, int used) noexcept {
    if (h.limit == 0) return;
    int end = std::min(used, st.cols);
    while (end > 0 && row[end - 1].ch != CELL_WIDE_RIGHT && Trailing_Blank(Term_Cell(st, row[end - 1]))) --end;
    // Small bounds get small blocks, so a block is never much of the bound.
    const std::size_t block = std::clamp<std::size_t>(h.limit / 8, 4096, HISTORY_BLOCK);
    // A row being put together: one buffer for every history.
    static thread_local std::vector<std::uint8_t> scratch;
    for (;;) {
        try {
            if (scratch.size() < Most_Row_Bytes(end)) {
                May_Allocate(Most_Row_Bytes(end));
                scratch.resize(Most_Row_Bytes(end));
            }
            const auto n = static_cast<std::size_t>(Encode_Row(st, row, end, scratch.data()) - scratch.data());
            Keep_Row(h, scratch.data(), n, block);
            ++h.next;
            break;
        } catch (const std::bad_alloc&) {
            // Memory has run short: the oldest rows make room, early.
            const std::uint64_t first = h.first;
            if (!Drop_Oldest(h)) {
                // Nothing is left to give up: this row is not kept either.
                ++h.next;
                h.first = h.next;
                ++h.lost;
                return;
            }
            h.lost += h.first - first;
        }
    }
    while (h.held > h.limit && h.blocks.size() > 1) Drop_Oldest(h);
}

void History_Shed(history& h) noexcept {
    const std::uint64_t first = h.first;
    for (std::size_t n = (h.blocks.size() + 1) / 2; n > 0; --n) Drop_Oldest(h);
    h.lost += h.first - first;
}

void History_Cells(const history& h, std::uint64_t n, int cols, std::vector<term_cell>& out) {
    out.assign(static_cast<std::size_t>(cols), term_cell{});
    term_cell pen;
    Walk_Row(
        h, n, [&](const term_cell& t) { pen = t; },
        [&](std::uint32_t col, const std::uint32_t* cps, int count) {
            if (col >= static_cast<std::uint32_t>(cols)) return;
            term_cell& t = out[col];
            t = pen;
            if (cps[0] == CELL_WIDE_RIGHT) {
                t = term_cell{};  // as Screen_Cell gives it
                t.chars[0] = 0;
                t.width = 0;
                if (col > 0 && out[col - 1].width == 1) out[col - 1].width = 2;
                return;
            }
            for (int i = 0; i < count; ++i) t.chars[i] = cps[i];
        });
    // A wide character cut by the edge, or its half without it, shows blank.
    for (int c = 0; c < cols; ++c) {
        term_cell& t = out[static_cast<std::size_t>(c)];
        if ((t.width == 2 && c + 1 >= cols) ||
            (t.width == 0 && (c == 0 || out[static_cast<std::size_t>(c - 1)].width != 2))) {
            t.chars[0] = U' ';
            t.chars[1] = 0;
            t.width = 1;
        }
    }
}

void History_Text(const history& h, std::uint64_t n, std::string& text, std::vector<std::uint16_t>* cols) {
    text.clear();
    if (cols) cols->clear();
    Walk_Row(
        h, n, [](const term_cell&) {},
        [&](std::uint32_t col, const std::uint32_t* cps, int count) {
            if (cps[0] == CELL_WIDE_RIGHT) return;
            if (count == 1 && cps[0] < 0x80) {
                text += static_cast<char>(cps[0]);
                if (cols) cols->push_back(static_cast<std::uint16_t>(col));
                return;
            }
            for (int i = 0; i < count; ++i) {
                char u[4];
                const int len = Utf8_Encode(static_cast<char32_t>(cps[i]), u);
                text.append(u, static_cast<std::size_t>(len));
                if (cols) cols->insert(cols->end(), static_cast<std::size_t>(len), static_cast<std::uint16_t>(col));
            }
        });
}

}  // namespace platform::server
