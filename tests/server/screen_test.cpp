// The screen model: projection of libvterm cells to PC cells, the overlay
// that makes a save and restore exact, the cursor override, and the title
// sanitising of the renderer.
#include <string>

#include <gtest/gtest.h>

#include "platform/cp437.h"
#include "platform/sesmgr/render.h"
#include "platform/sesmgr/screen.h"

namespace {

using platform::sesmgr::pc_cell;
using platform::sesmgr::screen;
using platform::sesmgr::term_cell;
namespace ss = platform::sesmgr;

// Each test starts on a freshly opened screen of 5 rows and 20 columns, so valid cells run from
// (0, 0) to (4, 19), row first.
struct ScreenModel : ::testing::Test {
    screen s;
    void SetUp() override { ss::Screen_Open(s, 5, 20); }
    void Feed(const std::string& text) { ss::Screen_Feed(s, text.data(), text.size()); }
};

// An attribute holds the foreground in its low four bits and the background in the high four: 0x17
// is foreground 7 on background 1.
struct project_case {
    const char* what;
    const char* output;   // written at the top left of a fresh screen
    pc_cell cell;         // what cell (0, 0) reads as
};
// ANSI and PC number red and blue the other way round, so ANSI 1 becomes 4 and ANSI 4 becomes 1.
// In "93;104", bright yellow is 6 + 8 = 0xE and bright blue is 1 + 8 = 9, which gives 0x9E.
const project_case project_cases[] = {
    {"plain ASCII in the default colours", "A", {'A', 0x07}},
    {"an empty cell is a blank", "", {' ', 0x07}},
    {"ANSI red is PC red (4)", "\x1b[31mr", {'r', 0x04}},
    {"ANSI blue background is PC blue (1)", "\x1b[44mb", {'b', 0x17}},
    {"bright ANSI colours keep the intensity bit", "\x1b[93;104my", {'y', 0x9E}},
    {"reverse swaps the colours", "\x1b[7;32mv", {'v', 0x20}},
    {"256 colours: the nearest PC colour", "\x1b[38;5;203mx", {'x', 0x0C}},
    {"true colour: the nearest PC colour", "\x1b[38;2;0;0;160mt", {'t', 0x01}},
    {"a code-page-437 letter", "\xc3\xa9", {0x82, 0x07}},
    {"a code-page-437 symbol of the control range", "\xe2\x98\xba", {0x01, 0x07}},
    {"a box drawing line", "\xe2\x94\x80", {0xC4, 0x07}},
    {"no glyph: a question mark", "\xe2\x82\xac", {'?', 0x07}},
    {"a wide character has no glyph either", "\xe6\x97\xa5", {'?', 0x07}},
};

TEST_F(ScreenModel, ProjectCellTable) {
    for (const auto& c : project_cases) {
        SCOPED_TRACE(c.what);
        // Most cases leave their colours set, so without opening the screen again they would carry
        // over into the next case.
        ss::Screen_Open(s, 5, 20);
        Feed(c.output);
        pc_cell got = ss::Screen_Read(s, 0, 0);
        EXPECT_EQ(got.ch, c.cell.ch);
        EXPECT_EQ(got.attr, c.cell.attr);
    }
}

TEST(NearestPcColour, PicksTheClosest) {
    EXPECT_EQ(ss::Nearest_Pc_Colour(0, 0, 0), 0);
    EXPECT_EQ(ss::Nearest_Pc_Colour(255, 255, 255), 15);
    EXPECT_EQ(ss::Nearest_Pc_Colour(160, 90, 10), 6);   // brown
    EXPECT_EQ(ss::Nearest_Pc_Colour(90, 90, 250), 9);
}

// The round trip also requires the glyphs of these bytes to be distinct: if two bytes shared one,
// the lookup could return only one of them. Byte 0 stays out of it, and the blank is checked on
// its own below.
TEST(Cp437Byte, EveryGlyphComesBackAsItsByte) {
    for (int b = 1; b < 256; ++b) {
        if (b == 0x20) continue;
        EXPECT_EQ(ss::Cp437_Byte(platform::cp437_glyph[static_cast<std::size_t>(b)]), b) << b;
    }
    EXPECT_EQ(ss::Cp437_Byte(U' '), 0x20);
    EXPECT_EQ(ss::Cp437_Byte(0x1F600), '?');
}

// A pc_cell has no room for bold, true colour or width, so the saved copies alone could not
// rebuild the originals. It works because putting a cell equal to the projection of what lies
// beneath removes the overlay instead of storing another one.
TEST_F(ScreenModel, ScreenPutOfTheProjectionBringsTheOriginalBack) {
    // Z takes column 0 and the wide character columns 1 and 2.
    Feed("\x1b[1;38;2;1;2;3mZ\xe6\x97\xa5\x1b[0m");
    term_cell z = ss::Screen_Cell(s, 0, 0), wide = ss::Screen_Cell(s, 0, 1);
    ASSERT_EQ(wide.width, 2);
    pc_cell saved[3] = {ss::Screen_Read(s, 0, 0), ss::Screen_Read(s, 0, 1), ss::Screen_Read(s, 0, 2)};
    for (int c = 0; c < 3; ++c) ss::Screen_Put(s, 0, c, pc_cell{'#', 0x4F});
    EXPECT_EQ(s.overlay_count, 3u);
    EXPECT_EQ(ss::Screen_Read(s, 0, 1), (pc_cell{'#', 0x4F}));
    EXPECT_EQ(ss::Screen_Cell(s, 0, 0), ss::Pc_To_Term(pc_cell{'#', 0x4F}));
    for (int c = 0; c < 3; ++c) ss::Screen_Put(s, 0, c, saved[c]);
    EXPECT_EQ(s.overlay_count, 0u);
    EXPECT_EQ(ss::Screen_Cell(s, 0, 0), z);   // bold and true colour are back
    EXPECT_EQ(ss::Screen_Cell(s, 0, 1), wide);
    // Width 0 marks the right half of a wide character.
    EXPECT_EQ(ss::Screen_Cell(s, 0, 2).width, 0);
}

// Covering column 1 hides the right half only. The left half must then read as a blank of width 1,
// or a width of 2 would run into the R.
TEST_F(ScreenModel, HalfAWideCharacterOverlaidShowsNoBrokenGlyph) {
    Feed("\xe6\x97\xa5");
    ss::Screen_Put(s, 0, 1, pc_cell{'R', 0x07});
    EXPECT_EQ(ss::Screen_Cell(s, 0, 0).width, 1);
    EXPECT_EQ(ss::Screen_Cell(s, 0, 0).chars[0], U' ');
    EXPECT_EQ(ss::Screen_Cell(s, 0, 1).chars[0], U'R');
}

// The text covers columns 0 and 1, so the overlay at column 5 survives and the count falls from 2
// to 1.
TEST_F(ScreenModel, OutputIntoACellDropsItsOverlay) {
    ss::Screen_Put(s, 0, 0, pc_cell{'#', 0x4F});
    ss::Screen_Put(s, 0, 5, pc_cell{'#', 0x4F});
    Feed("ab");
    EXPECT_EQ(ss::Screen_Read(s, 0, 0), (pc_cell{'a', 0x07}));
    EXPECT_EQ(ss::Screen_Read(s, 0, 5), (pc_cell{'#', 0x4F}));
    EXPECT_EQ(s.overlay_count, 1u);
}

// The override does not move the terminal's own cursor: "abc" leaves that at column 3, and "d"
// takes it to (0, 4), not to (3, 8).
TEST_F(ScreenModel, CursorOverrideClearedByOutputOrWhenEqual) {
    Feed("abc");
    int r, c;
    ss::Screen_Set_Cursor(s, 3, 7);
    ss::Screen_Cursor(s, r, c);
    EXPECT_EQ(std::make_pair(r, c), std::make_pair(3, 7));
    Feed("d");
    ss::Screen_Cursor(s, r, c);
    EXPECT_EQ(std::make_pair(r, c), std::make_pair(0, 4));
    ss::Screen_Set_Cursor(s, 0, 4);
    EXPECT_FALSE(s.cursor_override);
}

// Cell (4, 19) lies outside the new 3 by 10 screen, so its overlay must leave the count as well.
TEST_F(ScreenModel, ResizeKeepsTheOverlayThatStillFits) {
    ss::Screen_Put(s, 1, 1, pc_cell{'#', 0x4F});
    ss::Screen_Put(s, 4, 19, pc_cell{'#', 0x4F});
    ss::Screen_Resize(s, 3, 10);
    EXPECT_EQ(s.overlay_count, 1u);
    EXPECT_EQ(ss::Screen_Read(s, 1, 1), (pc_cell{'#', 0x4F}));
}

struct title_case {
    const char* title;
    const char* shown;
};
// Rejected characters vanish without a replacement mark, while the printable rest of an escape
// sequence stays. Some literals are split because a hex escape would otherwise swallow a following
// hex digit such as "b" or "3".
const title_case title_cases[] = {
    {"Nim Session <1>", "Nim Session <1>"},
    {"a\x1b]0;evil\x07" "b", "a]0;evilb"},   // no escape, no BEL
    {"x\x9b" "31m", "x31m"},                   // a malformed byte
    {"\xc2\x9b" "C1", "C1"},                   // C1 control, well formed
    {"tab\there\r\n", "tabhere"},
    {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x86\x92", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x86\x92"},
    {"\xed\xa0\x80surrogate", "surrogate"},
    {"\xe2\x82", ""},                          // cut short
};

TEST(RenderSanitiseTitle, NoControlCharacterReachesTheTerminal) {
    for (const auto& c : title_cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(ss::Render_Sanitise_Title(c.title), c.shown);
    }
}

}  // namespace
