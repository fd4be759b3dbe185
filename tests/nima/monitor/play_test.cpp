// Play_Text: one record per character, caret escapes.
#include "tests/nima/nima_fixture.h"

using namespace std::string_literals;
using namespace nima;
using namespace nima::monitor;

namespace {

class PlayText : public nima_test::NimaTest {
protected:
    void SetUp() override {
        NimaTest::SetUp();
        // The record of the key that closed the pop-up.
        mon_rec = fake::Key(0x1E01, 0x0104, 0x0055);
        mon_rec.mon_flags = 0x0099;
        mon_rec.bNlsShift = 3;
        mon_rec.fbStatus = 0x12;
        mon_rec.time = 123456;
    }
};

struct play_case {
    std::string text;
    std::string typed;
    std::int16_t result;
};

const play_case play_cases[] = {
    {"cd os2^M", "cd os2\r", 1},
    {"^", "^", 0},
    {"a^", "a^", 0},
    {"^^M",
     "\x1E"
     "M",
     0},
    {"dir^Mcls^M", "dir\rcls\r", 1},
    {"", "", 0},
    {"^m", "\r", 1},
    {"^-", "\r", 1},
    {"^J", "\n", 0},
    {"^[", "\x1B", 0},
    {"^@x", "\0x"s, 0},
    {"a\rb", "a\rb", 0},  // a stored carriage return is typed but reports nothing
    // UTF-8 is typed byte for byte; a caret before a character past ASCII
    // is typed as it stands and the character whole.
    {"echo Gr\xC3\xBC\xC3\x9F"
     "e \xE2\x82\xAC \xE6\x97\xA5 \xF0\x9F\x98\x80^M",
     "echo Gr\xC3\xBC\xC3\x9F"
     "e \xE2\x82\xAC \xE6\x97\xA5 \xF0\x9F\x98\x80\r",
     1},
    {"^\xC3\xBC^M", "^\xC3\xBC\r", 1},
};

TEST_F(PlayText, EscapesAndResult) {
    for (const auto& c : play_cases) {
        SCOPED_TRACE(c.text);
        fake::mon_output.clear();
        nima_test::Set_Text(typed_line, c.text);
        EXPECT_EQ(Play_Text(9), c.result);
        EXPECT_EQ(nima_test::Output_Chars(), c.typed);
        EXPECT_EQ(nima_test::Text_Of(typed_line), c.text);  // the text itself is left alone
    }
}

TEST_F(PlayText, RecordFields) {
    nima_test::Set_Text(typed_line, "a\xE9");
    Play_Text(9);
    ASSERT_EQ(fake::mon_output.size(), 2u);
    const std::uint8_t scans[] = {0x00, 0xFF};  // the character extended as a signed byte
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const mon_packet& p = fake::mon_output[i];
        EXPECT_EQ(p.chChar, typed_line.text[i]);
        EXPECT_EQ(p.chScan, scans[i]);
        EXPECT_EQ(nima_test::Val(p.mon_flags), 0);
        EXPECT_EQ(p.fbStatus, 0x40);
        EXPECT_EQ(p.bNlsShift, 0);
        EXPECT_EQ(nima_test::Val(p.DDFlags), 0);
        EXPECT_EQ(nima_test::Val(p.fsState), 0x0104);  // Ctrl from the closing key stays
        EXPECT_EQ(nima_test::Val(p.time), 123456u);
    }
}

TEST_F(PlayText, RowPicksTheEntry) {
    nima_test::Set_Text(recall_page[3], "three");
    nima_test::Set_Text(typed_line, "typed");
    cur_page = recall_page;
    struct row_case {
        std::int16_t row;
        const char* typed;
    };
    for (const auto& c : {row_case{3, "three"}, row_case{9, "typed"}, row_case{12, "typed"}}) {
        SCOPED_TRACE(c.row);
        fake::mon_output.clear();
        Play_Text(c.row);
        EXPECT_EQ(nima_test::Output_Chars(), c.typed);
    }
}

TEST_F(PlayText, SharedLengthIsClamped) {
    // The last entry ends the block: a length taken as it stands would read
    // past the block's end.
    name_entry& last = fake::Block().name_table[35];
    std::memset(last.text, 'z', sizeof last.text);
    last.len = 1000;
    cur_page = fake::Block().name_table + 27;
    Play_Text(8);
    EXPECT_EQ(fake::mon_output.size(), 81u);
}

}  // namespace
