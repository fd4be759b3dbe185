// The screen model: projection of libvterm cells to PC cells, the overlay
// that makes a save and restore exact, the cursor override, and the title
// sanitising and the grid of what the terminal shows of the renderer.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/cp437.h"
#include "platform/server/tty/render.h"
#include "platform/server/tty/shown_grid.h"
#include "platform/server/video/screen.h"
#include "tests/platform/server/vt/screen_diff.h"

namespace {

using platform::server::pc_cell;
using platform::server::screen;
using platform::server::term_cell;
namespace ss = platform::server;

struct ScreenModel : ::testing::Test {
    screen s;
    void SetUp() override { ss::Screen_Open(s, 5, 20); }
    void Feed(const std::string& text) { ss::Vt_Feed(s, text.data(), text.size()); }
};

struct project_case {
    const char* what;
    const char* output;  // written at the top left of a fresh screen
    pc_cell cell;        // what cell (0, 0) reads as
};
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
    EXPECT_EQ(ss::Nearest_Pc_Colour(160, 90, 10), 6);  // brown
    EXPECT_EQ(ss::Nearest_Pc_Colour(90, 90, 250), 9);
}

TEST(Cp437Byte, EveryGlyphComesBackAsItsByte) {
    for (int b = 1; b < 256; ++b) {
        if (b == 0x20) continue;
        EXPECT_EQ(ss::Cp437_Byte(platform::cp437_glyph[static_cast<std::size_t>(b)]), b) << b;
    }
    EXPECT_EQ(ss::Cp437_Byte(U' '), 0x20);
    EXPECT_EQ(ss::Cp437_Byte(0x1F600), '?');
}

TEST_F(ScreenModel, ScreenPutOfTheProjectionBringsTheOriginalBack) {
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
    EXPECT_EQ(ss::Screen_Cell(s, 0, 0), z);  // bold and true colour are back
    EXPECT_EQ(ss::Screen_Cell(s, 0, 1), wide);
    EXPECT_EQ(ss::Screen_Cell(s, 0, 2).width, 0);
}

TEST_F(ScreenModel, HalfAWideCharacterOverlaidShowsNoBrokenGlyph) {
    Feed("\xe6\x97\xa5");
    ss::Screen_Put(s, 0, 1, pc_cell{'R', 0x07});
    EXPECT_EQ(ss::Screen_Cell(s, 0, 0).width, 1);
    EXPECT_EQ(ss::Screen_Cell(s, 0, 0).chars[0], U' ');
    EXPECT_EQ(ss::Screen_Cell(s, 0, 1).chars[0], U'R');
}

// A window as a video program draws it: the cursor asked for, the whole
// screen saved, cells and a cursor of its own; and its close.
struct window_run {
    screen& s;
    std::vector<pc_cell> saved;
    int cur_row = 0, cur_col = 0;

    void Open(int top, int left, int bottom, int right) {
        ss::Screen_Cursor_Read(s, cur_row, cur_col);
        const std::size_t n = static_cast<std::size_t>(s.rows) * static_cast<std::size_t>(s.cols);
        saved.clear();
        for (std::size_t i = 0; i < n; ++i)
            saved.push_back(ss::Screen_Read(s, static_cast<int>(i) / s.cols, static_cast<int>(i) % s.cols));
        // Read in two pieces, as a large screen is.
        ss::Screen_Save_Read(s, 0, saved.data(), n / 2);
        ss::Screen_Save_Read(s, n / 2, saved.data() + n / 2, n - n / 2);
        Draw(top, left, bottom, right);
    }
    void Draw(int top, int left, int bottom, int right) {
        for (int r = top; r <= bottom; ++r)
            for (int c = left; c <= right; ++c) ss::Screen_Put(s, r, c, pc_cell{0, 0x4F});
        ss::Screen_Set_Cursor(s, top, left);
    }
    void Close() {
        // Written back in pieces too.
        std::size_t half = saved.size() / 3;
        ss::Screen_Restore_Cells(s, 0, saved.data(), half);
        ss::Screen_Restore_Cells(s, half, saved.data() + half, saved.size() - half);
        ss::Screen_Set_Cursor(s, cur_row, cur_col);
    }
};

// Every cell and the cursor of a and b the same; the first difference otherwise.
std::string Differs(const screen& a, const screen& b) {
    if (a.rows != b.rows || a.cols != b.cols) return "size";
    for (int r = 0; r < a.rows; ++r)
        for (int c = 0; c < a.cols; ++c)
            if (!(ss::Screen_Cell(a, r, c) == ss::Screen_Cell(b, r, c)))
                return "cell " + std::to_string(r) + "," + std::to_string(c);
    int ar, ac, br, bc;
    ss::Screen_Cursor(a, ar, ac);
    ss::Screen_Cursor(b, br, bc);
    if (ar != br || ac != bc) return "cursor " + std::to_string(ar) + "," + std::to_string(ac);
    return "";
}

TEST_F(ScreenModel, OutputGoesOnBeneathAWindowAndItsCloseShowsIt) {
    screen ref;  // the same output, no window
    ss::Screen_Open(ref, 5, 20);
    const std::string before = "sh$ top\r\n\x1b[1;38;2;9;8;7mbold true colour\x1b[0m\r\n\xe6\x97\xa5\xe6\x9c\xac";
    const std::string under[] = {
        "\x1b[2;3H\x1b[44mwritten into the window\x1b[0m",  // into the window, cursor moved
        "\r\n\r\nline a\r\nline b\r\nline c\r\n",           // scrolls the whole screen under it
        "\x1b[?1049h\x1b[Halternate screen",                // a full-screen program starts
    };
    Feed(before);
    ss::Vt_Feed(ref, before.data(), before.size());
    window_run w{s, {}};
    w.Open(1, 2, 3, 12);
    for (const auto& out : under) {
        SCOPED_TRACE(out);
        Feed(out);
        ss::Vt_Feed(ref, out.data(), out.size());
        for (int r = 1; r <= 3; ++r)
            for (int c = 2; c <= 12; ++c) ASSERT_EQ(ss::Screen_Cell(s, r, c), ss::Pc_To_Term(pc_cell{0, 0x4F}));
        int r, c;
        ss::Screen_Cursor(s, r, c);
        EXPECT_EQ(std::make_pair(r, c), std::make_pair(1, 2)) << "the window's cursor";
    }
    w.Close();
    EXPECT_EQ(s.overlay_count, 0u);
    EXPECT_FALSE(s.cursor_override);
    EXPECT_EQ(Differs(s, ref), "");
    // Output after the close moves the cursor as usual.
    Feed("more");
    ss::Vt_Feed(ref, "more", 4);
    EXPECT_EQ(Differs(s, ref), "");
}

TEST_F(ScreenModel, ACloseCoversTheScreenWhateverItsSizeSinceTheSave) {
    // The program's idea of the size is older than the screen's: its save
    // covers fewer cells (or more) than the screen holds, the screen may
    // change size while the window is open, and the window may reach past
    // what the save covered. The close gives back the live screen all the
    // same.
    struct size_case {
        const char* what;
        int save_rows, save_cols;    // the size the program saves
        int open_rows, open_cols;    // the screen's when the window opens
        int close_rows, close_cols;  // the screen's when it closes
    };
    const size_case cases[] = {
        {"the screen grew before the window opened", 5, 20, 10, 40, 10, 40},
        {"the screen shrank before", 5, 20, 3, 10, 3, 10},
        {"it grew while the window was open", 5, 20, 5, 20, 10, 40},
        {"it shrank while the window was open", 5, 20, 5, 20, 3, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        screen ref;
        ss::Screen_Open(s, c.open_rows, c.open_cols);
        ss::Screen_Open(ref, c.open_rows, c.open_cols);
        const std::string out = "first\r\nsecond";
        Feed(out);
        ss::Vt_Feed(ref, out.data(), out.size());
        std::vector<pc_cell> saved;
        const std::size_t n = static_cast<std::size_t>(c.save_rows * c.save_cols);
        for (std::size_t i = 0; i < n && i < static_cast<std::size_t>(s.rows * s.cols); ++i)
            saved.push_back(ss::Screen_Read(s, static_cast<int>(i) / s.cols, static_cast<int>(i) % s.cols));
        ss::Screen_Save_Read(s, 0, saved.data(), saved.size());
        // The window at the program's idea of the screen, clipped to the real one.
        for (int r = 0; r < std::min(c.save_rows, s.rows); ++r)
            for (int k = 0; k < std::min(c.save_cols, s.cols); ++k) ss::Screen_Put(s, r, k, pc_cell{'#', 0x4F});
        ss::Screen_Resize(s, c.close_rows, c.close_cols);
        ss::Screen_Resize(ref, c.close_rows, c.close_cols);
        EXPECT_GT(s.overlay_count, 0u);
        // Written back as it was read, clipped to the screen now.
        const std::size_t fit = std::min(saved.size(), static_cast<std::size_t>(s.rows * s.cols));
        ss::Screen_Restore_Cells(s, 0, saved.data(), fit);
        EXPECT_FALSE(s.save.open);
        EXPECT_EQ(s.overlay_count, 0u);
        EXPECT_EQ(Differs(s, ref), "");
    }
}

// UTF-8 strings of the video calls (code page 1208): each character at
// its width, reading back as its nearest PC byte.
TEST_F(ScreenModel, Utf8CharactersTakeTheirCells) {
    ss::Screen_Put_Text(s, 1, 0,
                        "\xC3\xBC\xE6\x97\xA5"
                        "e\xCC\x81\xF0\x9F\x98\x80\xCC\x81"
                        "a\xFFz",
                        0x1F, false);
    struct cell_case {
        int col;
        char32_t ch, mark;
        int width;
        std::uint8_t pc;
    };
    const cell_case checked[] = {
        {0, U'\u00FC', 0, 1, 0x81},             // 2 bytes with a PC glyph
        {1, U'\u65E5', 0, 2, '?'},              // 3 bytes, wide
        {2, 0, 0, 0, ' '},                      // its right half
        {3, U'e', U'\u0301', 1, 'e'},           // a mark joins its base
        {4, U'\U0001F600', U'\u0301', 2, '?'},  // 4 bytes, wide, with a mark
        {5, 0, 0, 0, ' '},
        {6, U'a', 0, 1, 'a'},
        {7, U'\uFFFD', 0, 1, '?'},  // a byte that is no character
        {8, U'z', 0, 1, 'z'},
    };
    for (const auto& c : checked) {
        SCOPED_TRACE(c.col);
        const term_cell t = ss::Screen_Cell(s, 1, c.col);
        EXPECT_EQ(t.width, c.width);
        if (c.width) {
            EXPECT_EQ(t.chars[0], c.ch);
            EXPECT_EQ(t.chars[1], c.mark);
        }
        EXPECT_EQ(ss::Screen_Read(s, 1, c.col), (pc_cell{c.pc, 0x1F}));
    }
    // Written as PC bytes (VioWrtCharStr keeps the attribute).
    ss::Screen_Put_Text(s, 2, 0, "ab", 0x00, true);
    EXPECT_EQ(ss::Screen_Read(s, 2, 0), (pc_cell{'a', 0x07}));
    ss::Screen_Put_Text(s, 2, 18, "x\xE6\x97\xA5y", 0x2F, false);
    EXPECT_EQ(ss::Screen_Cell(s, 2, 19).chars[0], U' ') << "a wide character with no room is a blank";
    EXPECT_EQ(ss::Screen_Read(s, 3, 0), (pc_cell{' ', 0x07})) << "nothing runs on";
    // A lone mark at the start.
    ss::Screen_Put_Text(s, 3, 0, "\xCC\x81", 0x1F, false);
    EXPECT_EQ(ss::Screen_Cell(s, 3, 0).chars[0], U' ');
    EXPECT_EQ(ss::Screen_Cell(s, 3, 0).chars[1], U'\u0301');
}

TEST_F(ScreenModel, AHalfOfAWideCharacterWrittenOverLeavesABlank) {
    struct over_case {
        const char* what;
        int col;    // written over with a PC 'R'
        int blank;  // the other half, now a blank
    };
    const over_case cases[] = {{"the right half", 1, 0}, {"the left half", 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ss::Screen_Drop_Overlay(s);
        ss::Screen_Put_Text(s, 0, 0, "\xE6\x97\xA5", 0x1F, false);
        ss::Store_Clear_Damage(s.st);
        ss::Screen_Put(s, 0, c.col, pc_cell{'R', 0x1F});
        EXPECT_EQ(ss::Screen_Cell(s, 0, c.col).chars[0], U'R');
        const term_cell t = ss::Screen_Cell(s, 0, c.blank);
        EXPECT_EQ(t.chars[0], U' ');
        EXPECT_EQ(t.width, 1);
        EXPECT_TRUE(s.st.damage[static_cast<std::size_t>(0)].lo <= c.blank && c.blank < s.st.damage[0].hi)
            << "the other half is drawn again";
    }
}

// The pop-up over a session that shows wide characters and combining
// marks, and had text of its own drawn before: after the restore the
// screen is exactly as it would be without the window.
TEST_F(ScreenModel, ExactRestoreOverWideAndCombiningCharacters) {
    screen ref;
    ss::Screen_Open(ref, 5, 20);
    const std::string out =
        "\xE6\x97\xA5\xE6\x9C\xAC e\xCC\x81\xCC\xA3 \xF0\x9F\x98\x80\r\n\x1b[31mGr\xC3\xBC\xC3\x9F"
        "e";
    Feed(out);
    ss::Vt_Feed(ref, out.data(), out.size());
    for (screen* x : {&s, &ref}) ss::Screen_Put_Text(*x, 3, 2, "a\xE6\x97\xA5o\xCC\x88", 0x4E, false);
    window_run w{s, {}};
    w.Open(0, 1, 3, 14);
    for (int r = 0; r <= 3; ++r)
        ss::Screen_Put_Text(s, r, 3,
                            "\xE2\x82\xAC\xE6\x9C\xAC"
                            "u\xCC\x88",
                            0x1F, false);
    const std::string meanwhile = "\r\nmore \xE6\x97\xA5";
    Feed(meanwhile);
    ss::Vt_Feed(ref, meanwhile.data(), meanwhile.size());
    w.Close();
    EXPECT_EQ(Differs(s, ref), "");
    EXPECT_EQ(s.overlay_count, ref.overlay_count);
}

TEST_F(ScreenModel, CombinedCharactersDrawnAgainAreKeptOnce) {
    for (int i = 0; i < 100; ++i) ss::Screen_Put_Text(s, 0, 0, "e\xCC\x81o\xCC\x88", 0x1F, false);
    EXPECT_EQ(s.multi.size(), 2u);
    ss::Screen_Put(s, 0, 0, ss::Project_Cell(s.st, ss::Store_Row(s.st, 0)[0]));
    ss::Screen_Put(s, 0, 1, ss::Project_Cell(s.st, ss::Store_Row(s.st, 0)[1]));
    EXPECT_EQ(s.overlay_count, 0u);
    EXPECT_TRUE(s.multi.empty()) << "the table goes with the overlay";
}

TEST_F(ScreenModel, OverlayOutsideASave) {
    // Drawn without a save, cells stay above the output until written back
    // as they project; a cursor override lasts until the output moves.
    ss::Screen_Put(s, 0, 0, pc_cell{'#', 0x4F});
    Feed("ab");
    EXPECT_EQ(ss::Screen_Read(s, 0, 0), (pc_cell{'#', 0x4F}));
    ss::Screen_Put(s, 0, 0, pc_cell{'a', 0x07});
    EXPECT_EQ(s.overlay_count, 0u);
}

TEST_F(ScreenModel, AWriteBackOfOtherCellsEndsTheSaveAndKeepsThem) {
    window_run w{s, {}};
    w.Open(0, 0, 1, 5);
    std::vector<pc_cell> other(w.saved.size(), pc_cell{'o', 0x1E});
    ss::Screen_Restore_Cells(s, 0, other.data(), other.size());
    EXPECT_FALSE(s.save.open);
    EXPECT_EQ(s.overlay_count, other.size());
    Feed("x");  // the cursor override no longer holds against the output
    EXPECT_FALSE(s.cursor_override);
}

TEST_F(ScreenModel, DroppedOverlayLeavesTheLiveScreen) {
    Feed("live");
    window_run w{s, {}};
    w.Open(0, 0, 4, 19);
    Feed("\r\nmore");
    ss::Screen_Drop_Overlay(s);
    EXPECT_EQ(s.overlay_count, 0u);
    EXPECT_FALSE(s.save.open);
    EXPECT_EQ(ss::Screen_Read(s, 1, 0), (pc_cell{'m', 0x07}));
    int r, c;
    ss::Screen_Cursor(s, r, c);
    EXPECT_EQ(std::make_pair(r, c), std::make_pair(1, 4));
}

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

TEST_F(ScreenModel, NeverNarrowerThanAWideCharacter) {
    ss::Screen_Open(s, 3, 1);  // libvterm corrupts memory printing a wide character in one column
    EXPECT_EQ(s.cols, 2);
    Feed("\xe6\x97\xa5\xe6\x97\xa5");
    EXPECT_EQ(ss::Screen_Cell(s, 0, 0).width, 2);
    ss::Screen_Resize(s, 0, 0);
    EXPECT_EQ(std::make_pair(s.rows, s.cols), std::make_pair(1, 2));
}

TEST_F(ScreenModel, ResizeKeepsTheOverlayThatStillFits) {
    ss::Screen_Put(s, 1, 1, pc_cell{'#', 0x4F});
    ss::Screen_Put(s, 4, 19, pc_cell{'#', 0x4F});
    ss::Screen_Resize(s, 3, 10);
    EXPECT_EQ(s.overlay_count, 1u);
    EXPECT_EQ(ss::Screen_Read(s, 1, 1), (pc_cell{'#', 0x4F}));
}

// A terminal of any size the kernel can report: the screen takes what the
// server supports, and nothing computed from the size overflows.
TEST_F(ScreenModel, HugeAndTinySizesAreClamped) {
    ss::Screen_Open(s, 65535, 65535);
    EXPECT_EQ(std::make_pair(s.rows, s.cols), std::make_pair(platform::SCREEN_MAX_ROWS, platform::SCREEN_MAX_COLS));
    Feed("\x1b[1000;1000Hz\r\nnext");
    ss::Screen_Put(s, platform::SCREEN_MAX_ROWS - 1, platform::SCREEN_MAX_COLS - 1, pc_cell{'#', 0x4F});
    EXPECT_EQ(ss::Screen_Read(s, platform::SCREEN_MAX_ROWS - 2, platform::SCREEN_MAX_COLS - 1), (pc_cell{'z', 0x07}));
    EXPECT_EQ(ss::Screen_Read(s, platform::SCREEN_MAX_ROWS - 1, platform::SCREEN_MAX_COLS - 1), (pc_cell{'#', 0x4F}));
    ss::Screen_Resize(s, 65535, 65535);
    ss::Screen_Resize(s, -1, -1);
    EXPECT_EQ(std::make_pair(s.rows, s.cols), std::make_pair(platform::SCREEN_MIN_ROWS, platform::SCREEN_MIN_COLS));
    EXPECT_EQ(ss::Screen_Read(s, 0, 1), (pc_cell{'e', 0x07}));  // the cursor's row was kept
    ss::Screen_Resize(s, 40000, 3);
    EXPECT_EQ(std::make_pair(s.rows, s.cols), std::make_pair(platform::SCREEN_MAX_ROWS, 3));
    Feed("\x1b[1000;1Habc");
    EXPECT_EQ(ss::Screen_Read(s, platform::SCREEN_MAX_ROWS - 1, 2), (pc_cell{'c', 0x07}));
}

// libvterm keeps margins and moves the cursor in ways that leave its own
// buffers when a screen shrinks: the screen must stay sound whatever the
// program did before the resize.
TEST_F(ScreenModel, ShrinkingKeepsMarginsAndCursorOnTheScreen) {
    struct shrink_case {
        const char* what;
        const char* before;  // on 25x80, then the screen becomes 10x40
        const char* after;
    };
    const shrink_case cases[] = {
        {"a region below the new bottom", "\x1b[20;24r\x1b[22;1H", "\n\n\n\x1bM\x1bM\x1bM\x1b[2S\x1b[2T\x1b[3L\x1b[3M"},
        {"left and right margins past the new edge", "\x1b[?69h\x1b[50;70s\x1b[60G", "\tx\x1b[3@\x1b[3P\r\n\x1b[?69h"},
        {"margins set while the mode is off", "\x1b[50;70s\x1b[?69l", "\x1b[?69h\tx\x1b[2@\n"},
        {"text below the cursor", "\x1b[24;1Hbottom\x1b[1;1H", "x\x1b#6y\r\n\x1bMz"},
        {"origin mode in a region", "\x1b[?6h\x1b[15;20r\x1b[3;5H", "\x1b[H\n\n\x1bMw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ss::Screen_Open(s, 25, 80);
        Feed(c.before);
        int row0, col0;
        ss::Screen_Cursor(s, row0, col0);
        ss::Screen_Resize(s, 10, 40);
        VTermPos pos;
        vterm_state_get_cursorpos(s.st.state, &pos);
        EXPECT_GE(pos.row, 0);
        EXPECT_LT(pos.row, 10);
        EXPECT_LT(pos.col, 40);
        Feed(c.after);
        for (int i = 0; i < 30; ++i) Feed("line\r\n");
        vterm_state_get_cursorpos(s.st.state, &pos);
        EXPECT_EQ(pos.row, 9);  // line feeds at the bottom scroll the whole screen again
        EXPECT_EQ(ss::Screen_Read(s, 8, 0), (pc_cell{'l', 0x07}));
    }
}

// Lines written straight into the store. Two screens take the same stream
// in the same chunks, one writing plain lines itself and one giving libvterm
// every byte; they must agree
// on every cell, the line attributes, the cursor, the damage, the overlay
// and libvterm's answers, also on what the stream leaves behind for later
// output (pending wrap, the last character for REP, single shifts).
struct twin {
    screen fast, slow;
    std::string fast_answers, slow_answers;

    static void Answer(const char* bytes, std::size_t len, void* user) {
        static_cast<std::string*>(user)->append(bytes, len);
    }
    void Open(int rows, int cols) {
        ss::Screen_Open(fast, rows, cols);
        ss::Screen_Open(slow, rows, cols);
        slow.direct_text = false;
        fast.answer = slow.answer = Answer;
        fast.answer_user = &fast_answers;
        slow.answer_user = &slow_answers;
        fast_answers.clear();
        slow_answers.clear();
    }
    void Feed(std::string_view bytes) {
        ss::Vt_Feed(fast, bytes.data(), bytes.size());
        ss::Vt_Feed(slow, bytes.data(), bytes.size());
    }
    // The first difference, "" when there is none; then the damage is cleared.
    std::string Differences() {
        std::string d = Compare();
        ss::Vt_Clear_Dirty(fast);
        ss::Vt_Clear_Dirty(slow);
        return d;
    }

private:
    std::string Compare() const {
        auto at = [](int r, int c) { return " at " + std::to_string(r) + "," + std::to_string(c); };
        for (int r = 0; r < fast.rows; ++r) {
            const VTermLineInfo* la = vterm_state_get_lineinfo(fast.st.state, r);
            const VTermLineInfo* lb = vterm_state_get_lineinfo(slow.st.state, r);
            if (la->doublewidth != lb->doublewidth || la->doubleheight != lb->doubleheight)
                return "line attributes" + at(r, 0);
            if (fast.st.damage[static_cast<std::size_t>(r)] != slow.st.damage[static_cast<std::size_t>(r)])
                return "damage" + at(r, 0);
            for (int c = 0; c < fast.cols; ++c) {
                VTermScreenCell a, b;
                ss::Store_Get_Cell(fast.st, r, c, a);
                ss::Store_Get_Cell(slow.st, r, c, b);
                for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL; ++k) {
                    if (a.chars[k] != b.chars[k]) return "characters" + at(r, c);
                    if (a.chars[k] == 0) break;
                }
                if (a.width != b.width) return "width" + at(r, c);
                const auto &x = a.attrs, &y = b.attrs;
                if (x.bold != y.bold || x.underline != y.underline || x.italic != y.italic || x.blink != y.blink ||
                    x.reverse != y.reverse || x.strike != y.strike || x.font != y.font || x.dwl != y.dwl ||
                    x.dhl != y.dhl)
                    return "attributes" + at(r, c);
                if (!vterm_color_is_equal(&a.fg, &b.fg) || !vterm_color_is_equal(&a.bg, &b.bg))
                    return "colours" + at(r, c);
                std::size_t i =
                    static_cast<std::size_t>(r) * static_cast<std::size_t>(fast.cols) + static_cast<std::size_t>(c);
                const ss::overlay_cell fo = ss::Screen_Overlay(fast, i), so = ss::Screen_Overlay(slow, i);
                if (fo.set != so.set || fo.pc != so.pc) return "overlay" + at(r, c);
                if (!(ss::Screen_Cell(fast, r, c) == ss::Screen_Cell(slow, r, c))) return "shown cell" + at(r, c);
            }
        }
        VTermPos pa, pb;
        vterm_state_get_cursorpos(fast.st.state, &pa);
        vterm_state_get_cursorpos(slow.st.state, &pb);
        if (pa.row != pb.row || pa.col != pb.col) return "cursor " + at(pa.row, pa.col) + " and" + at(pb.row, pb.col);
        int ra, ca, rb, cb;
        ss::Screen_Cursor(fast, ra, ca);
        ss::Screen_Cursor(slow, rb, cb);
        if (ra != rb || ca != cb || fast.cursor_override != slow.cursor_override) return "cursor override";
        if (fast.overlay_count != slow.overlay_count) return "overlay count";
        if (fast.any_dirty != slow.any_dirty && slow.any_dirty) return "damage flag";
        if (fast.st.cursor_visible != slow.st.cursor_visible) return "cursor visibility";
        if (fast_answers != slow_answers) return "answers";
        return "";
    }
};

// Output that leaves the screen in a state the flood must respect.
struct preamble_case {
    const char* what;
    const char* bytes;
    bool direct;  // a flood of plain lines after it is written directly
};
const preamble_case preamble_cases[] = {
    {"nothing", "", true},
    {"an SGR colour before the flood", "\x1b[1;4;38;5;203;48;2;1;2;3m", true},
    {"a scroll region set by the program", "\x1b[2;4r\x1b[99;1H", true},
    {"a scroll region set to the whole screen", "\x1b[1;99r", true},
    {"a scroll region reset", "\x1b[2;4r\x1b[r\x1b[99;1H", true},
    {"a scroll region, then a reset",
     "\x1b[2;4r\x1b"
     "c",
     true},
    {"left and right margins", "\x1b[?69h\x1b[3;9s\x1b[99;1H", false},
    {"left and right margins, mode off again", "\x1b[?69h\x1b[3;9s\x1b[?69l\x1b[99;1H", true},
    {"the alternate screen", "\x1b[?1049hALT\r\n", true},
    {"a double-width bottom line", "\x1b[99;1H\x1b#6wide", false},
    {"a single shift pending", "\x1b*0\x1bN", true},
    {"DEC graphics", "\x1b(0", false},
    {"insert mode", "\x1b[4h", false},
    {"autowrap off", "\x1b[?7l", false},
    {"newline mode", "\x1b[20h", true},
    {"origin mode", "\x1b[?6h", true},
    {"tab stops cleared", "\x1b[3g", true},
    {"protected cells", "\x1b[1\"q", false},
    {"a reverse pen", "\x1b[7m", true},
    {"an unfinished control sequence", "\x1b[3", true},
    {"an unfinished private sequence", "\x1b[?69", true},
    {"an unfinished title", "\x1b]0;title ", false},
    {"an unfinished device control string", "\x1bPq", false},
    {"an escape waiting for its final byte", "\x1b(", false},
    {"half a UTF-8 character", "\xe6\x97", true},
    {"a C1 byte", "\x9b", true},
    {"a wide character at the end of a line", "\x1b[99;1H\x1b[99C\xe6\x97\xa5", true},
    {"text in the last column", "\x1b[99;1H\x1b[99Cx", true},
    {"DEC graphics shifted in", "\x1b)0\x0e", false},
    {"DEC graphics, then ASCII again", "\x1b(0\x1b(B", true},
    {"a soft reset, which libvterm ignores", "\x1b(0\x1b[4h\x1b[?7l\x1b[!p", false},
    {"insert mode among other modes", "\x1b[20;4h", false},
    {"insert mode reset second in a list", "\x1b[4h\x1b[20;4l", true},
    {"autowrap off second in a list", "\x1b[?1;7l", false},
    {"autowrap on again second in a list", "\x1b[?7l\x1b[?1;7h", true},
    {"left and right margins, mode off second in a list", "\x1b[?69h\x1b[3;9s\x1b[?1;69l\x1b[99;1H", true},
    {"autowrap off in a list with a sub-parameter (libvterm reads its first only)", "\x1b[?1:7l", false},
    {"protection ended", "\x1b[1\"q\x1b[2\"q", true},
};

// A random stream of mostly plain lines with a sprinkle of everything that
// must stop or survive the shortcut.
std::string Random_Stream(std::mt19937& rng, int lines) {
    static const char* const plain_atoms[] = {
        "abc",
        "Hello, world",
        "0123456789",
        " ",
        "  ",
        "\t",
        "\xe6\x97\xa5",
        "\xed\x95\x9c",
        "e\xcc\x81",
        "\xc3\xa9",
        "\xe2\x80\x8b",
        "\r",
        "x",
        "{[(<>)]}",
        "~|\\",
        "\xf0\x9f\x98\x80",
        "\xe2\x94\x80\xe2\x94\x80",
    };
    static const char* const odd_atoms[] = {
        "\xc2\x85",
        "\xff",
        "\xe6\x97",
        "\x1b[31m",
        "\x1b[m",
        "\x1b[A",
        "\x1b[H",
        "\x1b[2J",
        "\x1b]0;t\a",
        "\x1b"
        "7",
        "\x1b"
        "8",
        "\x1b[3b",
        "\x1bN",
        "\b",
        "\a",
        "\x1b[?1049h",
        "\x1b[?1049l",
        "\x1b[2;4r",
        "\x1b[r",
        "\x1b#6",
        "\x1b[4h",
        "\x1b[4l",
        "\x0e",
        "\x0f",
        "\x1b[6n",
        "\x1b[",
        "\x1b]2;",
        "\x1bP",
        "\x18",
        "\x1b\\",
        "\x1b[?7l",
        "\x1b[?7h",
        "\x1b[?69h\x1b[2;5s",
        "\x1b[?69l",
        "\x0b",
        "\x0c",
        "\x7f",
        "\0",
        "\x1b"
        "c",
        "\x1b[5;1H",
        "\x1b[99;1H",
        "\xc2\x9b",
        "\x1b(0",
        "\x1b(B",
    };
    static const char* const ends[] = {"\r\n", "\r\n", "\r\n",   "\r\n", "\r\n", "\r\n",
                                       "\r\n", "\n",   "\r\r\n", "\n\r", ""};
    std::string out;
    std::uniform_int_distribution<int> pct(0, 99);
    for (int l = 0; l < lines; ++l) {
        int atoms = pct(rng) < 10 ? 0 : 1 + pct(rng) % 12;
        for (int a = 0; a < atoms; ++a) {
            if (pct(rng) < 2) {
                out += odd_atoms[static_cast<std::size_t>(pct(rng)) % std::size(odd_atoms)];
            } else {
                out += plain_atoms[static_cast<std::size_t>(pct(rng)) % std::size(plain_atoms)];
            }
        }
        out += ends[static_cast<std::size_t>(pct(rng)) % std::size(ends)];
    }
    return out;
}

// What shows the state a stream leaves behind: REP, a combining character,
// a character a single shift would change, a cursor report, a line longer
// than the screen, the primary screen again.
const char probe[] =
    "\x1b[2b\xcc\x81q\xe6\x97\xa5\x1b[6nab\r\n"
    "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890"
    "\x1b[?1049lZ\x1b[6n";

struct size_case {
    int rows, cols;
};
const size_case size_cases[] = {{6, 20}, {24, 80}, {1, 12}, {3, 2}};

TEST(ScreenFeed, DirectTextGivesTheSameScreenAsFeedingEveryByte) {
    std::size_t direct = 0;
    twin t;
    for (const auto& sz : size_cases) {
        for (const auto& pre : preamble_cases) {
            for (unsigned seed = 1; seed <= 6; ++seed) {
                std::mt19937 rng(seed * 7919u + static_cast<unsigned>(sz.rows));
                const std::string stream = pre.bytes + Random_Stream(rng, 40 + static_cast<int>(rng() % 160));
                for (int chunking = 0; chunking < 3; ++chunking) {
                    SCOPED_TRACE(std::string(pre.what) + ", " + std::to_string(sz.rows) + "x" +
                                 std::to_string(sz.cols) + ", seed " + std::to_string(seed) + ", chunking " +
                                 std::to_string(chunking));
                    t.Open(sz.rows, sz.cols);
                    std::uniform_int_distribution<std::size_t> small(1, 16), large(50, 5000);
                    std::uniform_int_distribution<int> pct(0, 99);
                    std::size_t at = 0;
                    while (at < stream.size()) {
                        std::size_t n = chunking == 0   ? stream.size()
                                        : chunking == 1 ? 4095
                                        : pct(rng) < 30 ? small(rng)
                                                        : large(rng);
                        n = std::min(n, stream.size() - at);
                        if (pct(rng) < 10) {
                            int r = pct(rng) % sz.rows, c = pct(rng) % sz.cols;
                            ss::Screen_Put(t.fast, r, c, pc_cell{'#', 0x4F});
                            ss::Screen_Put(t.slow, r, c, pc_cell{'#', 0x4F});
                        }
                        if (pct(rng) < 5) {
                            ss::Screen_Set_Cursor(t.fast, 0, 0);
                            ss::Screen_Set_Cursor(t.slow, 0, 0);
                        }
                        t.Feed(std::string_view(stream).substr(at, n));
                        at += n;
                        if (pct(rng) < 30) {
                            std::string d = t.Differences();
                            ASSERT_EQ(d, "") << "after byte " << at;
                        }
                    }
                    ASSERT_EQ(t.Differences(), "") << "at the end";
                    t.Feed(probe);
                    ASSERT_EQ(t.Differences(), "") << "after the probe";
                    direct += t.fast.lines_direct;
                    EXPECT_EQ(t.slow.lines_direct, 0u);
                }
            }
        }
    }
    EXPECT_GT(direct, 3000u);  // the short way was taken, so it was tested
}

// The store against libvterm's own screen layer, on the same streams, with
// resizes and the alternate screen in between, with and without lines
// written directly (the reference is given every byte either way).
TEST(ScreenStore, SameCellsCursorAndModesAsLibvtermScreen) {
    const std::string extra[] = {
        "\x1b[?1049h\x1b[3;5Hin the alternate screen\x1b[?1049l",
        "\x1b[?5h\x1b[4;10r\x1b[5;1H\x1bM\x1bM\x1b[2L\x1b[3M\x1b[r\x1b[?5l",
        "\x1b[?69h\x1b[3;12s\x1b[2;6r\x1b[4;4H\x1b[2S\x1b[T\x1b[3@\x1b[2P\x1b[?69l\x1b[r",
        "\x1b[1;2;3;4;5;7;9;11;38;5;200;48;2;9;8;7mpen\x1b[2K\x1b[J\x1b[1J\x1b[3X\x1b[0m",
        "\x1b#3top\r\n\x1b#4bottom\r\n\x1b#6wide\r\n\x1b#5",
        "\x1b[1\"q\x1b[31mprot\x1b[0\"q\x1b[?2K\x1b[?J\x1b[1;1H\x1b[?1K",
        "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1006h\x1b[?1003l\x1b[?1000l",
        "\x1b[?25l\x1b[?12h\x1b[4 q\x1b[?25h",
        "e\xcc\x81\xcc\x82\xcc\x83\xcc\x84\xcc\x85\xcc\x86\xcc\x87x\xe6\x97\xa5\x1b[D\x1b[Dz",
    };
    struct resize_step {
        int rows, cols;
    };
    const resize_step resizes[] = {{4, 10}, {30, 90}, {7, 7}, {12, 40}};
    int runs = 0, broken = 0;
    for (const auto& sz : size_cases) {
        for (bool direct : {true, false}) {
            for (unsigned seed = 1; seed <= 8; ++seed) {
                SCOPED_TRACE(std::to_string(sz.rows) + "x" + std::to_string(sz.cols) + ", seed " +
                             std::to_string(seed) + (direct ? ", direct text" : ""));
                std::mt19937 rng(seed * 104729u + static_cast<unsigned>(sz.cols));
                screen_diff::pair p;
                p.Open(sz.rows, sz.cols);
                p.scr.direct_text = direct;
                const bool compared = !p.ref.broken;
                std::uniform_int_distribution<int> pct(0, 99);
                for (int step = 0; step < 12; ++step) {
                    std::string stream = Random_Stream(rng, 5 + static_cast<int>(rng() % 60));
                    if (pct(rng) < 40) stream += extra[static_cast<std::size_t>(pct(rng)) % std::size(extra)];
                    if (pct(rng) < 30)
                        stream = preamble_cases[static_cast<std::size_t>(pct(rng)) % std::size(preamble_cases)].bytes +
                                 stream;
                    std::size_t at = 0;
                    while (at < stream.size()) {
                        std::size_t n = std::min<std::size_t>(1 + rng() % 700, stream.size() - at);
                        p.Feed(stream.substr(at, n));
                        at += n;
                    }
                    if (pct(rng) < 15) {
                        const auto& rs = resizes[static_cast<std::size_t>(pct(rng)) % std::size(resizes)];
                        p.Resize(rs.rows, rs.cols);
                    }
                    ASSERT_EQ(p.Differences(), "") << "after step " << step;
                }
                p.Feed(probe);
                ASSERT_EQ(p.Differences(), "") << "after the probe";
                runs += compared ? 1 : 0;
                broken += compared && p.ref.broken ? 1 : 0;
            }
        }
    }
    // Runs where libvterm's screen lost its cursor in a resize compare
    // nothing after it: most runs must not.
    EXPECT_LT(broken * 4, runs);
}

TEST(ScreenFeed, DirectTextOnlyWhereItIsSafe) {
    std::string flood;
    for (int i = 0; i < 300; ++i) flood += "line " + std::to_string(i) + " of the flood\r\n";
    twin t;
    for (const auto& pre : preamble_cases) {
        SCOPED_TRACE(pre.what);
        t.Open(6, 20);
        t.Feed(pre.bytes);
        t.Feed(flood);
        t.Feed("end");
        EXPECT_EQ(t.Differences(), "");
        EXPECT_EQ(t.fast.lines_direct > 250, pre.direct) << t.fast.lines_direct;
        t.Feed(probe);
        EXPECT_EQ(t.Differences(), "");
    }
}

// Mode lists as programs send them (the ncurses strings are what tput
// gives for xterm-256color: XM 1 and 0, cvvis; htop's mouse is XM), in any
// chunking: every mode of a list takes effect, in order, as in xterm, and
// the program then gets a click in the encoding it asked for.
constexpr const char* NO_CLICK = "";
constexpr const char* SGR_CLICK = "\x1b[<0;4;3M\x1b[<0;4;3m";  // a press and release at (2, 3)
constexpr const char* X10_CLICK = "\x1b[M $#\x1b[M#$#";
// The DEC modes asked for (DECRQM) after each case; 7, 12 and 25 are set at first.
constexpr int queried_modes[] = {1, 7, 12, 25, 1000, 1002, 1003, 1004, 1005, 1006, 1015, 2004};

std::string Repeated(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

struct mode_case {
    const char* what;
    std::string bytes;
    int mouse;  // the mouse reports libvterm gives (and the server asks the terminal for)
    const char* click;
    std::vector<int> set;  // of queried_modes
    bool alt = false;      // on the alternate screen
};

TEST(ScreenFeed, EveryModeOfAListTakesEffect) {
    const mode_case cases[] = {
        {"ncurses' mouse on (XM 1)", "\x1b[?1006;1000h", VTERM_PROP_MOUSE_CLICK, SGR_CLICK, {7, 12, 25, 1000, 1006}},
        {"the encoding second", "\x1b[?1000;1006h", VTERM_PROP_MOUSE_CLICK, SGR_CLICK, {7, 12, 25, 1000, 1006}},
        {"button events in a list of three",
         "\x1b[?1000;1002;1006h",
         VTERM_PROP_MOUSE_DRAG,
         SGR_CLICK,
         {7, 12, 25, 1002, 1006}},
        {"the last tracking mode of a list wins",
         "\x1b[?1003;1000h",
         VTERM_PROP_MOUSE_CLICK,
         X10_CLICK,
         {7, 12, 25, 1000}},
        {"ncurses' mouse off (XM 0)", "\x1b[?1006;1000h\x1b[?1006;1000l", VTERM_PROP_MOUSE_NONE, NO_CLICK, {7, 12, 25}},
        {"off in the other order", "\x1b[?1000;1006h\x1b[?1000;1006l", VTERM_PROP_MOUSE_NONE, NO_CLICK, {7, 12, 25}},
        {"the encoding reset second",
         "\x1b[?1000;1006h\x1b[?2004;1006l",
         VTERM_PROP_MOUSE_CLICK,
         X10_CLICK,
         {7, 12, 25, 1000}},
        {"tput civis, then cvvis", "\x1b[?25l\x1b[?12;25h", VTERM_PROP_MOUSE_NONE, NO_CLICK, {7, 12, 25}},
        {"the alternate screen, the cursor and bracketed paste",
         "\x1b[?25l\x1b[?1049;25;2004h",
         VTERM_PROP_MOUSE_NONE,
         NO_CLICK,
         {7, 12, 25, 2004},
         true},
        {"all of them back in one list",
         "\x1b[?1049;1000;1006;2004;1004h\x1b[?2004;1004;1006;1000;1049;25l",
         VTERM_PROP_MOUSE_NONE,
         NO_CLICK,
         {7, 12}},
        {"focus events with the mouse",
         "\x1b[?1004;1002;1006h",
         VTERM_PROP_MOUSE_DRAG,
         SGR_CLICK,
         {7, 12, 25, 1002, 1004, 1006}},
        {"all motion",
         "\x1b[?1003;1006h",
         VTERM_PROP_MOUSE_MOVE,
         "\x1b[<35;4;3M\x1b[<0;4;3M\x1b[<0;4;3m",
         {7, 12, 25, 1003, 1006}},
        {"cursor keys and autowrap off", "\x1b[?1;7l\x1b[?1;12l", VTERM_PROP_MOUSE_NONE, NO_CLICK, {25}},
        {"an empty parameter first", "\x1b[?;1000h", VTERM_PROP_MOUSE_CLICK, X10_CLICK, {7, 12, 25, 1000}},
        {"empty parameters between", "\x1b[?1000;;1006;h", VTERM_PROP_MOUSE_CLICK, SGR_CLICK, {7, 12, 25, 1000, 1006}},
        {"leading zeros", "\x1b[?01000;001006h", VTERM_PROP_MOUSE_CLICK, SGR_CLICK, {7, 12, 25, 1000, 1006}},
        {"a control inside the list", "\x1b[?1006;\r1000h", VTERM_PROP_MOUSE_CLICK, SGR_CLICK, {7, 12, 25, 1000, 1006}},
        {"twenty modes, more than libvterm's sixteen parameters",
         "\x1b[?" + Repeated("2004;", 18) + "1000;1006h",
         VTERM_PROP_MOUSE_CLICK,
         SGR_CLICK,
         {7, 12, 25, 1000, 1006, 2004}},
        {"past 32 modes the rest are dropped",
         "\x1b[?" + Repeated("2004;", 32) + "1000;1006h",
         VTERM_PROP_MOUSE_NONE,
         NO_CLICK,
         {7, 12, 25, 2004}},
        {"a number past an int names no mode (2^32 + 1000)",
         "\x1b[?4294968296h",
         VTERM_PROP_MOUSE_NONE,
         NO_CLICK,
         {7, 12, 25}},
        {"a list with an intermediate is no list", "\x1b[?1000;1006 h", VTERM_PROP_MOUSE_NONE, NO_CLICK, {7, 12, 25}},
        {"an abandoned list sets nothing", "\x1b[?1000;1006\x18h", VTERM_PROP_MOUSE_NONE, NO_CLICK, {7, 12, 25}},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{4}, std::size_t{1000}}) {
            SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk));
            twin t;
            t.Open(6, 20);
            for (std::size_t at = 0; at < c.bytes.size(); at += chunk)
                t.Feed(std::string_view(c.bytes).substr(at, chunk));
            // A line past the edge, a plain one to write directly: the
            // short way agrees with libvterm on autowrap whatever the list.
            t.Feed("\r\n0123456789abcdefghijKLM\r\nplain\r\n");
            EXPECT_EQ(t.Differences(), "");
            screen& s = t.fast;
            EXPECT_EQ(s.mouse_mode, c.mouse);
            EXPECT_EQ(s.alt_screen, c.alt);
            std::string query, expected;
            for (int m : queried_modes) {
                query += "\x1b[?" + std::to_string(m) + "$p";
                const bool on = std::find(c.set.begin(), c.set.end(), m) != c.set.end();
                expected += "\x1b[?" + std::to_string(m) + (on ? ";1$y" : ";2$y");
            }
            t.fast_answers.clear();
            t.Feed(query);
            EXPECT_EQ(t.fast_answers, expected);
            // A click as the server hands it on: only while reports are asked for.
            t.fast_answers.clear();
            if (s.mouse_mode != VTERM_PROP_MOUSE_NONE) {
                vterm_mouse_move(s.vt.get(), 2, 3, VTERM_MOD_NONE);
                vterm_mouse_button(s.vt.get(), 1, true, VTERM_MOD_NONE);
                vterm_mouse_button(s.vt.get(), 1, false, VTERM_MOD_NONE);
            }
            EXPECT_EQ(t.fast_answers, c.click);
        }
    }
}

// A request names one mode: for a list, the first is answered, as xterm
// answers it, each mode of it set by a list as set.
TEST(ScreenFeed, ARequestForAModeSetInAListAnswersIt) {
    twin t;
    t.Open(6, 20);
    t.Feed("\x1b[?1006;1000;2004h\x1b[?1006;1000$p\x1b[?2004$p\x1b[?1000$p");
    EXPECT_EQ(t.fast_answers, "\x1b[?1006;1$y\x1b[?2004;1$y\x1b[?1000;1$y");
    EXPECT_EQ(t.Differences(), "");
}

// Insert and newline mode (ANSI modes) in one list: both take effect.
TEST(ScreenFeed, AnAnsiModeListSetsEveryMode) {
    twin t;
    t.Open(6, 20);
    t.Feed("\x1b[20;4hab\rX\ny\r\n");
    EXPECT_EQ(t.Differences(), "");
    EXPECT_EQ(ss::Screen_Read(t.fast, 0, 0).ch, 'X');
    EXPECT_EQ(ss::Screen_Read(t.fast, 0, 1).ch, 'a');  // inserted, not written over
    EXPECT_EQ(ss::Screen_Read(t.fast, 1, 0).ch, 'y');  // the line feed returned the carriage too
    t.Feed("\x1b[4;20lcd\rZ\nw");
    EXPECT_EQ(ss::Screen_Read(t.fast, 2, 0).ch, 'Z');
    EXPECT_EQ(ss::Screen_Read(t.fast, 2, 1).ch, 'd');
    EXPECT_EQ(ss::Screen_Read(t.fast, 3, 1).ch, 'w');
    EXPECT_EQ(t.Differences(), "");
}

TEST(ScreenFeed, ScrollRegionResetSurvivesAResize) {
    twin t;
    t.Open(6, 20);
    t.Feed("\x1b[2;4r\x1b[r");
    ss::Screen_Resize(t.fast, 12, 30);
    ss::Screen_Resize(t.slow, 12, 30);
    std::string flood;
    for (int i = 0; i < 100; ++i) flood += "after the resize " + std::to_string(i) + "\r\n";
    t.Feed("\x1b[99;1H" + flood);
    EXPECT_EQ(t.Differences(), "");
    EXPECT_GT(t.fast.lines_direct, 90u);
}

// Output that hangs or crashes libvterm 0.1.4 never reaches it: the UTF-8
// forms of C1 controls (printed as characters of width -1: the cursor
// leaves the screen, and in insert mode it crashes) and REP when the last
// character has no width (it loops for ever).
TEST_F(ScreenModel, OutputThatBreaksLibvtermIsDefused) {
    struct c1_case {
        std::vector<std::string> feeds;
        const char* row;  // row 0 as code points, '.' for an empty cell
    };
    const c1_case cases[] = {
        {{"A\xc2\x85"
          "B"},
         "AB"},
        {{"\x1b[4h\xc2\x9b"
          "0\xc2\x9b"
          "1"},
         "01"},  // crashed libvterm
        {{"A\xc2",
          "\x9b"
          "B"},
         "AB"},  // split over two feeds
        {{"A\xc2", "", "\x80", "B"}, "AB"},
        {{"A\xc2",
          "\xa9"
          "B"},
         "A\xc2\xa9"
         "B"},  // U+00A9 is a character
        {{"\xc2\xc2\x9f"
          "C"},
         "\xef\xbf\xbd"
         "C"},  // a lone lead byte is still libvterm's to show
        {{"ab\xe6",
          "\x97\xa5"
          "c"},
         "ab\xe6\x97\xa5"
         "c"},  // a character split over two feeds
        {{"\xf0\x9f", "", "\x98", "\x80!"}, "\xf0\x9f\x98\x80!"},
        {{"\xe6\x97", "lmn"},
         "\xef\xbf\xbd"
         "lmn"},           // cut short: as if in one feed
        {{"\x1b[b"}, ""},  // REP with nothing printed yet
        {{"\x1b[", "3", "b"}, ""},
        {{"A\x1b[3b"}, "AAAA"},
        {{"A", "\x1b[2", "bB"}, "AAAB"},
        {{"A\r\n\xcc\x81\x1b[3b"}, "A"},            // a combining character with nothing to combine with
        {{"\xe6\x97\xa5\x1b[2b"}, "\xe6\x97\xa5"},  // not sure of the width: not repeated
        {{"A\x1b[?5b\x1b[3 b"}, "A"},               // not REP
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        ss::Screen_Open(s, 5, 20);
        for (const auto& f : c.feeds) Feed(f);
        std::string row;
        for (int col = 0; col < 20; ++col) {
            term_cell t = ss::Screen_Cell(s, 0, col);
            if (t.width == 0) continue;
            char u[4];
            row.append(u, static_cast<std::size_t>(platform::Utf8_Encode(static_cast<char32_t>(t.chars[0]), u)));
        }
        while (!row.empty() && row.back() == ' ') row.pop_back();
        EXPECT_EQ(row, c.row);
        int r, col;
        ss::Screen_Cursor(s, r, col);
        VTermPos pos;
        vterm_state_get_cursorpos(s.st.state, &pos);
        EXPECT_GE(pos.col, 0);
    }
}

TEST(ScreenFeed, EveryFeedIsSeenAtOnce) {
    screen s;
    ss::Screen_Open(s, 5, 20);
    ss::Vt_Clear_Dirty(s);
    ss::Vt_Feed(s, "hello", 5);
    EXPECT_TRUE(s.any_dirty);  // the loop must know a frame is due
    EXPECT_EQ(ss::Screen_Read(s, 0, 4), (pc_cell{'o', 0x07}));
    int r, c;
    ss::Vt_Feed(s, "\r\nab", 4);
    ss::Screen_Cursor(s, r, c);
    EXPECT_EQ(std::make_pair(r, c), std::make_pair(1, 2));
    ss::Vt_Clear_Dirty(s);
    ss::Vt_Feed(s, "\r\n\x1b[1mbold\r\n", 12);  // a line written directly
    EXPECT_EQ(s.lines_direct, 1u);
    EXPECT_TRUE(s.any_dirty);
    EXPECT_EQ(ss::Screen_Read(s, 2, 3), (pc_cell{'d', 0x07}));
    ss::Screen_Cursor(s, r, c);
    EXPECT_EQ(std::make_pair(r, c), std::make_pair(3, 0));
}

struct title_case {
    const char* title;
    const char* shown;
};
const title_case title_cases[] = {
    {"Nim Session <1>", "Nim Session <1>"},
    {"a\x1b]0;evil\x07"
     "b",
     "a]0;evilb"},  // no escape, no BEL
    {"x\x9b"
     "31m",
     "x31m"},  // a malformed byte
    {"\xc2\x9b"
     "C1",
     "C1"},  // C1 control, well formed
    {"tab\there\r\n", "tabhere"},
    {"Gr\xc3\xbc\xc3\x9f"
     "e \xe2\x86\x92",
     "Gr\xc3\xbc\xc3\x9f"
     "e \xe2\x86\x92"},
    {"\xed\xa0\x80surrogate", "surrogate"},
    {"\xe2\x82", ""},  // cut short
};

TEST(RenderSanitiseTitle, NoControlCharacterReachesTheTerminal) {
    for (const auto& c : title_cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(ss::Render_Sanitise_Title(c.title), c.shown);
    }
}

// Cells that differ in one thing each, to the renderer's grid of what the
// terminal shows: each is the same only as itself.
std::vector<term_cell> Distinct_Cells() {
    std::vector<term_cell> v;
    v.push_back(term_cell{});  // a blank of the default colours
    auto with = [&](auto change) {
        term_cell t;
        change(t);
        v.push_back(t);
    };
    with([](term_cell& t) { t.chars[0] = U'x'; });
    with([](term_cell& t) { t.chars[0] = 0x10FFFF; });
    with([](term_cell& t) { t.chars[0] = 0xFFFFFFFF; });  // no code point: shown as '?'
    with([](term_cell& t) {
        t.chars[0] = 0;
        t.width = 0;
    });
    with([](term_cell& t) { t.width = 2; });
    with([](term_cell& t) { t.chars[1] = 0x301; });
    with([](term_cell& t) { t.chars[1] = 0x302; });
    with([](term_cell& t) {
        t.chars[1] = 0x301;
        t.chars[5] = 0x302;
    });
    with([](term_cell& t) {
        t.chars[0] = U'e';
        t.chars[1] = 0x301;
    });
    with([](term_cell& t) { t.fg = ss::COLOUR_INDEXED | 1; });
    with([](term_cell& t) { t.fg = ss::COLOUR_INDEXED; });
    with([](term_cell& t) { t.fg = ss::COLOUR_RGB; });
    with([](term_cell& t) { t.fg = ss::COLOUR_RGB | 0xFFFFFF; });
    with([](term_cell& t) { t.bg = ss::COLOUR_INDEXED | 255; });
    with([](term_cell& t) { t.bg = ss::COLOUR_RGB | 0x010203; });
    for (std::uint8_t a : {ss::TA_BOLD, ss::TA_UNDERLINE, ss::TA_ITALIC, ss::TA_BLINK, ss::TA_REVERSE, ss::TA_STRIKE})
        with([a](term_cell& t) { t.attrs = a; });
    with([](term_cell& t) {
        t.attrs = ss::TA_BOLD | ss::TA_STRIKE;
        t.fg = ss::COLOUR_INDEXED | 7;
        t.width = 2;
    });
    return v;
}

TEST(ShownGrid, EachCellIsTheSameOnlyAsWhatWasSetThere) {
    const std::vector<term_cell> cells = Distinct_Cells();
    ss::shown_grid g;
    ss::Shown_Reset(g, cells.size());
    // A fresh grid shows blanks of the default colours.
    for (std::size_t i = 0; i < cells.size(); ++i)
        EXPECT_EQ(ss::Shown_Same(g, g.cells[i], ss::Shown_Pack(cells[i]), cells[i]), cells[i] == term_cell{}) << i;
    for (std::size_t i = 0; i < cells.size(); ++i) ss::Shown_Set(g, g.cells[i], ss::Shown_Pack(cells[i]), cells[i]);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        EXPECT_EQ(ss::Shown_Width(g.cells[i]), cells[i].width) << i;
        for (std::size_t k = 0; k < cells.size(); ++k)
            EXPECT_EQ(ss::Shown_Same(g, g.cells[i], ss::Shown_Pack(cells[k]), cells[k]), i == k)
                << i << " against " << k;
    }
}

TEST(ShownGrid, CombiningCharactersStayRightAsTheirTableIsCollected) {
    ss::shown_grid g;
    ss::Shown_Reset(g, 8);
    std::vector<term_cell> last(8);
    for (int n = 0; n < 5000; ++n) {
        term_cell t;
        t.chars[0] = U'a' + static_cast<char32_t>(n % 26);
        t.chars[1] = 0x300 + static_cast<char32_t>(n % 97);
        t.chars[2] = n % 3 == 0 ? 0x320 + static_cast<char32_t>(n % 13) : 0;
        const std::size_t i = static_cast<std::size_t>(n * 5 % 8);
        ss::Shown_Set(g, g.cells[i], ss::Shown_Pack(t), t);
        last[i] = t;
    }
    EXPECT_LT(g.multi.size(), 600u);
    for (std::size_t i = 0; i < last.size(); ++i)
        EXPECT_TRUE(ss::Shown_Same(g, g.cells[i], ss::Shown_Pack(last[i]), last[i])) << i;
}

}  // namespace
