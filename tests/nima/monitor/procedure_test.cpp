// The pop-up procedure: save, pop-up, restore, requests, playback. The keys
// are scripted for the pop-up itself: Esc closes it with 0, a main-keyboard
// digit on the session row with -digit (0 with -10), and Up to the typed
// line then Enter with 1.
#include <algorithm>
#include <cstdio>

#include "tests/nima/nima_fixture.h"

using namespace nima;
using namespace nima::monitor;

namespace {

constexpr std::uint16_t ESC = 0x011B;
constexpr std::uint16_t UP = 0x4800;
constexpr std::uint16_t ENTER = 0x1C0D;
constexpr std::uint16_t KEY_3 = 0x0433;
constexpr std::uint16_t KEY_0 = 0x0B30;

// A screen no pop-up draws: every cell's character and attribute differ.
void Draw_Pattern() {
    for (std::size_t i = 0; i < fake::cells.size(); ++i) fake::cells[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    fake::cursor_row = 7;
    fake::cursor_col = 33;
}

class PopupProcedure : public nima_test::NimaTest {
protected:
    void SetUp() override {
        NimaTest::SetUp();
        nima_test::Attach_As(2);
        Draw_Pattern();
    }
    static void Keys(std::initializer_list<std::uint16_t> keys) {
        for (auto k : keys) fake::Push_Key(k);
    }
};

struct request_case {
    const char* what;
    std::vector<std::uint16_t> keys;
    std::int16_t names_dirty;
    std::uint16_t pending_flags;  // left by a request koru has not served yet
    std::uint16_t flags;
    std::int16_t target;  // 99: left as it was
    bool woken;
};

const request_case request_cases[] = {
    {"Esc, no names changed", {ESC}, 0, 0, 0, 99, false},
    {"Esc, names changed", {ESC}, 1, 0, REQ_SAVE_NAMES, 99, true},
    {"Esc, a request still pending", {ESC}, 0, REQ_SAVE_NAMES, REQ_SAVE_NAMES, 99, true},
    {"session 3", {KEY_3}, 0, 0, REQ_SWITCH, 3, true},
    {"session 3, names changed", {KEY_3}, 1, 0, REQ_SWITCH | REQ_SAVE_NAMES, 3, true},
    {"digit 0: koru's menu", {KEY_0}, 0, 0, REQ_SWITCH, 0, true},
    {"Enter on the session row", {ENTER}, 0, 0, 0, 99, false},
};

TEST_F(PopupProcedure, Requests) {
    for (const auto& c : request_cases) {
        SCOPED_TRACE(c.what);
        nima_test::Reset_Nima();
        nima_test::Attach_As(2);
        auto& b = fake::Block();
        b.names_dirty = c.names_dirty;
        b.req_flags = c.pending_flags;
        b.req_target = 99;
        b.wake_sem.cell = 1;
        for (auto k : c.keys) fake::Push_Key(k);
        Popup_Procedure();
        EXPECT_EQ(nima_test::Val(b.req_flags), c.flags);
        EXPECT_EQ(nima_test::Val(b.req_target), c.target);
        EXPECT_EQ(nima_test::Val(b.wake_sem.cell), c.woken ? 0u : 1u);
        EXPECT_EQ(fake::Count_Calls("DosSemClear(wake_sem)"), c.woken ? 1u : 0u);
        EXPECT_TRUE(fake::mon_output.empty());  // nothing typed
        EXPECT_EQ(fake::Count_Calls("DosFreeSeg"), 1u);
        EXPECT_EQ(cur_row, 9);
    }
}

TEST_F(PopupProcedure, TextWithoutCarriageReturnStaysTyped) {
    nima_test::Set_Text(typed_line, "ls -l");
    Keys({UP, ENTER});
    Popup_Procedure();
    EXPECT_EQ(nima_test::Output_Chars(), "ls -l");
    EXPECT_EQ(nima_test::Text_Of(typed_line), "ls -l");
    EXPECT_EQ(cur_row, 9);
    EXPECT_EQ(cur_col, 5);  // what the user types next extends the line
    for (const auto& e : recall_page) EXPECT_EQ(nima_test::Val(e.len), 0);
    EXPECT_EQ(fake::Count_Calls("DosSemClear(wake_sem)"), 0u);
}

TEST_F(PopupProcedure, TextWithCarriageReturnIsFiled) {
    nima_test::Set_Text(typed_line, "cd /^M");
    Keys({UP, ENTER});
    Popup_Procedure();
    EXPECT_EQ(nima_test::Output_Chars(), "cd /\r");
    EXPECT_EQ(nima_test::Text_Of(recall_page[8]), "cd /^M");
    EXPECT_EQ(nima_test::Val(typed_line.len), 0);
    EXPECT_EQ(cur_col, 0);
}

TEST_F(PopupProcedure, ScreenAndCursorComeBackExactly) {
    const auto before = fake::cells;
    nima_test::Set_Text(typed_line, "echo");
    Keys({UP, ENTER});
    Popup_Procedure();
    EXPECT_GT(fake::vio_writes, 1u);  // the pop-up drew over the screen
    EXPECT_TRUE(fake::cells == before);
    EXPECT_EQ(fake::cursor_row, 7);
    EXPECT_EQ(fake::cursor_col, 33);
    EXPECT_EQ(fake::Count_Calls("DosAllocSeg(4000,0)"), 1u);
}

TEST_F(PopupProcedure, LargeScreenIsSavedWhole) {
    // 300 x 200 cells are 120000 bytes: more than a 16-bit size and more
    // than one segment.
    nima_test::Reset_Nima();
    fake::Reset_Screen(300, 200);
    nima_test::Attach_As(2);
    Draw_Pattern();
    const auto before = fake::cells;
    // The pop-up draws near the top only: while it waits for its key, the
    // whole screen is overwritten, so every cell must come back from the
    // save, from where it was saved.
    fake::on_mon_empty = [scribbled = false]() mutable {
        if (scribbled) return;
        scribbled = true;
        std::fill(fake::cells.begin(), fake::cells.end(), std::uint8_t{0xEE});
        fake::Push_Key(ESC);
    };
    Popup_Procedure();
    EXPECT_TRUE(fake::cells == before);
    EXPECT_EQ(fake::cursor_row, 7);
    EXPECT_EQ(fake::cursor_col, 33);
    EXPECT_EQ(fake::Count_Calls("DosAllocSeg"), fake::Count_Calls("DosFreeSeg"));
    // The pieces written back tile the screen: each starts at the cell where
    // the one before ended, and together they end at its last.
    unsigned long next_cell = 0;
    for (const auto& call : fake::calls) {
        unsigned long len = 0, row = 0, col = 0;
        if (std::sscanf(call.c_str(), "VioWrtCellStr(%lu,%lu,%lu)", &len, &row, &col) != 3) continue;
        EXPECT_EQ(row * 200 + col, next_cell) << call;
        EXPECT_EQ(len % 2, 0u) << call;  // whole cells
        next_cell = row * 200 + col + len / 2;
    }
    EXPECT_EQ(next_cell, 300ul * 200);
}

TEST_F(PopupProcedure, ScreenSizeIsTheOneTakenAtSetUp) {
    // The screen grew after the set-up: the save covers the set-up's rows
    // and columns, so what lies beyond them is not written back.
    nima_test::Reset_Nima();
    fake::Reset_Screen(25, 80);
    nima_test::Attach_As(2);
    fake::Reset_Screen(30, 80);
    Draw_Pattern();
    Keys({ESC});
    Popup_Procedure();
    EXPECT_EQ(fake::Count_Calls("DosAllocSeg(4000,0)"), 1u);
    EXPECT_EQ(fake::Count_Calls("VioWrtCellStr(4000,0,0)"), 1u);
}

TEST_F(PopupProcedure, NoSaveSegmentConsumesTheKey) {
    fake::fail_alloc_seg = true;
    auto& b = fake::Block();
    b.names_dirty = 1;
    b.wake_sem.cell = 1;
    const auto before = fake::cells;
    fake::Push_Key(0x1E01, 0x0006);  // the hot key
    fake::Push_Key(KEY_3);           // not read by a pop-up: it reaches the session
    nima_test::Run_Loop();
    ASSERT_EQ(fake::mon_output.size(), 1u);
    EXPECT_EQ(Key_Word(fake::mon_output[0]), KEY_3);
    EXPECT_TRUE(fake::cells == before);
    EXPECT_EQ(fake::Count_Calls("VioWrtCellStr"), 0u);
    EXPECT_EQ(fake::Count_Calls("DosFreeSeg"), 0u);
    EXPECT_EQ(nima_test::Val(b.req_flags), 0);
    EXPECT_EQ(nima_test::Val(b.wake_sem.cell), 1u);
}

TEST_F(PopupProcedure, FromTheLoop) {
    auto& b = fake::Block();
    fake::Push_Key(0x1E01, 0x0006);
    Keys({KEY_3});
    fake::Push_Key(0x1E61);  // after the pop-up, keys go on to the session again
    nima_test::Run_Loop();
    EXPECT_EQ(nima_test::Val(b.req_target), 3);
    EXPECT_EQ(nima_test::Val(b.req_flags), REQ_SWITCH);
    ASSERT_EQ(fake::mon_output.size(), 1u);
    EXPECT_EQ(fake::mon_output[0].chChar, 'a');
    EXPECT_EQ(nima_test::Text_Of(typed_line), "a");
}

}  // namespace
