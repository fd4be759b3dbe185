// A session's history: every row that leaves the top of the main screen is
// kept as it showed (characters, colours, attributes, wide and combining
// characters), in order, the oldest going first when the bound in bytes is
// reached; the bound comes from KORU_HISTORY.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sesmgr/history.h"
#include "platform/sesmgr/screen.h"

namespace {

namespace ss = platform::sesmgr;

// A refused text still gives a limit, the default, so the limit and the ok flag are both checked
// for every row.
struct limit_case {
    const char* text;
    std::size_t limit;
    bool ok;
};
// Null and empty text count as unset and are fine, while "0" is a real bound of its own. A suffix
// in either case multiplies by a power of 1024: 64K is 64 * 1024 = 65536.
const limit_case limit_cases[] = {
    {nullptr, ss::HISTORY_DEFAULT, true},
    {"", ss::HISTORY_DEFAULT, true},
    {"0", 0, true},
    {"65536", 65536, true},
    {"64K", 65536, true},
    {"8M", 8u << 20, true},
    {"1024m", 1u << 30, true},
    {"2048M", ss::HISTORY_DEFAULT, false},   // past a gigabyte
    {"-1", ss::HISTORY_DEFAULT, false},
    {"4MB", ss::HISTORY_DEFAULT, false},
    {"lots", ss::HISTORY_DEFAULT, false},
    {"12 K", ss::HISTORY_DEFAULT, false},
    {"99999999999999999999999", ss::HISTORY_DEFAULT, false},
};

TEST(HistoryLimitFrom, BytesWithBinarySuffixes) {
    for (const auto& c : limit_cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        bool ok;
        EXPECT_EQ(ss::History_Limit_From(c.text, ok), c.limit);
        EXPECT_EQ(ok, c.ok);
    }
}

// Rows as they showed when they left, beside the history the screen keeps.
struct Recorded : ::testing::Test {
    ss::screen s;
    std::vector<std::vector<ss::term_cell>> left;
    // Set as the store's scrolled_off hook, with the fixture coming back through user. It records
    // the row and pushes the same row into the history, so left[n] and history row n describe the
    // same moment.
    static void Take(const ss::store& st, const ss::store_cell* row, int used, void* user) {
        auto& self = *static_cast<Recorded*>(user);
        std::vector<ss::term_cell> cells;
        for (int c = 0; c < st.cols; ++c) {
            ss::term_cell t = ss::Term_Cell(st, row[c]);
            // The right half of a wide character becomes a cell of width 0 and the cell before it
            // gets width 2. That needs a cell before it, so a right half can't stand in column 0.
            if (row[c].ch == ss::CELL_WIDE_RIGHT) {
                t = ss::term_cell{};
                t.chars[0] = 0;
                t.width = 0;
                cells.back().width = 2;
            }
            cells.push_back(t);
        }
        self.left.push_back(cells);
        ss::History_Push(self.s.hist, st, row, used);
    }
    // Screen_Open goes first, because the lines after it replace hooks of the opened screen.
    // Clearing left along with the history makes both count rows from 0.
    void Open(int rows, int cols, std::size_t limit) {
        ss::Screen_Open(s, rows, cols);
        ss::History_Reset(s.hist, limit);
        s.st.scrolled_off = Take;
        s.st.user = this;   // the screen's own hooks are not needed here
        s.st.cursor_moved = nullptr;
        s.st.prop_changed = nullptr;
        left.clear();
    }
    void Feed(const std::string& t) { ss::Screen_Feed(s, t.data(), t.size()); }
    // Row n of the history against what was recorded as row n.
    std::string Compare(std::uint64_t n, int cols) const {
        std::vector<ss::term_cell> got;
        ss::History_Cells(s.hist, n, cols, got);
        // left is never trimmed, so the row number is also its index, even after the history has
        // dropped older rows.
        const auto& want = left[static_cast<std::size_t>(n)];
        for (int c = 0; c < cols; ++c) {
            ss::term_cell w = c < static_cast<int>(want.size()) ? want[static_cast<std::size_t>(c)] : ss::term_cell{};
            // Blanks at the end are not kept: they come back plain.
            bool rest_blank = true;
            // Looks from column c to the row's end. In "a b  " the blank at column 1 must match
            // exactly, since b follows; columns 3 and 4 are expected plain. A background, reverse,
            // underline or strike shows on a blank, so such a blank doesn't count as one here.
            for (std::size_t k = static_cast<std::size_t>(c); k < want.size(); ++k) {
                const auto& t = want[k];
                if (!(t.chars[0] == U' ' && t.bg == 0 && !(t.attrs & (ss::TA_REVERSE | ss::TA_UNDERLINE | ss::TA_STRIKE))))
                    rest_blank = false;
            }
            if (rest_blank) w = ss::term_cell{};
            if (!(got[static_cast<std::size_t>(c)] == w)) return "row " + std::to_string(n) + " column " + std::to_string(c);
        }
        return "";
    }
};

// Up to six atoms make a line, so it may be empty or wrap over several rows.
std::string Random_Lines(std::mt19937& rng, int lines) {
    static const char* const atoms[] = {
        "plain words ", "\x1b[31mred\x1b[0m ", "\x1b[1;4;38;5;200;48;2;10;20;30mloud\x1b[m",
        "\xe6\x97\xa5\xe6\x9c\xac", "e\xcc\x81", "\t", "\x1b[7m reversed \x1b[27m", "caf\xc3\xa9 ",
        "\x1b[41m   \x1b[49m", "0123456789abcdefghij", "\xf0\x9f\x98\x80", "\x1b[3mit\x1b[23m",
    };
    std::string out;
    for (int l = 0; l < lines; ++l) {
        for (unsigned a = rng() % 7; a > 0; --a) out += atoms[rng() % std::size(atoms)];
        out += (rng() % 9 == 0) ? "\x1b[44m\x1b[K\x1b[m\r\n" : "\r\n";   // some rows end in a coloured erase
    }
    return out;
}

TEST_F(Recorded, HistoryHoldsEveryRowAsItShowed) {
    for (bool direct : {true, false}) {
        for (int cols : {20, 80}) {
            SCOPED_TRACE(std::to_string(cols) + (direct ? " columns, lines written directly" : " columns"));
            Open(6, cols, ss::HISTORY_DEFAULT);
            s.direct_text = direct;
            // The seed depends on the width alone, so both settings of direct_text get the same
            // text.
            std::mt19937 rng(static_cast<unsigned>(cols));
            const std::string text = Random_Lines(rng, 400);
            // Pieces of 777 bytes can end inside an escape sequence or a character, which the
            // screen must carry over to the next feed.
            for (std::size_t at = 0; at < text.size(); at += 777) Feed(text.substr(at, 777));
            // On six rows the first 5 of 400 line ends only move the cursor down, so at least 395
            // rows leave.
            ASSERT_GT(left.size(), 390u);
            ASSERT_EQ(ss::History_Size(s.hist), left.size());
            for (std::uint64_t n = 0; n < left.size(); ++n) ASSERT_EQ(Compare(n, cols), "");
        }
    }
}

TEST_F(Recorded, TheBoundDropsTheOldestRowsOnly) {
    Open(5, 40, 64 * 1024);
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\r\n";
    for (std::size_t at = 0; at < text.size(); at += 4096) Feed(text.substr(at, 4096));
    const ss::history& h = s.hist;
    // Row numbers go on counting when old rows are dropped: next counts every row pushed, first is
    // the oldest still held.
    EXPECT_EQ(h.next, left.size());
    EXPECT_GT(h.first, 0u);                       // some went
    EXPECT_GT(ss::History_Size(h), 2000u);        // most of the bound is in use
    std::size_t held = 0;   // what the blocks really take
    // Capacity, not size, is summed, so reserved but unfilled room counts against the bound too.
    for (const auto& b : h.blocks) held += b.bytes.capacity() + b.starts.capacity() * sizeof(std::uint32_t);
    EXPECT_EQ(h.held, held);
    EXPECT_LE(held, 64u * 1024);
    EXPECT_GT(held, 48u * 1024);
    std::string t;
    std::vector<std::uint16_t> cols;
    for (std::uint64_t n = h.first; n < h.next; ++n) {
        ss::History_Text(h, n, t, &cols);
        // Each line fits in 40 columns, so row n is exactly line n.
        ASSERT_EQ(t, "line " + std::to_string(n)) << n;   // in order, none missing, none twice
    }
}

TEST_F(Recorded, NothingIsKeptWhenTheHistoryIsOff) {
    // Rows still reach History_Push through the hook; with a bound of 0 not even a block may
    // remain.
    Open(3, 20, 0);
    for (int i = 0; i < 100; ++i) Feed("a row\r\n");
    EXPECT_EQ(ss::History_Size(s.hist), 0u);
    EXPECT_TRUE(s.hist.blocks.empty());
}

TEST(HistoryText, ColumnsOfWideAndCombiningCharacters) {
    ss::screen s;
    ss::Screen_Open(s, 2, 20);
    // The literal is split because b and e would otherwise be read as more hex digits of \xa5. On
    // two rows the first line end moves down and the next two scroll, which gives two history
    // rows.
    const std::string out = "a\xe6\x97\xa5" "be\xcc\x81z\r\n\r\n\r\n";
    ss::Screen_Feed(s, out.data(), out.size());
    ASSERT_EQ(ss::History_Size(s.hist), 2u);
    std::string t;
    std::vector<std::uint16_t> cols;
    ss::History_Text(s.hist, 0, t, &cols);
    EXPECT_EQ(t, "a\xe6\x97\xa5" "be\xcc\x81z");
    // One column per byte of the text: the three bytes of the wide character all give 1, b follows
    // at 3, and e shares 4 with the two bytes of its accent.
    const std::vector<std::uint16_t> want = {0, 1, 1, 1, 3, 4, 4, 4, 5};
    EXPECT_EQ(cols, want);
}

}  // namespace
