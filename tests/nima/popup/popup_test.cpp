// The pop-up window on the fake platform's cell screen: what it draws, and
// what its keys do to the entries, the row state and the result.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "nima/calc/window.h"
#include "nima/monitor/monitor.h"
#include "nima/popup/popup.h"
#include "tests/fake/platform_fake.h"

namespace mon = nima::monitor;
namespace pop = nima::popup;

namespace {

// Key words of the standard PC keyboard.
constexpr std::uint16_t ESC = 0x011B, ENTER = 0x1C0D, UP = 0x4800, DOWN = 0x5000, RIGHT = 0x4D00, LEFT = 0x4B00,
                        HOME = 0x4700, END = 0x4F00, PGUP = 0x4900, PGDN = 0x5100, DEL = 0x5300, BACKSPACE = 0x0E08,
                        SPACE = 0x3920, ALT_E = 0x1200, ALT_N = 0x3100, ALT_SLASH = 0x3500, F1 = 0x3B00, F2 = 0x3C00,
                        CTRL_F1 = 0x5E00, KEY_A = 0x1E61, KEY_B = 0x3062, KEY_X = 0x2D78;

// Scan codes of A-Z; the 36th entry carries X's code, as in koru's table.
constexpr std::uint8_t letter_scans[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                           0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                           0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

constexpr int A = 9, B = 10, X = 32, LAST = 35;  // entry indexes

// What the screen and the state were when the pop-up asked for a key.
struct seen_state {
    std::vector<std::uint8_t> cells;
    int cursor_row, cursor_col;
    const name_entry* page;
    std::int16_t row, col, view;
    std::vector<std::string> calls;  // video calls since the previous key
};

class popup_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        seen.clear();
        shown.clear();
        script.clear();
        std::memset(&fake::Block(), 0, sizeof(shmem_block));
        nima::block = &fake::Block();
        nima::name_tab = nima::block->name_table;
        mon::detached = false;
        for (int i = 0; i < NAME_COUNT; ++i) {
            name_entry& e = nima::name_tab[i];
            if (i < 9) {
                e.scan = static_cast<std::int16_t>(0x3B + i);
                e.ctl_scan = static_cast<std::int16_t>(0x5E + i);
                e.label[0] = 'F';
                e.label[1] = static_cast<char>('1' + i);
            } else {
                const std::uint8_t s = i < LAST ? letter_scans[i - 9] : 0x2D;
                e.scan = e.ctl_scan = s;
                e.label[0] = ' ';
                e.label[1] = i < LAST ? static_cast<char>('A' + i - 9) : '<';
            }
        }
        nima::block->max_session = 3;
        nima::typed_line = {};
        for (auto& r : nima::recall_page) r = {};
        nima::cur_page = nima::name_tab;
        nima::cur_row = 9;
        nima::cur_col = 0;
        nima::frame_dirty = 0;
        pop::view_col = 0;
        pop::tail_blank = 0;
        std::memcpy(saved_title, pop::session_title, sizeof saved_title);
        std::memcpy(saved_status, pop::session_status, sizeof saved_status);
        saved_digit = pop::status_digit;
        pop::session_title[10] = '2';
        pop::status_digit = pop::session_status + 35;
        nima::calc::calc_opened = 0;
        fake::on_mon_empty = [this] {
            seen.push_back({fake::cells, fake::cursor_row, fake::cursor_col, nima::cur_page, nima::cur_row,
                            nima::cur_col, pop::view_col, fake::calls});
            shown.emplace_back();
            for (int row = 6; row <= 15; ++row) shown.back().push_back(fake::Shown_At(row, 20, 41));
            fake::calls.clear();
            if (!script.empty()) {
                fake::Push_Key(script.front());
                script.pop_front();
            }
        };
    }
    // The texts are program-wide: leave them as start-up made them for the
    // other tests of the binary.
    void TearDown() override {
        fake::on_mon_empty = nullptr;
        std::memcpy(pop::session_title, saved_title, sizeof saved_title);
        std::memcpy(pop::session_status, saved_status, sizeof saved_status);
        pop::status_digit = saved_digit;
    }

    // Runs the pop-up over the keys; seen[i] is what it showed before key i.
    std::int16_t Run(std::initializer_list<std::uint16_t> keys) {
        script.insert(script.end(), keys.begin(), keys.end());
        return pop::Popup();
    }
    void Add_Keys(std::uint16_t key, int times) { script.insert(script.end(), times, key); }

    static void Set_Text(name_entry& e, const std::string& s) {
        e.len = static_cast<std::int16_t>(s.size());
        std::memcpy(e.text, s.data(), s.size());
    }
    static int Len(const name_entry& e) { return e.len; }  // a copy: no reference into the packed record
    static std::string Text(const name_entry& e) {
        const std::int16_t len = e.len;
        return std::string(reinterpret_cast<const char*>(e.text), static_cast<std::size_t>(len));
    }
    static int Page_Of(const name_entry* p) {
        if (p == nima::recall_page) return 4;
        return static_cast<int>((p - nima::name_tab) / 9);
    }
    static std::uint8_t Char_In(const seen_state& s, int row, int col) { return s.cells[(row * 80 + col) * 2]; }
    static std::uint8_t Attr_In(const seen_state& s, int row, int col) { return s.cells[(row * 80 + col) * 2 + 1]; }
    static std::string Text_In(const seen_state& s, int row, int col, int n) {
        std::string t;
        for (int i = 0; i < n; ++i) t += static_cast<char>(Char_In(s, row, col + i));
        return t;
    }
    std::int16_t Names_Dirty() const { return nima::block->names_dirty; }

    // Keys that type text: a byte past ASCII comes as key word 0xFF00 | byte.
    void Add_Text(const std::string& text) {
        for (unsigned char c : text) script.push_back(c >= 0x80 ? static_cast<std::uint16_t>(0xFF00 | c) : c);
    }

    std::deque<std::uint16_t> script;
    std::vector<seen_state> seen;
    // What text rows 6-15 showed before each key, columns 20-60, in UTF-8.
    std::vector<std::vector<std::string>> shown;
    char saved_title[14];
    char saved_status[38];
    char* saved_digit = nullptr;
};

// One suite per routine; they share the fixture.
class Popup : public popup_fixture {};
class PopupFrame : public popup_fixture {};
class PopupRows : public popup_fixture {};
class FindEntry : public popup_fixture {};

// ---- drawing ----

TEST_F(PopupFrame, OpeningDrawsTheWindowOnTheSessionRow) {
    Set_Text(nima::name_tab[0], "dir /w");
    Set_Text(nima::typed_line, "make");
    ASSERT_EQ(Run({ESC}), 0);
    ASSERT_EQ(seen.size(), 1u);
    const seen_state& s = seen[0];

    for (int row = 5; row <= 16; ++row) {
        EXPECT_EQ(Attr_In(s, row, 16), 0x4F) << row;
        EXPECT_EQ(Attr_In(s, row, 60), 0x4F) << row;
        EXPECT_EQ(Char_In(s, row, 60), 0x00) << row;
        EXPECT_EQ(Attr_In(s, row, 15), 0x07) << "left of the window is untouched";
        EXPECT_EQ(Attr_In(s, row, 61), 0x07) << "right of the window is untouched";
    }
    EXPECT_EQ(Attr_In(s, 4, 30), 0x07);
    EXPECT_EQ(Attr_In(s, 17, 30), 0x07);

    EXPECT_EQ(Text_In(s, 5, 30, 13), "  session 2  ");
    EXPECT_EQ(Attr_In(s, 5, 30), 0x70);
    EXPECT_EQ(Attr_In(s, 5, 42), 0x70);
    EXPECT_EQ(Attr_In(s, 5, 43), 0x4F);

    EXPECT_EQ(Text_In(s, 16, 20, 37), " Ret Esc ? F1... A... Sp (Pg)U/D 0-3 ");
    EXPECT_EQ(Attr_In(s, 16, 20), 0x30);
    EXPECT_EQ(Attr_In(s, 16, 56), 0x30);
    EXPECT_EQ(Attr_In(s, 16, 57), 0x4F);
    EXPECT_EQ(Attr_In(s, 16, 16), 0x4F) << "no names-changed marker while names_dirty is 0";

    EXPECT_EQ(Text_In(s, 6, 17, 2), "F1");
    EXPECT_EQ(Text_In(s, 14, 17, 2), "F9");
    EXPECT_EQ(Attr_In(s, 6, 17), 0x4F);
    EXPECT_EQ(Char_In(s, 15, 17), 0x00) << "the typed line has no label";

    EXPECT_EQ(Text_In(s, 6, 20, 6), "dir /w");
    EXPECT_EQ(Text_In(s, 15, 20, 4), "make");
    for (int row = 6; row <= 15; ++row)
        for (int col = 20; col < 60; ++col) EXPECT_NE(Attr_In(s, row, col), 0x1F) << row << "," << col;
    EXPECT_EQ(Attr_In(s, 6, 20), 0x2F);
    EXPECT_EQ(Attr_In(s, 6, 26), 0x4F) << "right of a text shows fill cells";

    EXPECT_EQ(s.cursor_row, 16);
    EXPECT_EQ(s.cursor_col, 20);
    EXPECT_EQ(nima::cur_row, 10);
    EXPECT_EQ(nima::cur_col, 0);
}

TEST_F(PopupFrame, StatusDigitShowsMaxSession) {
    nima::block->max_session = 7;
    Run({ESC});
    EXPECT_EQ(Char_In(seen[0], 16, 55), '7');
    seen.clear();
    nima::block->max_session = 9;
    Run({ESC});
    EXPECT_EQ(Char_In(seen[0], 16, 55), '9');
}

TEST_F(PopupFrame, StatusTextFollowsTheRow) {
    Run({UP, UP, DOWN, DOWN, ESC});
    ASSERT_EQ(seen.size(), 5u);
    const std::string typed = " Ret Esc Alt-? Alt-N (Pg)U/D ";
    const std::string entry = " Ret Esc Alt-? Alt-E (Pg)U/D ";
    EXPECT_EQ(Text_In(seen[1], 16, 20, 29), typed);
    EXPECT_EQ(Text_In(seen[2], 16, 20, 29), entry);
    EXPECT_EQ(Text_In(seen[3], 16, 20, 29), typed);
    EXPECT_EQ(Text_In(seen[4], 16, 20, 37), " Ret Esc ? F1... A... Sp (Pg)U/D 0-3 ");
    EXPECT_EQ(seen[2].cursor_row, 14);
    EXPECT_EQ(seen[1].cursor_row, 15);
}

TEST_F(PopupRows, RewriteOnlyRowsWithTextInView) {
    Set_Text(nima::name_tab[2], "abc");
    Set_Text(nima::typed_line, "xyz");
    Run({RIGHT, ESC});
    ASSERT_EQ(seen.size(), 2u);
    const std::vector<std::string> want = {"VioWrtCharStrAtt(abc,8,20,2f)", "VioWrtCharStrAtt(xyz,15,20,2f)",
                                           "VioSetCurPos(16,21)"};
    EXPECT_EQ(seen[1].calls, want);
}

TEST_F(PopupRows, ShowTheViewOfLongTexts) {
    std::string t45;
    for (int i = 0; i < 45; ++i) t45 += static_cast<char>('A' + i % 26);
    Set_Text(nima::name_tab[0], t45);
    Set_Text(nima::name_tab[1], "short");
    nima::cur_row = 0;
    pop::Popup_Frame();
    pop::Popup_Rows();
    EXPECT_EQ(fake::Text_At(6, 20, 40), t45.substr(0, 40));
    EXPECT_EQ(fake::Attr_At(6, 20), 0x1F);
    EXPECT_EQ(fake::Attr_At(7, 20), 0x2F);

    pop::view_col = 6;
    pop::Popup_Rows();
    EXPECT_EQ(fake::Text_At(6, 20, 39), t45.substr(6, 39));
    EXPECT_EQ(fake::Char_At(6, 59), t45[39]) << "column 59 keeps what it showed";
    EXPECT_EQ(fake::Text_At(7, 20, 5), "short") << "a row with len <= view_col is not touched";

    pop::tail_blank = 1;
    pop::Popup_Rows();
    EXPECT_EQ(fake::Char_At(6, 59), 0x00);
    EXPECT_EQ(fake::Attr_At(6, 59), 0x4F);
    EXPECT_EQ(fake::Text_At(7, 20, 5), "short") << "tail_blank 1 still skips rows out of view";
    EXPECT_EQ(pop::tail_blank, 0);

    pop::tail_blank = 2;
    pop::Popup_Rows();
    EXPECT_EQ(fake::Char_At(7, 20), 0x00);
    EXPECT_EQ(fake::Attr_At(7, 20), 0x4F);
    EXPECT_EQ(fake::Attr_At(7, 59), 0x4F);
}

TEST_F(PopupRows, DrawTheFrameFirstWhenDirty) {
    nima::frame_dirty = 1;
    nima::cur_row = 9;
    pop::Popup_Rows();
    EXPECT_EQ(nima::frame_dirty, 0);
    EXPECT_EQ(fake::Text_At(5, 30, 13), "  session 2  ");
    EXPECT_EQ(fake::Text_At(16, 20, 29), " Ret Esc Alt-? Alt-N (Pg)U/D ");
}

TEST_F(PopupRows, ClampLengthsFromTheSharedBlock) {
    nima::name_tab[0].len = 300;
    nima::name_tab[1].len = -7;
    nima::cur_row = 0;
    pop::tail_blank = 2;
    pop::view_col = 60;
    pop::Popup_Rows();  // ASan: no read past the 81-byte text
    EXPECT_EQ(fake::Attr_At(6, 20), 0x1F);
    EXPECT_EQ(fake::Attr_At(6, 41), 0x4F) << "81 - 60 characters shown";
    EXPECT_EQ(fake::Attr_At(7, 20), 0x4F);

    EXPECT_EQ(Run({CTRL_F1}), 1);
    EXPECT_EQ(Len(nima::typed_line), 81);
}

TEST_F(Popup, NegativeSharedLengthIsMendedBeforeTyping) {
    nima::name_tab[0].len = -5;
    EXPECT_EQ(Run({F1, KEY_A, ESC}), 0);
    EXPECT_EQ(Text(nima::name_tab[0]), "a");
}

TEST_F(PopupRows, NamesChangedMarkerAppearsAfterAnEdit) {
    Run({F1, KEY_A, ESC});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(Attr_In(seen[1], 16, 16), 0x4F);
    EXPECT_EQ(Char_In(seen[2], 16, 16), '*');
    EXPECT_EQ(Attr_In(seen[2], 16, 16), 0x30);
    EXPECT_EQ(Names_Dirty(), 1);
}

TEST_F(PopupRows, NamesChangedMarkerStaysUntilTheNextFrame) {
    fake::on_mon_empty = [this, n = 0]() mutable {
        seen.push_back({fake::cells,
                        fake::cursor_row,
                        fake::cursor_col,
                        nima::cur_page,
                        nima::cur_row,
                        nima::cur_col,
                        pop::view_col,
                        {}});
        if (n == 1) nima::block->names_dirty = 1;  // another session edits a name
        if (n == 2) nima::block->names_dirty = 0;  // koru writes the name file
        const std::uint16_t keys[] = {RIGHT, RIGHT, RIGHT, PGDN, ESC};
        fake::Push_Key(keys[n++]);
    };
    pop::Popup();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(Char_In(seen[1], 16, 16), 0x00);
    EXPECT_EQ(Char_In(seen[2], 16, 16), '*');
    EXPECT_EQ(Char_In(seen[3], 16, 16), '*') << "only a frame removes the marker";
    EXPECT_EQ(Char_In(seen[4], 16, 16), 0x00);
}

TEST_F(Popup, DetachedWindowNeedsNoBlock) {
    nima::block = nullptr;
    nima::name_tab = nullptr;
    nima::cur_page = nullptr;
    pop::session_status[35] = '*';
    Set_Text(nima::recall_page[8], "ls");
    EXPECT_EQ(Run({F1, PGUP, KEY_A, UP, UP, ENTER}), 1);
    EXPECT_EQ(Char_In(seen[0], 16, 55), '*') << "no max_session to show";
    EXPECT_EQ(Text(nima::typed_line), "ls");
}

// ---- paging ----

TEST_F(Popup, PagingStopsAtBothEnds) {
    Set_Text(nima::recall_page[0], "old line");
    Run({PGUP, PGDN, PGDN, PGDN, PGDN, PGDN, PGUP, ESC});
    const int want_page[] = {0, 0, 1, 2, 3, 4, 4, 3};
    const char* want_label[] = {"F1", "F1", " A", " J", " S", "\0\0", "\0\0", " S"};
    ASSERT_EQ(seen.size(), 8u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Page_Of(seen[i].page), want_page[i]);
        EXPECT_EQ(Text_In(seen[i], 6, 17, 2), std::string(want_label[i], 2));
        EXPECT_EQ(seen[i].row, 10) << "paging keeps the row";
    }
    EXPECT_EQ(Text_In(seen[5], 6, 20, 8), "old line");
    EXPECT_EQ(Text_In(seen[4], 14, 17, 2), " <");
    for (const std::size_t i : {1u, 6u}) {
        SCOPED_TRACE(i);
        for (const auto& c : seen[i].calls) EXPECT_EQ(c.rfind("VioWrtNCell", 0), std::string::npos) << "no frame";
    }
}

TEST_F(Popup, PageIsKeptBetweenPopups) {
    Run({PGDN, PGDN, ESC});
    EXPECT_EQ(Page_Of(nima::cur_page), 2);
    seen.clear();
    Run({ESC});
    EXPECT_EQ(Text_In(seen[0], 6, 17, 2), " J");
}

TEST_F(FindEntry, LastEntryIsReachedOnlyByPaging) {
    Set_Text(nima::name_tab[X], "x text");
    Set_Text(nima::name_tab[LAST], "lt text");
    EXPECT_EQ(Run({KEY_X, ESC}), 0);
    EXPECT_EQ(Page_Of(nima::cur_page), 3);
    EXPECT_EQ(nima::cur_row, X % 9) << "the X key finds X, not the 36th entry";

    seen.clear();
    nima::cur_page = nima::name_tab;
    EXPECT_EQ(Run({PGDN, PGDN, PGDN, UP, UP, ENTER}), 1);
    EXPECT_EQ(Text(nima::typed_line), "lt text");
}

// ---- the session row ----

struct choice_case {
    const char* what;
    std::uint16_t key;
    std::int16_t result;  // with Esc after the key
};
constexpr choice_case choice_cases[] = {
    {"1", 0x0231, -1},
    {"Shift+1", 0x0221, -1},
    {"Ctrl+2", 0x0300, -2},
    {"9", 0x0A39, -9},
    {"0", 0x0B30, -10},
    {"Alt+1 is no digit key", 0x7800, 0},
    {"keypad 1", 0x4F31, 0},
    {"keypad 0", 0x5230, 0},
    {"Enter", ENTER, 0},
    {"keypad Enter", 0xE00D, 0},
    {"Ctrl-M closes, does not type M", 0x320D, 0},
    {"Down on the session row", DOWN, 0},
};

TEST_F(Popup, SessionRowChoices) {
    Set_Text(nima::name_tab[A + 12], "m text");
    Set_Text(nima::typed_line, "keep");
    for (const auto& c : choice_cases) {
        SCOPED_TRACE(c.what);
        fake::mon_input.clear();
        script.clear();
        EXPECT_EQ(Run({c.key, ESC}), c.result);
        EXPECT_EQ(Text(nima::typed_line), "keep");
        EXPECT_EQ(nima::cur_row, 10);
    }
}

struct select_case {
    const char* what;
    std::uint16_t key;
    std::int16_t result;  // with Esc after the key
    int page;
    std::int16_t row;
    const char* typed;
};
constexpr select_case select_cases[] = {
    {"F1 selects", F1, 0, 0, 0, "old"},
    {"F2 selects", F2, 0, 0, 1, "old"},
    {"Ctrl-F1 types", CTRL_F1, 1, 0, 9, "f1 text"},
    {"Shift-F1 nothing", 0x5400, 0, 1, 10, "old"},
    {"Alt-F1 nothing", 0x6800, 0, 1, 10, "old"},
    {"a selects", KEY_A, 0, 1, 0, "old"},
    {"A selects", 0x1E41, 0, 1, 0, "old"},
    {"Alt-A selects", 0x1E00, 0, 1, 0, "old"},
    {"Ctrl-A types", 0x1E01, 1, 1, 9, "a text"},
    {"Ctrl-B types", 0x3002, 1, 1, 9, "b text"},
};

TEST_F(Popup, SessionRowNameKeys) {
    for (const auto& c : select_cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        nima::cur_page = nima::name_tab + 9;  // start on page 1 so that "nothing" shows
        Set_Text(nima::name_tab[0], "f1 text");
        Set_Text(nima::name_tab[A], "a text");
        Set_Text(nima::name_tab[B], "b text");
        Set_Text(nima::typed_line, "old");
        EXPECT_EQ(Run({c.key, ESC}), c.result);
        EXPECT_EQ(Page_Of(nima::cur_page), c.page);
        EXPECT_EQ(nima::cur_row, c.row);
        EXPECT_EQ(Text(nima::typed_line), c.typed);
        if (c.result == 1) {
            EXPECT_EQ(Text(nima::recall_page[8]), "old") << "the old typed line is filed";
        } else if (c.row != 10) {
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(Text_In(seen[1], 16, 20, 29), " Ret Esc Alt-? Alt-E (Pg)U/D ") << "frame redrawn";
            EXPECT_EQ(seen[1].cursor_row, 6 + c.row);
        }
    }
}

TEST_F(Popup, SpaceOnSessionRowShowsRecallPage) {
    Set_Text(nima::recall_page[3], "r3");
    Run({SPACE, ESC});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(Page_Of(seen[1].page), 4);
    EXPECT_EQ(seen[1].row, 9);
    EXPECT_EQ(Text_In(seen[1], 9, 20, 2), "r3");
    EXPECT_EQ(Char_In(seen[1], 9, 17), 0x00) << "recall lines have empty labels";
}

TEST_F(Popup, CalculatorKeysRedrawTheFrameOnReturn) {
    for (std::uint16_t key : {ALT_SLASH, static_cast<std::uint16_t>(0x353F)}) {
        SCOPED_TRACE(key);
        SetUp();
        // Every read gets Esc after the key: the calculator's and the pop-up's alike.
        fake::on_mon_empty = [this, key, first = true]() mutable {
            seen.push_back({{}, 0, 0, nima::cur_page, nima::cur_row, nima::cur_col, pop::view_col, fake::calls});
            fake::calls.clear();
            fake::Push_Key(first ? key : ESC);
            first = false;
        };
        EXPECT_EQ(pop::Popup(), 0);
        ASSERT_GE(seen.size(), 2u);
        std::size_t fills = 0;
        for (const auto& c : seen.back().calls) fills += c.rfind("VioWrtNCell(0/4f,45,", 0) == 0;
        EXPECT_EQ(fills, 12u) << "the whole window is drawn again";
        EXPECT_EQ(seen.back().row, 10);
    }
}

TEST_F(Popup, OpeningResetsRowColumnViewAndCalculator) {
    nima::cur_row = 3;
    nima::cur_col = 50;
    pop::view_col = 11;
    nima::calc::calc_opened = 1;
    Run({ESC});
    EXPECT_EQ(seen[0].row, 10);
    EXPECT_EQ(seen[0].col, 0);
    EXPECT_EQ(seen[0].view, 0);
    EXPECT_EQ(nima::calc::calc_opened, 0);
}

// ---- choosing a text ----

TEST_F(Popup, EnterOnTypedLineLeavesRecallPage) {
    Set_Text(nima::typed_line, "abc");
    for (int i = 0; i < 9; ++i) Set_Text(nima::recall_page[i], std::string(1, static_cast<char>('0' + i)));
    EXPECT_EQ(Run({UP, ENTER}), 1);
    EXPECT_EQ(Text(nima::typed_line), "abc");
    EXPECT_EQ(nima::cur_row, 9);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(Text(nima::recall_page[i]), std::string(1, static_cast<char>('0' + i)));
}

TEST_F(Popup, ChosenRecallLineIsTakenBeforeFiling) {
    for (int i = 0; i < 9; ++i) Set_Text(nima::recall_page[i], "line " + std::to_string(i));
    Set_Text(nima::typed_line, "new");
    Add_Keys(PGDN, 4);
    Add_Keys(UP, 10);  // from the session row up to row 0: the oldest line
    EXPECT_EQ(Run({ENTER}), 1);
    EXPECT_EQ(Text(nima::typed_line), "line 0");
    EXPECT_EQ(Text(nima::recall_page[8]), "new");
    EXPECT_EQ(Text(nima::recall_page[0]), "line 1");
    EXPECT_EQ(nima::cur_row, 9);
}

TEST_F(Popup, EnterOnNamedRowFilesTypedLineFirst) {
    Set_Text(nima::name_tab[1], "dir");
    Set_Text(nima::typed_line, "ver");
    EXPECT_EQ(Run({F2, ENTER}), 1);
    EXPECT_EQ(Text(nima::typed_line), "dir");
    EXPECT_EQ(Text(nima::recall_page[8]), "ver");
    EXPECT_EQ(Text(nima::name_tab[1]), "dir");
    EXPECT_EQ(Names_Dirty(), 0);
}

// ---- Alt-E and Alt-N ----

TEST_F(Popup, AltECopiesEntryOverTypedLine) {
    Set_Text(nima::name_tab[0], "copy me");
    Set_Text(nima::typed_line, "lost");
    Run({F1, ALT_E, ESC});
    EXPECT_EQ(Text(nima::typed_line), "copy me");
    EXPECT_EQ(Len(nima::recall_page[8]), 0) << "the old typed line is not filed";
    EXPECT_EQ(nima::cur_row, 9);
    EXPECT_EQ(Text_In(seen[2], 16, 20, 29), " Ret Esc Alt-? Alt-N (Pg)U/D ");
    EXPECT_EQ(Text_In(seen[2], 15, 20, 7), "copy me");
}

TEST_F(Popup, AltEOnTypedLineAndAltNOnEntryRowDoNothing) {
    Set_Text(nima::name_tab[0], "f1");
    Set_Text(nima::typed_line, "typed");
    Run({UP, ALT_E, UP, ALT_N, ESC});
    EXPECT_EQ(Text(nima::typed_line), "typed");
    EXPECT_EQ(Text(nima::name_tab[0]), "f1");
    EXPECT_EQ(nima::cur_row, 8);
    EXPECT_EQ(Names_Dirty(), 0);
}

TEST_F(Popup, AltNStoresTypedLineUnderName) {
    Set_Text(nima::typed_line, "dir /w");
    EXPECT_EQ(Run({UP, ALT_N, F2, ESC}), 0);
    EXPECT_EQ(Text(nima::name_tab[1]), "dir /w");
    EXPECT_EQ(Len(nima::typed_line), 0);
    EXPECT_EQ(Page_Of(nima::cur_page), 0);
    EXPECT_EQ(nima::cur_row, 1);
    EXPECT_EQ(Names_Dirty(), 1) << "the stored name must reach the name file";
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(Text_In(seen[2], 16, 20, 28), "     Name (a-z or f1-f9)    ");
    EXPECT_EQ(Attr_In(seen[2], 16, 20), 0x30);
    EXPECT_EQ(Char_In(seen[3], 16, 16), '*');
    EXPECT_EQ(Text_In(seen[3], 16, 20, 29), " Ret Esc Alt-? Alt-E (Pg)U/D ");
}

TEST_F(Popup, AltNWithEmptyTypedLineEmptiesTheEntry) {
    Set_Text(nima::name_tab[B], "gone");
    Run({UP, ALT_N, KEY_B, ESC});
    EXPECT_EQ(Len(nima::name_tab[B]), 0);
    EXPECT_EQ(Page_Of(nima::cur_page), 1);
    EXPECT_EQ(nima::cur_row, 1);
    EXPECT_EQ(Names_Dirty(), 1);
}

TEST_F(Popup, AltNWithoutNameStoresNothing) {
    for (std::uint16_t key : {ESC, static_cast<std::uint16_t>(0x0231), static_cast<std::uint16_t>(0x4F31)}) {
        SCOPED_TRACE(key);
        SetUp();
        Set_Text(nima::typed_line, "keep me");
        Set_Text(nima::name_tab[0], "f1");
        EXPECT_EQ(Run({UP, ALT_N, key, ESC}), 0);
        EXPECT_EQ(Text(nima::typed_line), "keep me");
        EXPECT_EQ(Text(nima::name_tab[0]), "f1");
        EXPECT_EQ(nima::cur_row, 9);
        EXPECT_EQ(Names_Dirty(), 0);
        for (int i = 0; i < NAME_COUNT; ++i) EXPECT_TRUE(i == 0 || nima::name_tab[i].len == 0);
    }
}

TEST_F(Popup, AltNStoresFullCapturedLine) {
    Set_Text(nima::typed_line, std::string(81, 'q'));
    Run({UP, ALT_N, KEY_A, ESC});
    EXPECT_EQ(Text(nima::name_tab[A]), std::string(81, 'q'));
}

// ---- the line editor ----

TEST_F(Popup, EndPutsCursorBehindTextOrOnLastOfEighty) {
    struct end_case {
        int len;
        std::int16_t col;
    };
    for (const end_case c :
         {end_case{0, 0}, end_case{10, 10}, end_case{39, 39}, end_case{40, 40}, end_case{79, 79}, end_case{80, 79}}) {
        SCOPED_TRACE(c.len);
        SetUp();
        Set_Text(nima::name_tab[0], std::string(static_cast<std::size_t>(c.len), 'e'));
        Run({F1, END, ESC});
        EXPECT_EQ(nima::cur_col, c.col);
        EXPECT_EQ(seen[2].cursor_col, 20 + c.col - seen[2].view);
        EXPECT_EQ(seen[2].view, c.col >= 40 ? c.col - 39 : 0);
    }
}

TEST_F(Popup, TypingAtColumn79FillsWithBlanks) {
    Set_Text(nima::name_tab[0], "0123456789");
    script.push_back(F1);
    Add_Keys(RIGHT, 79);
    EXPECT_EQ(Run({KEY_A, KEY_B, ESC}), 0);
    ASSERT_EQ(Len(nima::name_tab[0]), 80);
    EXPECT_EQ(Text(nima::name_tab[0]), "0123456789" + std::string(69, ' ') + "a");
    EXPECT_EQ(nima::cur_col, 79);
    EXPECT_EQ(Names_Dirty(), 1);
}

TEST_F(Popup, RightPastTheWindowThenTypeScrollsTheView) {
    Set_Text(nima::name_tab[0], "short");
    const std::string long_text = "0123456789012345678901234567890123456789012345678";
    Set_Text(nima::name_tab[1], long_text);
    Set_Text(nima::name_tab[A - 1], "F9 row");
    script.push_back(F1);
    Add_Keys(RIGHT, 45);
    Run({KEY_X, ESC});
    const seen_state& before = seen[seen.size() - 2];
    const seen_state& after = seen.back();
    EXPECT_EQ(before.view, 0);
    EXPECT_EQ(before.cursor_col, 65) << "Right alone does not scroll the view";
    EXPECT_EQ(Text(nima::name_tab[0]), "short" + std::string(40, ' ') + "x");
    EXPECT_EQ(after.view, 7);
    EXPECT_EQ(after.cursor_col, 59);
    EXPECT_EQ(after.cursor_row, 6);
    // rows 8-15 have no text in view now: each becomes 40 fill cells
    std::size_t emptied = 0;
    for (const auto& c : after.calls) emptied += c.rfind("VioWrtNCell(0/4f,40,", 0) == 0;
    EXPECT_EQ(emptied, 8u);
    EXPECT_EQ(Text_In(after, 6, 20, 39), std::string(38, ' ') + "x");
    EXPECT_EQ(Char_In(after, 6, 59), 0x00);
    EXPECT_EQ(Text_In(after, 7, 20, 40), long_text.substr(7, 40));
    EXPECT_EQ(Char_In(after, 14, 20), 0x00) << "a row out of view becomes fill";
    EXPECT_EQ(Attr_In(after, 14, 20), 0x4F);
}

struct edit_case {
    const char* what;
    std::uint16_t key;
    int col;               // cursor column before the key
    const char* text;      // the entry's text afterwards
    std::int16_t cur_col;  // afterwards
    bool edits;
};
constexpr edit_case edit_cases[] = {
    {"Del at 0", DEL, 0, "bc", 0, true},
    {"Del on the last character", DEL, 2, "ab", 2, true},
    {"Del at len", DEL, 3, "abc", 3, false},
    {"Del beyond len", DEL, 5, "abc", 5, false},
    {"Backspace at 0", BACKSPACE, 0, "abc", 0, false},
    {"Backspace at 1", BACKSPACE, 1, "bc", 0, true},
    {"Backspace at len", BACKSPACE, 3, "ab", 2, true},
    {"Backspace beyond len", BACKSPACE, 5, "abc", 4, false},
    {"Left", LEFT, 2, "abc", 1, false},
    {"Left at 0", LEFT, 0, "abc", 0, false},
    {"Home", HOME, 2, "abc", 0, false},
    {"printable inserts", 0x2D58, 1, "aXbc", 2, true},
    {"other key ignored", 0x3B00, 1, "abc", 1, false},
};

TEST_F(Popup, EditingKeys) {
    for (const bool named : {true, false}) {
        for (const auto& c : edit_cases) {
            SCOPED_TRACE(std::string(c.what) + (named ? " (named)" : " (typed line)"));
            SetUp();
            name_entry& e = named ? nima::name_tab[0] : nima::typed_line;
            std::memset(e.text, '#', sizeof e.text);
            Set_Text(e, "abc");
            script.push_back(named ? F1 : UP);
            Add_Keys(RIGHT, c.col);
            EXPECT_EQ(Run({c.key, ESC}), 0);
            EXPECT_EQ(Text(e), c.text);
            EXPECT_EQ(nima::cur_col, c.cur_col);
            EXPECT_EQ(Names_Dirty(), named && c.edits ? 1 : 0);
            const std::int16_t len = e.len;
            if (c.edits && len < 3) {
                EXPECT_EQ(e.text[len], ' ') << "the freed byte is blanked";
            }
        }
    }
}

TEST_F(Popup, DeletingRedrawsShortenedRowTail) {
    Set_Text(nima::name_tab[0], "abc");
    Set_Text(nima::name_tab[1], "z");
    Run({F1, DEL, DOWN, DEL, ESC});
    // after the first Del the row is rewritten and its tail refilled
    EXPECT_EQ(Text_In(seen[2], 6, 20, 3), std::string("bc") + '\0');
    EXPECT_EQ(Attr_In(seen[2], 6, 22), 0x4F);
    // emptying F2 redraws it as fill
    EXPECT_EQ(Char_In(seen[4], 7, 20), 0x00);
    EXPECT_EQ(Attr_In(seen[4], 7, 20), 0x4F);
}

TEST_F(Popup, BackspaceMovesAScrolledViewLeft) {
    for (const std::int16_t len : {40, 50}) {
        SCOPED_TRACE(len);
        SetUp();
        Set_Text(nima::name_tab[0], std::string(static_cast<std::size_t>(len), 'w'));
        Run({F1, END, BACKSPACE, ESC});
        const std::int16_t view = static_cast<std::int16_t>(len - 39);
        EXPECT_EQ(seen[2].view, view);
        EXPECT_EQ(seen[3].view, view - 1);
        EXPECT_EQ(Len(nima::name_tab[0]), len - 1);
        EXPECT_EQ(seen[3].cursor_col, 20 + (len - 1) - (view - 1));
        EXPECT_EQ(Char_In(seen[3], 6, 59), 0x00) << "tail refilled after the view moved";
    }
}

TEST_F(Popup, HomeLeavesCursorLeftOfTheViewUntilAdjusted) {
    Set_Text(nima::name_tab[0], std::string(60, 'h'));
    Run({F1, END, HOME, RIGHT, KEY_A, ESC});
    EXPECT_EQ(seen[2].view, 21);
    EXPECT_EQ(seen[3].view, 21);
    EXPECT_EQ(seen[3].cursor_col, 0) << "20 + 0 - 21 is clamped to the screen";
    EXPECT_EQ(seen[4].cursor_col, 0);
    EXPECT_EQ(seen[5].view, 2);
    EXPECT_EQ(seen[5].cursor_col, 20);
}

TEST_F(Popup, UpOnRowZeroAndDownOnSessionRowStay) {
    Run({F1, UP, ESC});
    EXPECT_EQ(nima::cur_row, 0);
    seen.clear();
    Run({DOWN, ESC});
    EXPECT_EQ(nima::cur_row, 10);
}

TEST_F(Popup, RightStopsAtColumn79) {
    script.push_back(UP);
    Add_Keys(RIGHT, 85);
    Run({ESC});
    EXPECT_EQ(nima::cur_col, 79);
}

TEST_F(FindEntry, MakesTheMatchCurrent) {
    nima::cur_page = nima::recall_page;
    nima::cur_row = 4;
    EXPECT_EQ(pop::Find_Entry(0x99), nullptr);
    EXPECT_EQ(nima::cur_page, nima::recall_page);
    EXPECT_EQ(nima::cur_row, 4);
    EXPECT_EQ(pop::Find_Entry(0x66), &nima::name_tab[8]) << "Ctrl-F9's scan finds F9";
    EXPECT_EQ(nima::cur_page, nima::name_tab);
    EXPECT_EQ(nima::cur_row, 8);
    EXPECT_EQ(pop::Find_Entry(0x2C), &nima::name_tab[34]);
    EXPECT_EQ(nima::cur_page, nima::name_tab + 27);
    EXPECT_EQ(nima::cur_row, 7);
}

// ---- texts of every script ----

const std::string U_UML = "\xC3\xBC", EURO = "\xE2\x82\xAC", NICHI = "\xE6\x97\xA5", HON = "\xE6\x9C\xAC",
                  SMILE = "\xF0\x9F\x98\x80", ACUTE = "\xCC\x81", DIAER = "\xCC\x88";
const std::string FILL = " ";  // a fill cell (character 0) shows as a blank

std::string Blanks(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

TEST_F(Popup, TypedAndPastedTextGoesInWholeAndIsTypedBackExactly) {
    const std::string text = "echo ABC-Gr" + U_UML +
                             "\xC3\x9F"
                             "e-" +
                             EURO + "-" + NICHI + HON + " " + SMILE + " e" + ACUTE;
    script.push_back(KEY_A);
    Add_Text(text);
    script.push_back(ENTER);
    EXPECT_EQ(pop::Popup(), 1);
    EXPECT_EQ(Text(nima::name_tab[A]), text);
    EXPECT_EQ(Names_Dirty(), 1);
    // Before Enter the row showed the text itself, the cursor after it (26 cells).
    const std::size_t before_enter = shown.size() - 1;
    EXPECT_EQ(shown[before_enter][0], text + Blanks(40 - 26) + FILL);
    EXPECT_EQ(seen[before_enter].cursor_col, 20 + 26);
    EXPECT_EQ(fake::code_page, CP_PC) << "the rest of the window is drawn in PC cells";
    // Enter typed it: one record a byte, as the session's program reads it.
    EXPECT_EQ(Text(nima::typed_line), text);
    fake::mon_output.clear();
    EXPECT_EQ(mon::Play_Text(9), 0);
    std::string typed;
    for (const auto& p : fake::mon_output) typed += static_cast<char>(p.chChar);
    EXPECT_EQ(typed, text);
}

TEST_F(PopupRows, DrawCharactersAsTheyAre) {
    struct draw_case {
        const char* what;
        std::string text;
        std::int16_t view;
        std::string row;  // columns 20-59 and the window's edge at 60
        int cursor_col;   // with cur_col on the text's last character
    };
    const draw_case cases[] = {
        {"2 and 3 bytes",
         "Gr" + U_UML +
             "\xC3\x9F"
             "e " +
             EURO,
         0,
         "Gr" + U_UML +
             "\xC3\x9F"
             "e " +
             EURO + Blanks(33) + FILL,
         26},
        {"wide characters take two cells", NICHI + HON + "x", 0, NICHI + HON + "x" + Blanks(35) + FILL, 24},
        {"4 bytes, wide", SMILE + "z", 0, SMILE + "z" + Blanks(37) + FILL, 22},
        {"a mark joins its base", "e" + ACUTE + "x", 0, "e" + ACUTE + "x" + Blanks(38) + FILL, 21},
        {"a mark with no base shows on a blank", ACUTE + "a", 0, " " + ACUTE + "a" + Blanks(38) + FILL, 21},
        {"a wide character cut by the view's left edge", "a" + NICHI + HON, 2, " " + HON + Blanks(37) + FILL, 21},
        {"... and by its right edge: the window's edge stays", std::string(39, 'x') + NICHI, 0,
         std::string(39, 'x') + " " + FILL, 59},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Set_Text(nima::name_tab[0], c.text);
        nima::cur_row = 0;
        pop::Popup_Frame();
        pop::view_col = c.view;
        nima::cur_col =
            static_cast<std::int16_t>(nima::Col_Floor(nima::name_tab[0], nima::Text_Cells(nima::name_tab[0]) - 1));
        pop::tail_blank = 2;
        pop::Popup_Rows();
        EXPECT_EQ(fake::Shown_At(6, 20, 41), c.row);
        EXPECT_EQ(fake::cursor_col, c.cursor_col);
        EXPECT_EQ(fake::Attr_At(6, 60), 0x4F);
        EXPECT_EQ(fake::Char_At(6, 60), 0x00);
        EXPECT_EQ(fake::code_page, CP_PC);
    }
}

TEST_F(Popup, RecallPageShowsATypedLineWithUmlauts) {
    const std::string line = "cd M" + U_UML + "nchen && ls \xC3\xA4\xC3\xB6";
    Set_Text(nima::recall_page[8], line);
    Run({SPACE, ESC});
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(Page_Of(seen[1].page), 4);
    EXPECT_EQ(shown[1][8], line + Blanks(40 - 19) + FILL);
}

// a at 0, 日 at 1-2, e with its mark at 3, b at 4.
struct utf8_edit_case {
    const char* what;
    std::vector<std::uint16_t> keys;  // after F1 (or Up to the typed line)
    std::string text;
    std::int16_t cur_col;
};

const std::string MIXED = "a" + NICHI + "e" + ACUTE + "b";

const utf8_edit_case utf8_edit_cases[] = {
    {"Right over a narrow, a wide and a joined character", {RIGHT, RIGHT, RIGHT}, MIXED, 4},
    {"Left back over them", {END, LEFT, LEFT, LEFT}, MIXED, 1},
    {"End counts cells", {END}, MIXED, 5},
    {"Del takes a wide character whole", {RIGHT, DEL}, "ae" + ACUTE + "b", 1},
    {"Del takes a character with its mark", {RIGHT, RIGHT, DEL}, "a" + NICHI + "b", 3},
    {"Backspace takes a wide character whole", {RIGHT, RIGHT, BACKSPACE}, "ae" + ACUTE + "b", 1},
    {"Backspace takes a character with its mark", {RIGHT, RIGHT, RIGHT, BACKSPACE}, "a" + NICHI + "b", 3},
    {"typing before a wide character", {RIGHT, 0xFFC3, 0xFFBC}, "a" + U_UML + NICHI + "e" + ACUTE + "b", 2},
    {"typing a wide character", {RIGHT, RIGHT, 0xFFE6, 0xFF9C, 0xFFAC}, "a" + NICHI + HON + "e" + ACUTE + "b", 5},
    {"a mark typed after a letter joins it", {RIGHT, 0xFFCC, 0xFF88}, "a" + DIAER + NICHI + "e" + ACUTE + "b", 1},
    {"beyond the end: blanks by cells", {END, RIGHT, RIGHT, 0xFFE2, 0xFF82, 0xFFAC}, MIXED + "  " + EURO, 8},
    {"a key between a character's bytes: it is not typed", {0xFFC3, LEFT, 0xFFBC}, MIXED, 0},
};

TEST_F(Popup, EditingMovesOverAndTakesWholeCharacters) {
    for (const bool named : {true, false}) {
        for (const auto& c : utf8_edit_cases) {
            SCOPED_TRACE(std::string(c.what) + (named ? " (named)" : " (typed line)"));
            SetUp();
            name_entry& e = named ? nima::name_tab[0] : nima::typed_line;
            Set_Text(e, MIXED);
            script.push_back(named ? F1 : UP);
            script.insert(script.end(), c.keys.begin(), c.keys.end());
            EXPECT_EQ(Run({ESC}), 0);
            EXPECT_EQ(Text(e), c.text);
            EXPECT_EQ(nima::cur_col, c.cur_col);
            EXPECT_EQ(seen.back().cursor_col, 20 + c.cur_col);
            EXPECT_EQ(Names_Dirty(), named && c.text != MIXED ? 1 : 0);
        }
    }
}

TEST_F(Popup, UpAndDownPutTheCursorOnACharactersStart) {
    Set_Text(nima::name_tab[0], "abc");
    Set_Text(nima::name_tab[1], "a" + NICHI);
    Run({F1, RIGHT, RIGHT, DOWN, 0xFFC3, 0xFFBC, ESC});
    EXPECT_EQ(seen[3].col, 2);
    EXPECT_EQ(seen[4].col, 1) << "column 2 is the right half of the wide character";
    EXPECT_EQ(Text(nima::name_tab[1]), "a" + U_UML + NICHI);
}

TEST_F(Popup, EditorStopsAt80BytesAtACharactersEnd) {
    struct bound_case {
        int ascii;
        std::string typed;
        std::string kept;
    };
    const bound_case cases[] = {
        {78, U_UML, U_UML}, {79, U_UML + "x", "x"}, {78, EURO, ""}, {77, EURO + "x", EURO}, {76, SMILE, SMILE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ascii);
        SetUp();
        const std::string start(static_cast<std::size_t>(c.ascii), 'w');
        Set_Text(nima::name_tab[0], start);
        script.push_back(F1);
        script.push_back(END);
        Add_Text(c.typed);
        Run({ESC});
        EXPECT_EQ(Text(nima::name_tab[0]), start + c.kept);
    }
}

TEST_F(Popup, ViewShowsTheWholeCharacterUnderTheCursor) {
    // 38 narrow and two wide ones; Right moves the cursor onto the second
    // (columns 40-41), and the next key that adjusts the view brings both
    // of its cells in.
    Set_Text(nima::name_tab[0], std::string(38, 'n') + NICHI + HON);
    script.push_back(F1);
    Add_Keys(RIGHT, 39);
    Run({0x3B00, ESC});
    ASSERT_EQ(seen.size(), 42u);
    EXPECT_EQ(seen[40].col, 40);
    EXPECT_EQ(seen[40].view, 0);
    EXPECT_EQ(seen[41].view, 2);
    EXPECT_EQ(shown[41][0], std::string(36, 'n') + NICHI + HON + FILL);
}

}  // namespace
