// The history view's own rows: its prompt shows what was typed a cell per
// character, and the cursor stands after the last one, whatever bytes came.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/server/tty/view.h"
#include "platform/server/video/screen.h"

namespace {

namespace ss = platform::server;

struct prompt_case {
    const char* what;
    std::string typed;
    std::u32string shown;   // the prompt's cells after the '/'
};
const prompt_case prompt_cases[] = {
    {"ASCII", "ab", U"ab"},
    {"whole characters", "\xC3\xBC\xE2\x82\xAC", U"\u00FC\u20AC"},
    // A terminal that sends Latin-1: the byte is no character, and the
    // letters after it are not taken into it.
    {"a stray lead byte", "\xE9" "ab", U"\uFFFDab"},
    {"a lead byte broken by a letter", "\xE2\x82" "x", U"\uFFFD\uFFFDx"},
    {"a character not yet whole", "a\xE2\x82", U"a\uFFFD\uFFFD"},
};

struct HistoryViewPrompt : ::testing::Test {
    ss::screen s;
    void SetUp() override { ss::Screen_Open(s, 4, 20); }
    void TearDown() override { ss::view = ss::history_view{}; }
};

TEST_F(HistoryViewPrompt, ShowsACellACharacterAndPutsTheCursorAfterThem) {
    for (const prompt_case& c : prompt_cases) {
        SCOPED_TRACE(c.what);
        ss::view = ss::history_view{};
        ss::view.open = true;
        ss::view.prompt = true;
        ss::view.typed = c.typed;
        ss::View_Build(s);
        const ss::term_cell* row = &ss::view.cells[3 * 20];
        EXPECT_EQ(row[0].chars[0], U'/');
        for (std::size_t k = 0; k < c.shown.size(); ++k)
            EXPECT_EQ(row[1 + k].chars[0], static_cast<std::uint32_t>(c.shown[k])) << "cell " << 1 + k;
        EXPECT_EQ(row[1 + c.shown.size()].chars[0], U' ');
        int r = -1, col = -1;
        ASSERT_TRUE(ss::View_Cursor(r, col));
        EXPECT_EQ(r, 3);
        EXPECT_EQ(col, 1 + static_cast<int>(c.shown.size()));
    }
}

}  // namespace
