// A session's history: every row that leaves the top of the main screen is
// kept as it showed (characters, colours, attributes, wide and combining
// characters), in order, the oldest going first when the bound in bytes is
// reached; the bound comes from KORU_HISTORY.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/server/video/screen.h"
#include "platform/server/vt/history.h"

namespace {

namespace ss = platform::server;

// A null text stands for a variable that is not set. The limit is what a session would keep, and
// says tells how the text was taken.
struct limit_case {
    const char* text;
    std::size_t limit;
    ss::history_limit_says says;
};
// K, M and G are powers of 1024 in either case: 64K is 64 * 1024 = 65536. The ceiling itself is
// still taken as given, while 1073741825, one byte more, is clamped. A sign, a space before the
// suffix or anything after it makes the text no size, and the default applies rather than the part
// that could be read.
const limit_case limit_cases[] = {
    {nullptr, ss::HISTORY_DEFAULT, ss::LIMIT_GIVEN},
    {"", ss::HISTORY_DEFAULT, ss::LIMIT_GIVEN},
    {"0", 0, ss::LIMIT_GIVEN},
    {"65536", 65536, ss::LIMIT_GIVEN},
    {"64K", 65536, ss::LIMIT_GIVEN},
    {"8M", 8u << 20, ss::LIMIT_GIVEN},
    {"1024m", 1u << 30, ss::LIMIT_GIVEN},
    {"1G", 1u << 30, ss::LIMIT_GIVEN},
    {"2048M", ss::HISTORY_MOST, ss::LIMIT_CLAMPED},  // past the ceiling
    {"64g", ss::HISTORY_MOST, ss::LIMIT_CLAMPED},
    {"1073741825", ss::HISTORY_MOST, ss::LIMIT_CLAMPED},
    {"99999999999999999999999", ss::HISTORY_MOST, ss::LIMIT_CLAMPED},  // too large for any number
    {"-1", ss::HISTORY_DEFAULT, ss::LIMIT_NO_SIZE},
    {"+4M", ss::HISTORY_DEFAULT, ss::LIMIT_NO_SIZE},
    {"4MB", ss::HISTORY_DEFAULT, ss::LIMIT_NO_SIZE},
    {"lots", ss::HISTORY_DEFAULT, ss::LIMIT_NO_SIZE},
    {"12 K", ss::HISTORY_DEFAULT, ss::LIMIT_NO_SIZE},
    {"K", ss::HISTORY_DEFAULT, ss::LIMIT_NO_SIZE},
};

TEST(HistoryLimitFrom, BytesWithBinarySuffixesUpToTheCeiling) {
    for (const auto& c : limit_cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        // Left unset on purpose of the call: History_Limit_From has to write it for every text,
        // including null, because it is read straight after.
        ss::history_limit_says says;
        EXPECT_EQ(ss::History_Limit_From(c.text, says), c.limit);
        EXPECT_EQ(says, c.says);
    }
}

TEST(HistoryLimitNote, OneLineWhenTheValueIsNotTakenAsGiven) {
    // A clamped value and an unreadable one get different notes, and each names what is kept
    // instead: 1G at the ceiling, 4M by default. The line starts with the program's name and
    // carries its own newline. A value of exactly 1G gives no note.
    const struct {
        const char* text;
        std::string line;
    } cases[] = {
        {nullptr, ""},
        {"8M", ""},
        {"1G", ""},
        {"2G", "koru: KORU_HISTORY=2G is more than a session may keep; each session keeps 1G\n"},
        {"lots",
         "koru: KORU_HISTORY=lots is no size (bytes, with K, M or G after the number); each session keeps 4M\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        EXPECT_EQ(ss::History_Limit_Note("koru", c.text), c.line);
    }
}

// Rows as they showed when they left, beside the history the screen keeps.
struct Recorded : ::testing::Test {
    ss::screen s;
    // Counted from the last Open, left[n] is row n of the history. Rows dropped from the history
    // stay here, so the index and the row number do not drift apart.
    std::vector<std::vector<ss::term_cell>> left;
    // Stands in for the screen's own hook, so it has to push the row into the history itself;
    // without that call the history would stay empty. The row is turned into cells first, while
    // the store still holds it.
    static void Take(const ss::store& st, const ss::store_cell* row, int used, void* user) {
        auto& self = *static_cast<Recorded*>(user);
        std::vector<ss::term_cell> cells;
        for (int c = 0; c < st.cols; ++c) {
            ss::term_cell t = ss::Term_Cell(st, row[c]);
            // The right half of a wide character becomes a cell with no character and no width,
            // and the cell before it gets width 2, which is the form History_Cells is compared in.
            // cells.back() needs a cell to its left, so a right half may not stand in column 0.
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
    // Can be called again within a test: the history and the recorded rows are both emptied, so
    // numbering restarts at 0 in both. The hooks are set after Screen_Open, and they keep a
    // pointer to this fixture.
    void Open(int rows, int cols, std::size_t limit) {
        ss::Screen_Open(s, rows, cols);
        ss::History_Reset(s.hist, limit);
        s.st.scrolled_off = Take;
        s.st.user = this;  // the screen's own hooks are not needed here
        s.st.cursor_moved = nullptr;
        s.st.prop_changed = nullptr;
        left.clear();
    }
    void Feed(const std::string& t) { ss::Vt_Feed(s, t.data(), t.size()); }
    // Row n of the history against what was recorded as row n.
    std::string Compare(std::uint64_t n, int cols) const {
        // Returns "" when the row matches and otherwise names the first column that differs, so a
        // failed assertion shows where to look.
        std::vector<ss::term_cell> got;
        ss::History_Cells(s.hist, n, cols, got);
        const auto& want = left[static_cast<std::size_t>(n)];
        for (int c = 0; c < cols; ++c) {
            ss::term_cell w = c < static_cast<int>(want.size()) ? want[static_cast<std::size_t>(c)] : ss::term_cell{};
            // Blanks at the end are not kept: they come back plain.
            bool rest_blank = true;
            // A cell is a plain blank only if it is a space on the default background without
            // reverse, underline or strike, as those show even on a space. The foreground does not
            // count. Three red-background spaces at the end of a row must therefore come back as
            // they were, while the last space of "plain words " may come back as a default cell.
            // One cell that is not blank further right keeps column c under full comparison.
            for (std::size_t k = static_cast<std::size_t>(c); k < want.size(); ++k) {
                const auto& t = want[k];
                if (!(t.chars[0] == U' ' && t.bg == 0 &&
                      !(t.attrs & (ss::TA_REVERSE | ss::TA_UNDERLINE | ss::TA_STRIKE))))
                    rest_blank = false;
            }
            if (rest_blank) w = ss::term_cell{};
            if (!(got[static_cast<std::size_t>(c)] == w))
                return "row " + std::to_string(n) + " column " + std::to_string(c);
        }
        return "";
    }
};

// Each line is made of 0 to 6 atoms, so some are empty and others wrap at 20 columns into several
// rows. The generator is the caller's: the same seed gives the same text.
std::string Random_Lines(std::mt19937& rng, int lines) {
    static const char* const atoms[] = {
        "plain words ",
        "\x1b[31mred\x1b[0m ",
        "\x1b[1;4;38;5;200;48;2;10;20;30mloud\x1b[m",
        "\xe6\x97\xa5\xe6\x9c\xac",
        "e\xcc\x81",
        "\t",
        "\x1b[7m reversed \x1b[27m",
        "caf\xc3\xa9 ",
        "\x1b[41m   \x1b[49m",
        "0123456789abcdefghij",
        "\xf0\x9f\x98\x80",
        "\x1b[3mit\x1b[23m",
    };
    std::string out;
    for (int l = 0; l < lines; ++l) {
        for (unsigned a = rng() % 7; a > 0; --a) out += atoms[rng() % std::size(atoms)];
        out += (rng() % 9 == 0) ? "\x1b[44m\x1b[K\x1b[m\r\n" : "\r\n";  // some rows end in a coloured erase
    }
    return out;
}

TEST_F(Recorded, HistoryHoldsEveryRowAsItShowed) {
    for (bool direct : {true, false}) {
        for (int cols : {20, 80}) {
            SCOPED_TRACE(std::to_string(cols) + (direct ? " columns, lines written directly" : " columns"));
            Open(6, cols, ss::HISTORY_DEFAULT);
            s.direct_text = direct;
            // Seeded by the width, so the direct and the ordinary run at one width are fed
            // identical text.
            std::mt19937 rng(static_cast<unsigned>(cols));
            const std::string text = Random_Lines(rng, 400);
            // Pieces of 777 bytes pay no heed to line ends, so a cut can fall inside an escape
            // sequence or a character.
            for (std::size_t at = 0; at < text.size(); at += 777) Feed(text.substr(at, 777));
            // On 6 rows the first 5 line feeds only move the cursor down and the other 395 push a
            // row out, so at least 395 rows leave. Wrapped lines add more.
            ASSERT_GT(left.size(), 390u);
            // Equal sizes mean the default bound dropped nothing, so every row can be compared
            // from 0 on.
            ASSERT_EQ(ss::History_Size(s.hist), left.size());
            for (std::uint64_t n = 0; n < left.size(); ++n) ASSERT_EQ(Compare(n, cols), "");
        }
    }
}

TEST_F(Recorded, TheBoundDropsTheOldestRowsOnly) {
    // 20000 short rows take far more than 64 KiB, so the oldest have to go many times over. Each
    // line fits the 40 columns, which makes row n of the history the text "line n".
    Open(5, 40, 64 * 1024);
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\r\n";
    for (std::size_t at = 0; at < text.size(); at += 4096) Feed(text.substr(at, 4096));
    const ss::history& h = s.hist;
    // Rows that were dropped still count in next, which is why it matches all the rows that left
    // and not those still held.
    EXPECT_EQ(h.next, left.size());
    EXPECT_GT(h.first, 0u);                 // some went
    EXPECT_GT(ss::History_Size(h), 2000u);  // most of the bound is in use
    std::size_t held = 0;                   // what the blocks really take
    // Counted by capacity, not by size, since memory reserved but not yet filled counts towards
    // the bound as well.
    for (const auto& b : h.blocks) held += b.bytes.capacity() + b.starts.capacity() * sizeof(std::uint32_t);
    EXPECT_EQ(h.held, held);
    EXPECT_LE(held, 64u * 1024);
    EXPECT_GT(held, 48u * 1024);
    std::string t;
    std::vector<std::uint16_t> cols;
    for (std::uint64_t n = h.first; n < h.next; ++n) {
        ss::History_Text(h, n, t, &cols);
        ASSERT_EQ(t, "line " + std::to_string(n)) << n;  // in order, none missing, none twice
    }
}

// Memory running short, as the history's allocator hook makes it: the
// refusals to come (the next few, or every one), counted as they happen.
struct short_memory {
    // The hook is a plain function without a pointer to an object, so its state has to be static.
    // That state outlives each object, and the constructor therefore clears it.
    static inline int refuse_next = 0;
    static inline bool refuse_all = false;
    static inline int refused = 0;
    static bool Hook(std::size_t) {
        // Returning false refuses the allocation. With refuse_all set, refusals go on until it is
        // cleared; refuse_next runs down to 0 and then lets requests through.
        if (refuse_all || refuse_next > 0) {
            if (refuse_next > 0) --refuse_next;
            ++refused;
            return false;
        }
        return true;
    }
    short_memory() {
        refuse_next = 0;
        refuse_all = false;
        refused = 0;
        ss::history_alloc_hook = Hook;
    }
    // Takes the hook away at the end of each case, so that no later test runs short of memory.
    ~short_memory() { ss::history_alloc_hook = nullptr; }
};

// Taking the first number lets a later feed carry on where the last one stopped, which keeps row n
// equal to "line n" across feeds.
std::string Numbered_Lines(int from, int count) {
    std::string text;
    for (int i = from; i < from + count; ++i)
        text += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\r\n";
    return text;
}

// Rows first .. next - 1 are "line n", each in order; the blocks' bytes
// are as counted.
std::string Rows_In_Order(const ss::history& h) {
    // Returns "" when all holds, or else the first thing wrong. The count of bytes is checked
    // before the texts.
    std::size_t held = 0;
    for (const auto& b : h.blocks) held += b.bytes.capacity() + b.starts.capacity() * sizeof(std::uint32_t);
    if (held != h.held) return "held " + std::to_string(h.held) + ", the blocks take " + std::to_string(held);
    std::string t;
    for (std::uint64_t n = h.first; n < h.next; ++n) {
        ss::History_Text(h, n, t, nullptr);
        if (t != "line " + std::to_string(n)) return "row " + std::to_string(n) + " is \"" + t + "\"";
    }
    return "";
}

TEST_F(Recorded, ShortOfMemoryTheOldestRowsGoEarlyAndTheScreenGoesOn) {
    const struct {
        const char* name;
        int refuse_next;
        bool refuse_all;
    } cases[] = {
        {"one allocation refused", 1, false},
        {"three in a row refused", 3, false},
        {"every allocation refused", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        short_memory memory;
        // A bound far from reached: every row that went, went for memory.
        Open(5, 40, 8u << 20);
        constexpr int ROWS_EACH = 20000;
        Feed(Numbered_Lines(0, ROWS_EACH));
        const ss::history& h = s.hist;
        // There have to be old blocks to give up before memory is refused, and first must still be
        // 0, so that any later rise in it comes from the refusals.
        ASSERT_GT(h.blocks.size(), 3u);
        ASSERT_EQ(h.first, 0u);
        short_memory::refuse_next = c.refuse_next;
        short_memory::refuse_all = c.refuse_all;
        // Enough rows to need new blocks.
        Feed(Numbered_Lines(ROWS_EACH, ROWS_EACH));
        EXPECT_GT(short_memory::refused, 0);
        EXPECT_EQ(h.next, left.size());
        // Nothing was lost before and the bound is far off, so the number of the first row still
        // held equals the rows lost. When every allocation is refused, nothing is held and both
        // equal next.
        EXPECT_EQ(h.lost, h.first) << "every row gone early is counted, and only those";
        EXPECT_GT(h.lost, 0u);
        EXPECT_EQ(Rows_In_Order(h), "");
        if (c.refuse_all) {
            EXPECT_EQ(ss::History_Size(h), 0u) << "nothing can be kept";
        } else {
            // The rows since the refusal are all there: only old ones went.
            EXPECT_GT(ss::History_Size(h), static_cast<std::uint64_t>(ROWS_EACH));
        }
        // The screen itself went on.
        std::string last;
        for (int col = 0; col < 10; ++col) last += static_cast<char>(ss::Screen_Cell(s, 3, col).chars[0]);
        EXPECT_EQ(last, "line " + std::to_string(2 * ROWS_EACH - 1));
        // Memory back: rows are kept again, numbered on.
        short_memory::refuse_all = false;
        // Taken before the next feed, since h refers to the live history. The cursor is on the
        // bottom row by now, so 100 lines push out exactly 100 rows.
        const std::uint64_t lost = h.lost, next = h.next;
        Feed(Numbered_Lines(2 * ROWS_EACH, 100));
        EXPECT_EQ(h.lost, lost);
        EXPECT_EQ(h.next, next + 100);
        EXPECT_GE(ss::History_Size(h), 100u);
        EXPECT_EQ(Rows_In_Order(h), "");
    }
}

TEST_F(Recorded, NothingIsKeptWhenTheHistoryIsOff) {
    // A bound of 0 turns the history off altogether: rows still leave and are offered to it, yet
    // not even one block is made.
    Open(3, 20, 0);
    for (int i = 0; i < 100; ++i) Feed("a row\r\n");
    EXPECT_EQ(ss::History_Size(s.hist), 0u);
    EXPECT_TRUE(s.hist.blocks.empty());
}

TEST(HistoryText, ColumnsOfWideAndCombiningCharacters) {
    ss::screen s;
    ss::Screen_Open(s, 2, 20);
    // On 2 rows the first line feed moves down and the next two scroll, so two rows leave: the
    // text, then an empty one.
    const std::string out =
        "a\xe6\x97\xa5"
        "be\xcc\x81z\r\n\r\n\r\n";
    ss::Vt_Feed(s, out.data(), out.size());
    ASSERT_EQ(ss::History_Size(s.hist), 2u);
    std::string t;
    std::vector<std::uint16_t> cols;
    ss::History_Text(s.hist, 0, t, &cols);
    EXPECT_EQ(t,
              "a\xe6\x97\xa5"
              "be\xcc\x81z");
    // One column for each byte of the text, not for each character. The wide character's three
    // bytes all say 1 and it covers columns 1 and 2, so b is at 3. The e and the two bytes of its
    // accent share column 4, and z is at 5.
    const std::vector<std::uint16_t> want = {0, 1, 1, 1, 3, 4, 4, 4, 5};
    EXPECT_EQ(cols, want);
}

}  // namespace
