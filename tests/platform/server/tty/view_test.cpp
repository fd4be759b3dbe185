// The history view over a screen, without a terminal: what its closing
// leaves to be drawn again.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/api/kbdcalls.h"
#include "platform/server/tty/view.h"
#include "platform/server/vt/vt.h"

namespace {

namespace ss = platform::server;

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
