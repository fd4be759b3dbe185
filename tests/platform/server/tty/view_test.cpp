// The history view over a screen, without a terminal: its prompt shows
// what was typed a cell per character with the cursor after the last one,
// whatever bytes came, and its closing leaves the screen to be drawn again.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/api/kbdcalls.h"
#include "platform/server/tty/view.h"
#include "platform/server/video/screen.h"
#include "platform/server/vt/vt.h"

namespace {

namespace ss = platform::server;

struct prompt_case {
    const char* what;
    std::string typed;
    std::u32string shown;  // the prompt's cells after the '/'
};
const prompt_case prompt_cases[] = {
    {"ASCII", "ab", U"ab"},
    {"whole characters", "\xC3\xBC\xE2\x82\xAC", U"\u00FC\u20AC"},
    // A terminal that sends Latin-1: the byte is no character, and the
    // letters after it are not taken into it.
    {"a stray lead byte",
     "\xE9"
     "ab",
     U"\uFFFDab"},
    {"a lead byte broken by a letter",
     "\xE2\x82"
     "x",
     U"\uFFFD\uFFFDx"},
    {"a character not yet whole", "a\xE2\x82", U"a\uFFFD\uFFFD"},
};

struct HistoryViewPrompt : ::testing::Test {
    ss::screen s;
    ss::history_view view;
    void SetUp() override { ss::Screen_Open(s, 4, 20); }
};

TEST_F(HistoryViewPrompt, ShowsACellACharacterAndPutsTheCursorAfterThem) {
    for (const prompt_case& c : prompt_cases) {
        SCOPED_TRACE(c.what);
        view = ss::history_view{};
        view.open = true;
        view.prompt = true;
        view.typed = c.typed;
        ss::View_Build(view, s);
        const ss::term_cell* row = &view.cells[3 * 20];
        EXPECT_EQ(row[0].chars[0], U'/');
        for (std::size_t k = 0; k < c.shown.size(); ++k)
            EXPECT_EQ(row[1 + k].chars[0], static_cast<std::uint32_t>(c.shown[k])) << "cell " << 1 + k;
        EXPECT_EQ(row[1 + c.shown.size()].chars[0], U' ');
        int r = -1, col = -1;
        ASSERT_TRUE(ss::View_Cursor(view, r, col));
        EXPECT_EQ(r, 3);
        EXPECT_EQ(col, 1 + static_cast<int>(c.shown.size()));
    }
}

constexpr std::uint8_t SCAN_PGUP = 0x49;

mon_packet Shift_PgUp() {
    mon_packet p = {};
    p.chChar = 0xE0;
    p.chScan = SCAN_PGUP;
    p.fsState = KBDSTF_LEFTSHIFT;
    return p;
}

mon_packet Char(char c) {
    mon_packet p = {};
    p.chChar = static_cast<std::uint8_t>(c);
    return p;
}

// A view closed leaves the screen it showed to be drawn whole, each time it
// is opened and closed (what it showed over the screen is gone), and a view
// whose session has gone closes all the same.
TEST(HistoryView, EveryCloseLeavesTheScreenItShowedToBeDrawnWhole) {
    ss::screen scr;
    ss::Screen_Open(scr, 5, 20);
    for (int i = 0; i < 30; ++i) {
        const std::string line = "line " + std::to_string(i) + "\r\n";
        ss::Vt_Feed(scr, line.data(), line.size());
    }
    ss::history_view hv;
    bool running = true;
    hv.screen_of = [&](std::uint16_t sid) { return running && sid == 3 ? &scr : nullptr; };
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(ss::View_Key(hv, scr, 3, Shift_PgUp()));
        ASSERT_TRUE(ss::View_Showing(hv, 3));
        ss::Vt_Clear_Dirty(scr);
        EXPECT_TRUE(ss::View_Key(hv, scr, 3, Char('q')));
        EXPECT_FALSE(ss::View_Showing(hv, 3));
        EXPECT_TRUE(scr.any_dirty) << "the screen is drawn again where the view stood";
    }
    ASSERT_TRUE(ss::View_Key(hv, scr, 3, Shift_PgUp()));
    running = false;
    ss::Vt_Clear_Dirty(scr);
    ss::View_Close(hv);
    EXPECT_FALSE(ss::View_Showing(hv, 3));
    EXPECT_FALSE(scr.any_dirty) << "nothing to draw of a session that has gone";
}

}  // namespace
