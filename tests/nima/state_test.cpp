// Insert_Char and Push_Typed_Line, the columns of a UTF-8 text, and the
// gathering of a character's bytes from their records.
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
    std::vector<std::string> page;  // entries 0-8
};

const push_case push_cases[] = {
    {"three lines", {"a", "b", "c"}, {"", "", "", "", "", "", "a", "b", "c"}},
    {"a line again moves to the top", {"a", "b", "c", "a"}, {"", "", "", "", "", "", "b", "c", "a"}},
    {"the same line twice", {"x", "x"}, {"", "", "", "", "", "", "", "", "x"}},
    {"a tenth line drops the oldest",
     {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
     {"2", "3", "4", "5", "6", "7", "8", "9", "10"}},
    {"the only copy at entry 0 goes as for a new line",
     {"1", "2", "3", "4", "5", "6", "7", "8", "9", "1"},
     {"2", "3", "4", "5", "6", "7", "8", "9", "1"}},
    {"a trailing blank and case make different lines",
     {"dir", "dir ", "DIR"},
     {"", "", "", "", "", "", "dir", "dir ", "DIR"}},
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
    cur_row = 10;  // the session row has no entry of its own: typed_line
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
    b.names_dirty = 0x0100;  // only bit 0 is ORed in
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

// Texts of several scripts: ü (2 bytes), € (3), 日 (3, wide), 😀 (4, wide),
// e + U+0301 (a combining mark).
const std::string U_UML = "\xC3\xBC", EURO = "\xE2\x82\xAC", NICHI = "\xE6\x97\xA5", SMILE = "\xF0\x9F\x98\x80",
                  ACUTE = "\xCC\x81";

struct utf8_insert_case {
    const char* what;
    std::string text;
    std::int16_t col;
    std::string ch;
    int limit;
    std::string result;
    std::int16_t result_col;
};

const utf8_insert_case utf8_insert_cases[] = {
    {"2 bytes appended", "ab", 2, U_UML, 81, "ab" + U_UML, 3},
    {"a wide character inside", "ab", 1, NICHI, 81, "a" + NICHI + "b", 3},
    {"4 bytes, wide, at the start", "x", 0, SMILE, 81, SMILE + "x", 2},
    {"after a wide character", NICHI + "b", 2, EURO, 81, NICHI + EURO + "b", 3},
    {"a mark joins the character before it", "eb", 1, ACUTE, 81, "e" + ACUTE + "b", 1},
    {"inside a wide character: before it", NICHI + "b", 1, "x", 81, "x" + NICHI + "b", 1},
    {"beyond a wide character: blanks by cells", NICHI, 5, U_UML, 81, NICHI + "   " + U_UML, 6},
    {"the 81st byte is a character's last", std::string(79, 'x'), 79, U_UML, 81, std::string(79, 'x') + U_UML, 80},
    {"3 bytes ending at 81", std::string(78, 'x'), 78, EURO, 81, std::string(78, 'x') + EURO, 79},
    {"a character that does not fit whole is refused", std::string(80, 'x'), 80, U_UML, 81, std::string(80, 'x'), 80},
    {"3 bytes, one too many", std::string(79, 'x'), 79, EURO, 81, std::string(79, 'x'), 79},
    {"the editor's bound of 80", std::string(79, 'x'), 79, U_UML, 80, std::string(79, 'x'), 79},
    {"... which a character may end on", std::string(78, 'x'), 78, U_UML, 80, std::string(78, 'x') + U_UML, 79},
    {"no room with the blanks: nothing filled", "ab", 79, U_UML, 80, "ab", 79},
};

TEST_F(InsertChar, Utf8Table) {
    for (const auto& c : utf8_insert_cases) {
        SCOPED_TRACE(c.what);
        nima_test::Reset_Nima();
        Set_Text(typed_line, c.text);
        cur_col = c.col;
        EXPECT_EQ(Insert_Char(c.ch, c.limit), c.result != c.text);
        EXPECT_EQ(Text_Of(typed_line), c.result);
        EXPECT_EQ(cur_col, c.result_col);
    }
}

class TextColumns : public nima_test::NimaTest {};

// a at 0, 日 at 1-2, e with its mark at 3, b at 4; 8 bytes, 5 cells.
TEST_F(TextColumns, CountCellsAndWholeCharacters) {
    name_entry e{};
    Set_Text(e, "a" + NICHI + "e" + ACUTE + "b");
    EXPECT_EQ(Text_Cells(e), 5);
    struct col_case {
        int col, floor, byte, next, prev, cells;
    };
    constexpr col_case cases[] = {
        {0, 0, 0, 1, 0, 1}, {1, 1, 1, 3, 0, 2}, {2, 1, 1, 3, 1, 2}, {3, 3, 4, 4, 1, 1},
        {4, 4, 7, 5, 3, 1}, {5, 5, 8, 6, 4, 1}, {7, 7, 8, 8, 6, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.col);
        EXPECT_EQ(Col_Floor(e, c.col), c.floor);
        EXPECT_EQ(Byte_Of_Col(e, c.col), c.byte);
        EXPECT_EQ(Next_Col(e, c.col), c.next);
        EXPECT_EQ(Prev_Col(e, c.col), c.prev);
        EXPECT_EQ(Cells_At(e, c.col), c.cells);
    }
}

TEST(CharGather, PutsACharactersBytesTogether) {
    struct gather_case {
        const char* what;
        std::string bytes;
        std::vector<std::string> whole;  // what each byte completed, in order
    };
    const gather_case cases[] = {
        {"2 bytes", U_UML, {U_UML}},
        {"3 and 4 bytes", EURO + SMILE, {EURO, SMILE}},
        {"a stray continuation is dropped", "\x80" + U_UML, {U_UML}},
        {"a lead byte broken by another", "\xC3" + U_UML, {U_UML}},
        {"an overlong form is dropped", "\xC0\xAF" + EURO, {EURO}},
        {"U+FFFD itself is a character", "\xEF\xBF\xBD", {"\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nima::char_gather g;
        std::vector<std::string> got;
        for (unsigned char b : c.bytes) {
            const std::string_view w = g.Take(b);
            if (!w.empty()) got.emplace_back(w);
        }
        EXPECT_EQ(got, c.whole);
    }
    nima::char_gather g;
    EXPECT_TRUE(g.Take(0xE2).empty());
    g.Reset();  // a key between the bytes: the character is gone
    EXPECT_TRUE(g.Take(0x82).empty());
    EXPECT_TRUE(g.Take(0xAC).empty());
}

}  // namespace
