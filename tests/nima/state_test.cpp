// Insert_Char and Push_Typed_Line.
#include "tests/nima/nima_fixture.h"

using namespace nima;
using nima_test::Set_Text;
using nima_test::Text_Of;

namespace {

class PushTypedLine : public nima_test::NimaTest {
protected:
    static void Enter(const std::string& line) {
        Set_Text(typed_line, line);
        Push_Typed_Line();
    }
    static std::vector<std::string> Page() {
        std::vector<std::string> page;
        for (const auto& e : recall_page) page.push_back(Text_Of(e));
        return page;
    }
};

struct push_case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> page;   // entries 0-8
};

const push_case push_cases[] = {
    {"three lines", {"a", "b", "c"}, {"", "", "", "", "", "", "a", "b", "c"}},
    {"a line again moves to the top", {"a", "b", "c", "a"}, {"", "", "", "", "", "", "b", "c", "a"}},
    {"the same line twice", {"x", "x"}, {"", "", "", "", "", "", "", "", "x"}},
    {"a tenth line drops the oldest",
     {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, {"2", "3", "4", "5", "6", "7", "8", "9", "10"}},
    {"the only copy at entry 0 goes as for a new line",
     {"1", "2", "3", "4", "5", "6", "7", "8", "9", "1"}, {"2", "3", "4", "5", "6", "7", "8", "9", "1"}},
    {"a trailing blank and case make different lines",
     {"dir", "dir ", "DIR"}, {"", "", "", "", "", "", "dir", "dir ", "DIR"}},
    {"a longer line with the same start is different", {"ab", "abc", "ab"}, {"", "", "", "", "", "", "", "abc", "ab"}},
};

TEST_F(PushTypedLine, Table) {
    for (const auto& c : push_cases) {
        SCOPED_TRACE(c.what);
        nima_test::Reset_Nima();
        for (const auto& line : c.lines) Enter(line);
        EXPECT_EQ(Page(), c.page);
    }
}

TEST_F(PushTypedLine, EmptiesTheLineAndAsksForTheFrame) {
    cur_col = 4;
    Enter("dir");
    EXPECT_EQ(nima_test::Val(typed_line.len), 0);
    EXPECT_EQ(cur_col, 0);
    EXPECT_EQ(frame_dirty, 1);
}

TEST_F(PushTypedLine, EmptyLineChangesNothing) {
    Enter("a");
    cur_col = 5;
    frame_dirty = 0;
    Enter("");
    EXPECT_EQ(cur_col, 5);
    EXPECT_EQ(frame_dirty, 0);
    EXPECT_EQ(Text_Of(recall_page[8]), "a");
    EXPECT_EQ(nima_test::Val(recall_page[7].len), 0);
}

TEST_F(PushTypedLine, FullLineOfGarbageLength) {
    // A length taken over from a shared entry is clamped to the field.
    std::memset(typed_line.text, 'q', sizeof typed_line.text);
    typed_line.len = 500;
    Push_Typed_Line();
    EXPECT_EQ(nima_test::Val(recall_page[8].len), 81);
    EXPECT_EQ(Text_Of(recall_page[8]), std::string(81, 'q'));
}

class InsertChar : public nima_test::NimaTest {};

struct insert_case {
    const char* what;
    std::string text;
    std::int16_t col;
    char ch;
    std::string result;
    std::int16_t result_col;
};

const insert_case insert_cases[] = {
    {"beyond the text: blanks up to the cursor", "ab", 5, 'x', "ab   x", 6},
    {"inside the text", "ac", 1, 'b', "abc", 2},
    {"at the start", "bc", 0, 'a', "abc", 1},
    {"appending", "ab", 2, 'c', "abc", 3},
    {"into an empty entry", "", 0, 'z', "z", 1},
    {"the 81st character", std::string(80, 'a'), 80, 'b', std::string(80, 'a') + 'b', 81},
    {"at column 81: dropped", "ab", 81, 'x', "ab", 81},
    {"a full entry: dropped", std::string(81, 'a'), 10, 'x', std::string(81, 'a'), 10},
    {"a full entry, cursor at its end: dropped", std::string(81, 'a'), 81, 'x', std::string(81, 'a'), 81},
};

TEST_F(InsertChar, Table) {
    for (const auto& c : insert_cases) {
        SCOPED_TRACE(c.what);
        nima_test::Reset_Nima();
        Set_Text(typed_line, c.text);
        cur_col = c.col;
        Insert_Char(static_cast<std::uint8_t>(c.ch));
        EXPECT_EQ(Text_Of(typed_line), c.result);
        EXPECT_EQ(nima_test::Val(typed_line.len), static_cast<std::int16_t>(c.result.size()));
        EXPECT_EQ(cur_col, c.result_col);
    }
}

TEST_F(InsertChar, GoesToTheCurrentRowsEntry) {
    Set_Text(recall_page[4], "ls");
    cur_page = recall_page;
    cur_row = 4;
    cur_col = 2;
    Insert_Char('x');
    EXPECT_EQ(Text_Of(recall_page[4]), "lsx");
    EXPECT_EQ(nima_test::Val(typed_line.len), 0);
    cur_row = 10;   // the session row has no entry of its own: typed_line
    cur_col = 0;
    Insert_Char('y');
    EXPECT_EQ(Text_Of(typed_line), "y");
}

TEST_F(InsertChar, OnlyNamedEntriesMarkTheNames) {
    nima_test::Attach_As(1);
    auto& b = fake::Block();
    b.name_table[0].label[0] = 'F';
    b.name_table[0].label[1] = '1';
    struct mark_case {
        const char* what;
        name_entry* page;
        std::int16_t row;
        std::int16_t dirty;
    };
    const mark_case cases[] = {
        {"typed line", b.name_table, 9, 0},
        {"recall line", recall_page, 0, 0},
        {"named entry", b.name_table, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        b.names_dirty = 0;
        cur_page = c.page;
        cur_row = c.row;
        cur_col = 0;
        Insert_Char('a');
        EXPECT_EQ(nima_test::Val(b.names_dirty), c.dirty);
    }
    b.names_dirty = 0x0100;   // only bit 0 is ORed in
    cur_row = 0;
    Insert_Char('b');
    EXPECT_EQ(nima_test::Val(b.names_dirty), 0x0101);
}

TEST_F(InsertChar, SharedLengthIsClamped) {
    nima_test::Attach_As(1);
    auto& b = fake::Block();
    // The last entry ends the block: a length taken as it stands would move
    // bytes past the block's end.
    name_entry& last = b.name_table[35];
    last.label[1] = '<';
    last.len = 300;
    cur_page = b.name_table + 27;
    cur_row = 8;
    cur_col = 5;
    Insert_Char('x');
    EXPECT_EQ(cur_col, 5);
    last.len = -7;
    cur_col = 0;
    Insert_Char('x');
    EXPECT_EQ(nima_test::Val(last.len), 1);
    EXPECT_EQ(last.text[0], 'x');
}

}  // namespace
