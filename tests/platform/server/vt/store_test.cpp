// The screen store: the same cells, cursor and modes as libvterm's own
// screen layer on the fuzz corpus, the fuzz regression inputs and recorded
// output of real programs; the rows that leave the top of the main screen;
// damage spans; characters with combining ones.
#include <dirent.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/server/video/screen.h"
#include "platform/server/vt/store.h"
#include "tests/platform/server/vt/screen_diff.h"
#include "tests/read_file.h"

namespace {

namespace ss = platform::server;

// A directory that cannot be opened gives an empty list, not an error, so callers check how much
// they got. Names that start with a dot are left out, which also drops "." and "..".
std::vector<std::string> Files_In(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
        }
        ::closedir(d);
    }
    // readdir promises no order; sorting makes each run go through the files in the same one.
    std::sort(out.begin(), out.end());
    return out;
}

// Run_Fuzz_Input returns "" for a match, but also for inputs under two bytes and, while the
// store's cursor is on its screen, once the reference is broken.
TEST(ScreenStore, FuzzCorpusAndRegressionInputsMatchLibvtermScreen) {
    std::size_t files = 0;
    for (const char* dir : {"/fuzz/corpus/screen", "/fuzz/regress/screen"}) {
        for (const std::string& f : Files_In(std::string(SCREEN_INPUTS_DIR) + dir)) {
            SCOPED_TRACE(f);
            const std::string data = tests::Read_File(f);
            EXPECT_EQ(screen_diff::Run_Fuzz_Input(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), "");
            ++files;
        }
    }
    // A wrong SCREEN_INPUTS_DIR would give two empty lists and a loop that compares nothing; this
    // count makes that fail.
    EXPECT_GT(files, 10u);
}

// Recorded output of real programs on a pty, named NAME-COLSxROWS.out: fed
// whole, in pty-sized chunks and in small random ones, at the recorded size
// and at a smaller and a larger one.
TEST(ScreenStore, RecordedProgramOutputMatchesLibvtermScreen) {
    std::vector<std::string> files;
    for (const std::string& f : Files_In(std::string(SCREEN_INPUTS_DIR) + "/platform/server/vt/recorded")) {
        // The length test comes first because size() - 4 would wrap around on a shorter path.
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".out") == 0) files.push_back(f);
    }
    ASSERT_GE(files.size(), 5u);
    for (const std::string& f : files) {
        int cols = 0, rows = 0;
        const auto dash = f.rfind('-');
        // Only the last dash counts, so program names and directories may hold others. Columns
        // come first in the name but rows first in size_case: "-80x24.out" gives cols 80 and rows
        // 24, and sscanf stops at the dot.
        ASSERT_EQ(std::sscanf(f.c_str() + dash + 1, "%dx%d", &cols, &rows), 2) << f;
        const std::string data = tests::Read_File(f);
        ASSERT_FALSE(data.empty()) << f;
        struct size_case {
            int rows, cols;
        };
        // For 80x24 these are 24 by 80, 13 by 41 and 31 by 93 (rows by columns). The + 1 keeps a
        // halved size from reaching zero.
        const size_case sizes[] = {{rows, cols}, {rows / 2 + 1, cols / 2 + 1}, {rows + 7, cols + 13}};
        for (const auto& sz : sizes) {
            for (int chunking = 0; chunking < 3; ++chunking) {
                SCOPED_TRACE(f + " at " + std::to_string(sz.cols) + "x" + std::to_string(sz.rows) + ", chunking " +
                             std::to_string(chunking));
                // The seed is fixed for each chunking, so a failure comes back at the same byte on
                // the next run.
                std::mt19937 rng(static_cast<unsigned>(chunking + 1));
                screen_diff::pair p;
                p.Open(sz.rows, sz.cols);
                std::size_t at = 0;
                while (at < data.size()) {
                    // Chunking 0 takes everything at once, 1 takes 4095 bytes, 2 takes 1 to 64.
                    // Small chunks cut escape sequences and UTF-8 characters in two, so the parser
                    // has to carry its state from one feed to the next.
                    std::size_t n = chunking == 0 ? data.size() : chunking == 1 ? 4095 : 1 + rng() % 64;
                    n = std::min(n, data.size() - at);
                    p.Feed(data.substr(at, n));
                    at += n;
                    // A comparison walks every cell, so only about one small chunk in fifty is
                    // followed by one. It narrows down where the screens part; the check after the
                    // loop covers the final state.
                    if (chunking == 2 && rng() % 50 == 0) {
                        ASSERT_EQ(p.Differences(), "") << "after byte " << at;
                    }
                }
                ASSERT_EQ(p.Differences(), "");
            }
        }
    }
}

// The text of a row, blanks at its end dropped.
std::string Row_Text(const ss::store& st, const ss::store_cell* row) {
    std::string t;
    for (int c = 0; c < st.cols; ++c) {
        std::uint32_t ch[VTERM_MAX_CHARS_PER_CELL];
        ss::Store_Chars(st, row[c], ch);
        // The right half of a wide character adds nothing, so the text has one '?' for the pair.
        // Only ch[0] is read: combining characters do not show, and an empty cell becomes a blank.
        if (ch[0] == ss::CELL_WIDE_RIGHT) continue;
        t += ch[0] == 0 ? ' ' : static_cast<char>(ch[0] < 0x80 ? ch[0] : '?');
    }
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

// Collects the text of each row the store reports as leaving the top. Rows are turned into text
// inside the callback, so the tests hold no pointers into the store.
struct ScrolledOff : ::testing::Test {
    ss::screen s;
    std::vector<std::string> left;
    static void Take(const ss::store& st, const ss::store_cell* row, int used, void* user) {
        static_cast<ScrolledOff*>(user)->left.push_back(Row_Text(st, row));
        // The store's promise to its callback: cells from used onwards are empty, so a receiver
        // may stop reading there.
        for (int c = used; c < st.cols; ++c) EXPECT_EQ(row[c].ch, 0u) << "past what the row uses";
    }
    // The tests call this again to start afresh. It does not empty left, so they must do that
    // themselves. The hooks are replaced after Screen_Open, on the store it has just opened.
    void SetUp() override {
        ss::Screen_Open(s, 4, 12);
        s.st.scrolled_off = Take;
        s.st.user = this;  // the screen's own hooks are not needed here
        s.st.cursor_moved = nullptr;
        s.st.prop_changed = nullptr;
    }
    void Feed(const std::string& t) { ss::Vt_Feed(s, t.data(), t.size()); }
    std::string Shown(int r) const { return Row_Text(s.st, ss::Store_Row(s.st, r)); }
};

struct scroll_case {
    const char* what;
    const char* output;
    std::vector<std::string> left;   // what scrolled off, in order
    std::vector<std::string> shown;  // the rows afterwards
};

TEST_F(ScrolledOff, RowsLeaveTheTopOfTheMainScreenOnly) {
    // Traced on 4 rows of 12 columns: 20 characters wrap into two rows, and with x, y and z that
    // makes five, so the first 12 characters leave. A scroll by nine gives up just the four rows
    // there are, blank ones included. A region that starts at the top row still counts as the top:
    // its line feed drops "a" and q lands in the freed row.
    const scroll_case cases[] = {
        {"line feeds at the bottom", "a\r\nb\r\nc\r\nd\r\ne\r\nf", {"a", "b"}, {"c", "d", "e", "f"}},
        {"a wrapping line", "0123456789abcdefghij\r\nx\r\ny\r\nz", {"0123456789ab"}, {"cdefghij", "x", "y", "z"}},
        {"scroll up by three", "a\r\nb\r\nc\x1b[3S", {"a", "b", "c"}, {"", "", "", ""}},
        {"more than the screen at once", "a\r\nb\x1b[9S", {"a", "b", "", ""}, {"", "", "", ""}},
        {"a region from the top", "a\r\nb\r\nc\r\nd\x1b[1;2r\x1b[2;1H\nq", {"a"}, {"b", "q", "c", "d"}},
        {"a region below the top keeps its rows", "a\r\nb\r\nc\r\nd\x1b[2;4r\x1b[4;1H\n", {}, {"a", "c", "d", ""}},
        {"a scroll down", "a\r\nb\x1b[2T", {}, {"", "", "a", "b"}},
        {"the alternate screen keeps nothing", "m\x1b[?1049h\x1b[4;1Hx\r\ny\r\nz\x1b[?1049l", {}, {"m", "", "", ""}},
        {"margins left and right keep the rows", "a\x1b[?69h\x1b[2;5s\x1b[4;1H\n\x1b[?69l", {}, {"a", "", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Regions, margins and the alternate screen set by one case must not reach the next.
        SetUp();
        left.clear();
        Feed(c.output);
        EXPECT_EQ(left, c.left);
        std::vector<std::string> shown;
        for (int r = 0; r < s.rows; ++r) shown.push_back(Shown(r));
        EXPECT_EQ(shown, c.shown);
    }
}

// Lines written straight into the store leave it as those libvterm wrote.
TEST_F(ScrolledOff, AFloodLeavesEveryLineInOrder) {
    for (bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "lines written directly" : "every byte through libvterm");
        SetUp();
        left.clear();
        s.direct_text = direct;
        std::string text;
        for (int i = 0; i < 2000; ++i) text += "\x1b[3" + std::to_string(i % 8) + "m" + std::to_string(i) + "\r\n";
        // Feeds are cut by byte count, not by line. From number 1000 on a line takes 11 bytes, so
        // the cuts from byte 11000 on fall inside lines.
        for (std::size_t at = 0; at < text.size(); at += 1000) Feed(text.substr(at, 1000));
        // The first three of the 2000 line feeds only move the cursor down to the last row; the
        // other 1997 scroll one row off each.
        ASSERT_EQ(left.size(), 1997u);
        for (std::size_t i = 0; i < left.size(); ++i) ASSERT_EQ(left[i], std::to_string(i));
        // Shows that the two runs really took different paths: nearly all lines directly in one,
        // not in the other. Without it both could use the same path and still agree.
        EXPECT_EQ(s.lines_direct > 1900, direct) << s.lines_direct;
    }
}

TEST(ScreenStore, DamageIsASpanPerRow) {
    ss::screen s;
    ss::Screen_Open(s, 4, 20);
    ss::Vt_Clear_Dirty(s);
    const std::string out = "\x1b[2;4Hab\x1b[4;10H\xe6\x97\xa5";
    ss::Vt_Feed(s, out.data(), out.size());
    // Spans count from 0 and end one past the last changed column. "ab" at row 2, column 4 gives
    // {3, 5} in row 1; the wide character at column 10 covers two cells, {9, 11}. Moving the
    // cursor alone marks nothing, so rows 0 and 2 stay empty.
    const ss::row_span want[] = {{0, 0}, {3, 5}, {0, 0}, {9, 11}};
    for (int r = 0; r < 4; ++r) EXPECT_EQ(s.st.damage[static_cast<std::size_t>(r)], want[r]) << r;
    EXPECT_TRUE(s.any_dirty);
    ss::Vt_Clear_Dirty(s);
    // The cursor is still on the bottom row after the wide character, which is why this line feed
    // scrolls.
    ss::Vt_Feed(s, "\r\n", 2);  // a scroll: every row changes
    for (int r = 0; r < 4; ++r) EXPECT_EQ(s.st.damage[static_cast<std::size_t>(r)], (ss::row_span{0, 20})) << r;
}

// Characters with combining ones live in a side table that is collected as
// it grows: what every cell shows survives the collections.
TEST(ScreenStore, CombiningCharactersSurviveTheTablesCollection) {
    screen_diff::pair p;
    p.Open(6, 30);
    std::mt19937 rng(7);
    // Each round overwrites one of 180 cells with a letter and none to three U+0301, so earlier
    // combined characters keep going out of use. U+0301 is not among those that break the
    // reference, so the comparison below is a real one.
    for (int i = 0; i < 40000; ++i) {
        std::string t = "\x1b[" + std::to_string(1 + rng() % 6) + ";" + std::to_string(1 + rng() % 30) + "H";
        t += static_cast<char>('a' + rng() % 26);
        for (unsigned k = rng() % 4; k > 0; --k) t += "\xcc\x81";
        p.Feed(t);
    }
    EXPECT_EQ(p.Differences(), "");
    EXPECT_LE(p.scr.st.multi.size(), p.scr.st.multi_limit);
    // Some 30000 combined characters are written but at most 180 are on the screen at once; the
    // limit must not follow the number written.
    EXPECT_LT(p.scr.st.multi_limit, 10000u);
}

}  // namespace
