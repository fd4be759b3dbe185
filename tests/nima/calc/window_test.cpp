// The calculator window and the key-code viewer over the fake platform:
// scripted key records in, the cell screen and the scratch lines out.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nima/calc/window.h"
#include "nima/monitor/monitor.h"
#include "nima/popup/popup.h"
#include "tests/fake/platform_fake.h"
#include "tests/nima/nima_fixture.h"

using namespace nima::calc;

namespace {

constexpr std::uint16_t ESC = 0x011B, ENTER = 0x1C0D, F3 = 0x3D00, ALT_QUERY = 0x3500;
constexpr std::uint16_t UP = 0x4800, DOWN = 0x5000, LEFT = 0x4B00, RIGHT = 0x4D00;
constexpr std::uint16_t HOME = 0x4700, END = 0x4F00, BACKSPACE = 0x0E08, DEL = 0x5300;

std::string Line(int i) { return std::string(calc_line[i].text, static_cast<std::size_t>(calc_line[i].len)); }

void Set_Line(int i, const std::string& text) {
    std::memcpy(calc_line[i].text, text.data(), text.size());
    calc_line[i].len = static_cast<std::int16_t>(text.size());
}

void Push_Text(const std::string& text) {
    for (char c : text) fake::Push_Key(static_cast<std::uint16_t>(static_cast<std::uint8_t>(c)));
}

void Push_Keys(const std::vector<std::uint16_t>& keys) {
    for (auto k : keys) fake::Push_Key(k);
}

class CalcWindow : public ::testing::Test {
protected:
    void SetUp() override {
        nima_test::Reset_Nima();
        for (auto& l : calc_line) l = {};
        calc_row = calc_col = calc_view = calc_tail_blank = calc_opened = 0;
        std::memset(calc_buf, 0, sizeof calc_buf);
        nima::popup::view_col = 0;
        nima::popup::tail_blank = 0;
        nima::cur_row = 10;  // the session row: F3 goes into typed_line
    }

    // Runs the window over the scripted keys, which must end it with Esc.
    static void Run() {
        ASSERT_NO_THROW(Calc_Window());
        EXPECT_TRUE(fake::mon_input.empty());
    }
};

TEST_F(CalcWindow, OpeningMovesToAnEmptyLine) {
    for (int i = 0; i < 3; ++i) Set_Line(i, "1");
    fake::Push_Key(ESC);
    Run();
    EXPECT_EQ(calc_row, 3);
    EXPECT_EQ(calc_opened, 1);

    // A second opening in the same pop-up stays, whatever the line holds.
    Set_Line(3, "busy");
    calc_col = 5;
    fake::Push_Key(ESC);
    Run();
    EXPECT_EQ(calc_row, 3);
    EXPECT_EQ(calc_col, 0);
    EXPECT_EQ(Line(3), "busy");
}

TEST_F(CalcWindow, OpeningWithEveryLineInUseScrollsOnce) {
    for (int i = 0; i < 8; ++i) Set_Line(i, std::string(1, static_cast<char>('a' + i)));
    fake::Push_Key(ESC);
    Run();
    EXPECT_EQ(calc_row, 7);
    const char* want[] = {"b", "c", "d", "e", "f", "g", "h", ""};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Line(i), want[i]) << "line " << i;
}

TEST_F(CalcWindow, FrameAndTitle) {
    fake::Push_Key(ESC);
    Run();
    EXPECT_EQ(fake::Text_At(16, 11, 27), " Reduro: expr Esc Alt-? F3 ");
    EXPECT_EQ(fake::Attr_At(16, 11), 0x3F);
    EXPECT_EQ(fake::Attr_At(16, 10), 0x50);
    EXPECT_EQ(fake::Attr_At(24, 69), 0x50);
    EXPECT_EQ(fake::Attr_At(24, 70), 0x07);  // nothing outside the window
    EXPECT_EQ(fake::Attr_At(15, 10), 0x07);
    EXPECT_EQ(fake::Char_At(20, 30), 0);  // the fill character
    EXPECT_EQ(nima::popup_cell[1], 0x50);
}

TEST_F(CalcWindow, EnterWritesTheValueLineBelow) {
    struct value_case {
        const char* expr;
        std::string value_line;
    };
    const value_case cases[] = {
        {"65", "x41 65 'A' "},
        {"256", "x100 256 "},
        {"-1", "xffffffff -1 '\xff' "},
        {"0", std::string("x0 0 '\0' ", 9)},
        {"0x80000000", std::string("x80000000 -2147483648 '\0' ", 26)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        SetUp();
        Push_Text(c.expr);
        Push_Keys({ENTER, ESC});
        Run();
        EXPECT_EQ(Line(0), c.expr);
        EXPECT_EQ(Line(1), c.value_line);
        EXPECT_EQ(calc_row, 2);
        EXPECT_EQ(calc_col, 0);
        // Drawn as characters only: the window's attribute stays.
        EXPECT_EQ(fake::Text_At(18, 11, 4), c.value_line.substr(0, 4));
        EXPECT_EQ(fake::Attr_At(18, 11), 0x50);
    }
}

TEST_F(CalcWindow, EnterInTheMiddleKeepsTheLineAfterTheValue) {
    calc_opened = 1;
    calc_row = 2;
    Set_Line(2, "2*3");
    Set_Line(3, "old value");
    Set_Line(4, "kept");
    Push_Keys({ENTER, ESC});
    Run();
    EXPECT_EQ(Line(2), "2*3");
    EXPECT_EQ(Line(3), "x6 6 '\x06' ");
    EXPECT_EQ(Line(4), "kept");
    EXPECT_EQ(calc_row, 4);
    EXPECT_EQ(calc_col, 0);
}

TEST_F(CalcWindow, EnterNearTheBottomScrolls) {
    for (int row : {6, 7}) {
        SCOPED_TRACE(row);
        SetUp();
        calc_opened = 1;
        for (int i = 0; i < 8; ++i) Set_Line(i, "l" + std::to_string(i));
        Set_Line(row, "7+1");
        calc_row = static_cast<std::int16_t>(row);
        Push_Keys({ENTER, ESC});
        Run();
        EXPECT_EQ(Line(5), "7+1");
        EXPECT_EQ(Line(6), "x8 8 '\x08' ");
        EXPECT_EQ(Line(7), "");
        EXPECT_EQ(calc_row, 7);
        // Every row is redrawn after the scroll: the screen shows the lines.
        EXPECT_EQ(fake::Text_At(22, 11, 4), "7+1 ");
        EXPECT_EQ(fake::Text_At(24, 11, 4), "    ");
    }
}

TEST_F(CalcWindow, EnterOnAnEmptyLineDoesNothing) {
    Push_Keys({ENTER, ESC});
    Run();
    EXPECT_EQ(calc_row, 0);
    EXPECT_EQ(Line(1), "");
}

TEST_F(CalcWindow, ErrorNoteOnTheTitleRow) {
    // Each stage's keys are handed out once the window has drawn what the
    // stage before them produced.
    struct stage {
        const char* text;
        std::string note;  // the title row from column 40, 24 cells
    };
    const std::string none(24, '\0');
    const auto pad = [](std::string s) { return s + std::string(24 - s.size(), '\0'); };
    const std::vector<stage> stages = {
        {"2 * (3 + 4", pad(" Missing ')' at 11 ")},
        {"1", none},  // no error: the note goes
        {"5 % 0", pad(" Division by zero at 5 ")},
        {" +", pad(" Missing operand at 2 ")},  // no trailing blanks shown
    };
    std::size_t next = 0;
    fake::on_mon_empty = [&] {
        if (next > 0) {
            SCOPED_TRACE(stages[next - 1].text);
            EXPECT_EQ(fake::Text_At(16, 40, 24), stages[next - 1].note);
            EXPECT_EQ(fake::Attr_At(16, 40), stages[next - 1].note == none ? 0x50 : 0x3F);
            EXPECT_EQ(fake::Text_At(16, 11, 27), " Reduro: expr Esc Alt-? F3 ");
        }
        if (next == stages.size()) {
            fake::Push_Key(ESC);
        } else {
            Push_Text(stages[next].text);
            fake::Push_Key(ENTER);
        }
        ++next;
    };
    Run();
    EXPECT_EQ(next, stages.size() + 1);
    // The value lines are written all the same; the last Enter scrolled once.
    EXPECT_EQ(Line(0), "xe 14 '\x0e' ");
    EXPECT_EQ(Line(3), "5 % 0");
    EXPECT_EQ(Line(4), std::string("x0 0 '\0' ", 9));
}

TEST_F(CalcWindow, F3CopiesIntoThePopupEntry) {
    Set_Line(0, "abc");
    calc_opened = 1;
    Push_Keys({F3, F3, ESC});
    Run();
    EXPECT_EQ(nima_test::Text_Of(nima::typed_line), "ab");
    EXPECT_EQ(calc_col, 2);
    EXPECT_EQ(nima::cur_col, 2);

    // At or beyond the end of the text F3 does nothing.
    Push_Keys({END, F3, RIGHT, F3, ESC});
    Run();
    EXPECT_EQ(nima_test::Text_Of(nima::typed_line), "ab");
}

TEST_F(CalcWindow, F3IntoAFullEntryWritesNothing) {
    auto& entry = nima::typed_line;
    const std::string full(NAME_TEXT_MAX, 'z');
    nima_test::Set_Text(entry, full);
    nima::cur_col = 10;
    const name_entry before = entry;
    Set_Line(0, "abc");
    calc_opened = 1;
    Push_Keys({F3, ESC});
    Run();
    EXPECT_EQ(std::memcmp(&entry, &before, sizeof entry), 0);
    EXPECT_EQ(calc_col, 0);
}

// The entry's text is UTF-8: a byte past ASCII is copied as the character
// its glyph shows, and only when it fits whole.
TEST_F(CalcWindow, F3CopiesACharacterAsItsGlyphShowsIt) {
    struct copy_case {
        std::string entry;
        std::string copied;  // what the entry holds after F3 on the byte 0x81 (u with diaeresis)
        int calc_col;
    };
    const copy_case cases[] = {
        {"", "\xC3\xBC", 1},
        {std::string(79, 'z'), std::string(79, 'z') + "\xC3\xBC", 1},
        {std::string(80, 'z'), std::string(80, 'z'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.size());
        SetUp();
        nima_test::Set_Text(nima::typed_line, c.entry);
        nima::cur_col = static_cast<std::int16_t>(c.entry.size());
        Set_Line(0, "\x81");
        calc_opened = 1;
        Push_Keys({F3, ESC});
        Run();
        EXPECT_EQ(nima_test::Text_Of(nima::typed_line), c.copied);
        EXPECT_EQ(calc_col, c.calc_col);
    }
}

TEST_F(CalcWindow, TypingFarRightScrollsTheView) {
    for (int i = 0; i < 100; ++i) fake::Push_Key(RIGHT);
    Push_Text("7");
    fake::Push_Key(ESC);
    Run();
    EXPECT_EQ(Line(0), std::string(100, ' ') + "7");
    EXPECT_EQ(calc_col, 101);
    EXPECT_EQ(calc_view, 44);
    EXPECT_EQ(fake::cursor_row, 17);
    EXPECT_EQ(fake::cursor_col, 68);
    EXPECT_EQ(fake::Char_At(17, 67), '7');
    EXPECT_EQ(fake::Char_At(17, 66), ' ');
}

// The cursor keeps to the last shown column once it reaches it.
TEST_F(CalcWindow, ViewFollowsTheCursor) {
    const struct {
        int rights;
        int view;
    } cases[] = {{57, 0}, {58, 1}, {59, 2}, {100, 43}, {256, 199}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rights);
        SetUp();
        for (int i = 0; i < c.rights; ++i) fake::Push_Key(RIGHT);
        fake::Push_Key(ESC);
        Run();
        EXPECT_EQ(calc_view, c.view);
        EXPECT_EQ(fake::cursor_col, 11 + c.rights - c.view);
        EXPECT_LE(fake::cursor_col, 68);
    }
    // Left moves the view back only when the cursor leaves it on the left.
    SetUp();
    for (int i = 0; i < 100; ++i) fake::Push_Key(RIGHT);
    for (int i = 0; i < 60; ++i) fake::Push_Key(LEFT);
    fake::Push_Key(ESC);
    Run();
    EXPECT_EQ(calc_col, 40);
    EXPECT_EQ(calc_view, 40);
    EXPECT_EQ(fake::cursor_col, 11);
}

TEST_F(CalcWindow, CursorLimits) {
    for (int i = 0; i < 300; ++i) fake::Push_Key(RIGHT);
    Push_Text("x");  // at column 256: ignored
    Push_Keys({LEFT});
    Push_Text("y");  // at column 255: ignored
    Push_Keys({LEFT});
    Push_Text("z");  // at column 254: taken
    fake::Push_Key(ESC);
    Run();
    EXPECT_EQ(calc_col, 255);
    EXPECT_EQ(Line(0), std::string(254, ' ') + "z");
    EXPECT_EQ(fake::cursor_col, 11 + 255 - calc_view);
    EXPECT_LE(fake::cursor_col, 68);

    calc_opened = 1;
    for (int i = 0; i < 100; ++i) fake::Push_Key(RIGHT);
    Push_Keys({HOME, ESC});
    Run();
    EXPECT_EQ(calc_col, 0);
    EXPECT_EQ(calc_view, 0);
    EXPECT_EQ(fake::cursor_col, 11);

    // A full line takes no more characters, wherever the cursor stands.
    SetUp();
    Set_Line(0, std::string(255, '1'));
    calc_opened = 1;
    Push_Text("2");
    fake::Push_Key(ESC);
    Run();
    EXPECT_EQ(Line(0), std::string(255, '1'));
    EXPECT_EQ(calc_col, 0);
}

TEST_F(CalcWindow, UpDownStopAtTheEnds) {
    calc_opened = 1;
    Push_Keys({UP, ESC});
    Run();
    EXPECT_EQ(calc_row, 0);
    calc_row = 7;
    Push_Keys({DOWN, ESC});
    Run();
    EXPECT_EQ(calc_row, 7);
    Push_Keys({UP, UP, DOWN, ESC});
    Run();
    EXPECT_EQ(calc_row, 6);
}

TEST_F(CalcWindow, EditingKeys) {
    struct edit_case {
        const char* name;
        const char* text;
        std::vector<std::uint16_t> keys;
        const char* want;
        int col;
    };
    const edit_case cases[] = {
        {"insert in the middle", "ac", {RIGHT, 'b'}, "abc", 2},
        {"backspace at the end", "abc", {END, BACKSPACE}, "ab", 2},
        {"backspace in the middle", "abc", {RIGHT, RIGHT, BACKSPACE}, "ac", 1},
        {"backspace at column 0", "abc", {BACKSPACE}, "abc", 0},
        {"backspace beyond the end", "abc", {END, RIGHT, RIGHT, BACKSPACE}, "abc", 4},
        {"del at column 0", "abc", {DEL}, "bc", 0},
        {"del on the last character", "abc", {RIGHT, RIGHT, DEL}, "ab", 2},
        {"del at the end", "abc", {END, DEL}, "abc", 3},
        {"del beyond the end", "abc", {END, RIGHT, DEL}, "abc", 4},
        {"typing beyond the end fills blanks", "ab", {END, RIGHT, RIGHT, 'c'}, "ab  c", 5},
        {"control characters are ignored", "ab", {0x1E01, 0x0F09, END}, "ab", 2},
        {"keypad plus is printable", "", {0x4E2B}, "+", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Set_Line(0, c.text);
        calc_opened = 1;
        Push_Keys(c.keys);
        fake::Push_Key(ESC);
        Run();
        EXPECT_EQ(Line(0), c.want);
        EXPECT_EQ(calc_col, c.col);
    }
}

// A line that gets shorter has its old tail blanked on the screen.
TEST_F(CalcWindow, ShortenedLineIsRedrawn) {
    Push_Text("123");
    Push_Keys({BACKSPACE, HOME, DEL, ESC});
    Run();
    EXPECT_EQ(Line(0), "2");
    EXPECT_EQ(fake::Text_At(17, 11, 4), "2   ");
}

TEST_F(CalcWindow, ScratchLinesSurviveReopening) {
    Push_Text("1+1");
    Push_Keys({ENTER, ESC});
    Run();
    // The pop-up closes and opens anew.
    calc_opened = 0;
    fake::Reset_Screen();
    fake::Push_Key(ESC);
    Run();
    EXPECT_EQ(Line(0), "1+1");
    EXPECT_EQ(Line(1), "x2 2 '\x02' ");
    EXPECT_EQ(calc_row, 2);
    EXPECT_EQ(fake::Text_At(17, 11, 4), "1+1 ");
    EXPECT_EQ(fake::Text_At(18, 11, 6), "x2 2 '");
}

TEST_F(CalcWindow, KeyViewerLogsKeys) {
    Push_Keys({ALT_QUERY});
    fake::Push_Key('a' | 0x1E00, KBDSTF_LEFTSHIFT, 0);
    fake::Push_Key('a' | 0x1E00, KBDSTF_LEFTSHIFT, DDF_RELEASE);  // a release: no line
    fake::Push_Key(0x48E0, 0, 0);                                 // the extra Up arrow
    Push_Keys({ESC, ESC});
    Run();
    EXPECT_EQ(Line(0), "Scan-Char = 1e61   DDFlags = 0   Shifts = 2");
    EXPECT_EQ(Line(1), "Scan-Char = 4800   DDFlags = 0   Shifts = 0");
    EXPECT_EQ(Line(2), "Scan-Char = 11b   DDFlags = 0   Shifts = 0");
    EXPECT_EQ(Line(3), "");
    EXPECT_EQ(calc_row, 3);
    // Back in Reduro, its own title again.
    EXPECT_EQ(fake::Text_At(16, 11, 27), " Reduro: expr Esc Alt-? F3 ");
    EXPECT_EQ(fake::Text_At(19, 11, 15), "Scan-Char = 11b");
}

TEST_F(CalcWindow, KeyViewerShowsTheRecordsFlags) {
    Push_Keys({ALT_QUERY});
    fake::Push_Key(0x3700, KBDSTF_CONTROL | KBDSTF_NUMLOCK_ON, DDF_SPECIAL);
    // The viewer's title shows while it runs.
    bool checked = false;
    fake::on_mon_empty = [&] {
        if (checked) return;
        checked = true;
        EXPECT_EQ(fake::Text_At(16, 11, 25), " Key codes - Esc to exit ");
        fake::Push_Key(ESC);
        fake::Push_Key(ESC);
    };
    Run();
    EXPECT_EQ(Line(0), "Scan-Char = 3700   DDFlags = 10   Shifts = 24");
}

TEST_F(CalcWindow, KeyViewerScrollsFromTheEighthKey) {
    Push_Keys({ALT_QUERY});
    for (int i = 1; i <= 9; ++i) fake::Push_Key(static_cast<std::uint16_t>(0x0200 * i | ('0' + i)));
    Push_Keys({ESC, ESC});
    Run();
    // Ten key lines logged: the newest (Esc) on line 6, line 7 empty.
    EXPECT_EQ(Line(6), "Scan-Char = 11b   DDFlags = 0   Shifts = 0");
    EXPECT_EQ(Line(5), "Scan-Char = 1239   DDFlags = 0   Shifts = 0");
    EXPECT_EQ(Line(0), "Scan-Char = 834   DDFlags = 0   Shifts = 0");
    EXPECT_EQ(Line(7), "");
    EXPECT_EQ(calc_row, 7);
    EXPECT_EQ(fake::cursor_row, 24);
    EXPECT_EQ(fake::cursor_col, 11);
}

// Entered with the view scrolled sideways, the viewer shows its lines from
// column 0 and keeps the cursor inside the window.
TEST_F(CalcWindow, KeyViewerAfterScrollingSideways) {
    for (int i = 0; i < 70; ++i) fake::Push_Key(RIGHT);
    Push_Keys({ALT_QUERY, ESC, ESC});
    Run();
    EXPECT_EQ(calc_view, 0);
    EXPECT_EQ(fake::Text_At(17, 11, 15), "Scan-Char = 11b");
    EXPECT_EQ(fake::cursor_col, 11);
}

}  // namespace
