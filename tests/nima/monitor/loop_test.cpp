// The monitor loop's key tests, Mon_Read_Key, and the typed line it keeps.
#include "tests/nima/nima_fixture.h"

using namespace nima;
using namespace nima::monitor;
using nima_test::Run_Loop;

namespace {

constexpr std::uint16_t ESC = 0x011B;
constexpr std::uint16_t ENTER = 0x1C0D;
constexpr std::uint16_t BACKSPACE = 0x0E08;
constexpr std::uint16_t CTRL_SHIFT_A = 0x1E01;

class MonitorLoop : public nima_test::NimaTest {
protected:
    void SetUp() override {
        NimaTest::SetUp();
        nima_test::Attach_As(2);
    }
    static void Type(const std::string& text) {
        for (unsigned char c : text) fake::Push_Key(c);
    }
};

// One record through the loop: opened the pop-up, passed on, or consumed.
enum class fate { popup, passed, consumed };

struct key_case {
    const char* what;
    std::uint16_t key;
    std::uint16_t fs_state;
    std::uint16_t dd_flags;
    fate expected;
};

const key_case shift_cases[] = {
    {"Ctrl and left Shift", CTRL_SHIFT_A, 0x0006, 0, fate::popup},
    {"with Caps, Num, Scroll Lock and Insert", CTRL_SHIFT_A, 0x00F6, 0, fate::popup},
    {"with the side bits of Ctrl", CTRL_SHIFT_A, 0x0106, 0, fate::popup},
    {"on a special key", 0x3700, 0x0006, DDF_SPECIAL, fate::popup},
    {"Ctrl and right Shift", CTRL_SHIFT_A, 0x0005, 0, fate::passed},
    {"Ctrl and both Shifts", CTRL_SHIFT_A, 0x0007, 0, fate::passed},
    {"Ctrl, Alt and left Shift", CTRL_SHIFT_A, 0x000E, 0, fate::passed},
    {"left Shift alone", 0x1E41, 0x0002, 0, fate::passed},
    {"Ctrl alone", 0x1E01, 0x0004, 0, fate::passed},
    {"a release with Ctrl and left Shift held", CTRL_SHIFT_A, 0x0006, DDF_RELEASE, fate::passed},
    {"Print Screen", 0x3700, 0, DDF_SPECIAL, fate::consumed},
    {"SysRq", 0x5400, 0x0008, DDF_SPECIAL, fate::consumed},
    {"Ctrl with Print Screen", 0x7200, 0x0004, DDF_SPECIAL, fate::consumed},
    {"Print Screen released", 0x3700, 0, DDF_SPECIAL | DDF_RELEASE, fate::passed},
    {"Print Screen's word without the special mark", 0x3700, 0, 0, fate::passed},
    {"another special key", 0x4600, 0, DDF_SPECIAL, fate::passed},
    {"another kind of device flag", 0x3700, 0, 0x0020, fate::passed},
};

TEST_F(MonitorLoop, KeyTests) {
    for (const auto& c : shift_cases) {
        SCOPED_TRACE(c.what);
        nima_test::Reset_Nima();
        nima_test::Attach_As(2);
        const mon_packet rec = fake::Key(c.key, c.fs_state, c.dd_flags);
        fake::mon_input.push_back(rec);
        fake::Push_Key(ESC);  // closes the pop-up if one opens; passed on otherwise
        Run_Loop();
        const bool opened = fake::Count_Calls("DosAllocSeg") == 1;
        EXPECT_EQ(opened, c.expected == fate::popup);
        const std::size_t passed = c.expected == fate::passed ? 2 : 1;
        ASSERT_EQ(fake::mon_output.size(), opened ? 0 : passed);
        if (c.expected == fate::passed) {
            EXPECT_TRUE(nima_test::Same_Record(fake::mon_output[0], rec));
        }
    }
}

TEST_F(MonitorLoop, SessionHotKeysPostRequests) {
    struct hot_case {
        const char* what;
        std::uint16_t key;
        std::int16_t target;
    };
    const hot_case cases[] = {{"Print Screen: back", 0x3700, 7}, {"SysRq: next", 0x5400, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nima_test::Reset_Nima();
        nima_test::Attach_As(2);
        auto& b = fake::Block();
        b.prev_session = 7;
        b.req_target = 4;
        b.req_flags = REQ_SAVE_NAMES;  // pending from a pop-up: the plain store drops it
        b.wake_sem.cell = 1;
        fake::Push_Key(c.key, 0, DDF_SPECIAL);
        Run_Loop();
        EXPECT_EQ(nima_test::Val(b.req_target), c.target);
        EXPECT_EQ(nima_test::Val(b.req_flags), REQ_SWITCH);
        EXPECT_EQ(nima_test::Val(b.wake_sem.cell), 0u);
        EXPECT_EQ(fake::Count_Calls("DosSemClear(wake_sem)"), 1u);
        EXPECT_TRUE(fake::mon_output.empty());
    }
}

TEST_F(MonitorLoop, CtrlPrintScreenIsDroppedWithoutRequest) {
    auto& b = fake::Block();
    b.wake_sem.cell = 1;
    fake::Push_Key(0x7200, 0x0004, DDF_SPECIAL);
    Run_Loop();
    EXPECT_EQ(nima_test::Val(b.req_flags), 0);
    EXPECT_EQ(nima_test::Val(b.wake_sem.cell), 1u);
    EXPECT_TRUE(fake::mon_output.empty());
}

TEST_F(MonitorLoop, PopupOpensAgainWhileTheKeysStayDown) {
    fake::Push_Key(CTRL_SHIFT_A, 0x0006);
    fake::Push_Key(ESC, 0x0006);
    fake::Push_Key(0x3002, 0x0006);  // Ctrl+Shift+B
    fake::Push_Key(ESC, 0x0006);
    Run_Loop();
    EXPECT_EQ(fake::Count_Calls("DosAllocSeg"), 2u);
    EXPECT_EQ(fake::Count_Calls("DosFreeSeg"), 2u);
    EXPECT_TRUE(fake::mon_output.empty());
}

TEST_F(MonitorLoop, DetachedPassesTheHotKeys) {
    nima_test::Reset_Nima();
    detached = true;
    Monitor_Setup();
    fake::Block().wake_sem.cell = 1;
    const shmem_block before = fake::Block();
    const mon_packet keys[] = {
        fake::Key(CTRL_SHIFT_A, 0x0006),
        fake::Key(0x3700, 0, DDF_SPECIAL),
        fake::Key(0x5400, 0, DDF_SPECIAL),
        fake::Key(0x7200, 0x0004, DDF_SPECIAL),
    };
    for (const auto& k : keys) fake::mon_input.push_back(k);
    Run_Loop();
    ASSERT_EQ(fake::mon_output.size(), std::size(keys));
    for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_TRUE(nima_test::Same_Record(fake::mon_output[i], keys[i]));
    EXPECT_EQ(fake::Count_Calls("DosAllocSeg"), 0u);
    EXPECT_EQ(std::memcmp(&before, &fake::Block(), sizeof before), 0);
}

TEST_F(MonitorLoop, TypedLineFollowsPrintableCharactersOnly) {
    Type("ls");
    fake::Push_Key(BACKSPACE);
    Type("s");
    fake::Push_Key(0x4B00);  // Left arrow: not followed
    fake::Push_Key(0x4BE0);  // grey Left arrow
    fake::Push_Key(0x0F09);  // Tab
    fake::Push_Key(ENTER);
    Run_Loop();
    EXPECT_EQ(nima_test::Text_Of(recall_page[8]), "lss");
    EXPECT_EQ(nima_test::Val(typed_line.len), 0);
    EXPECT_EQ(cur_col, 0);
    EXPECT_EQ(fake::mon_output.size(), 8u);  // every record still reaches the session
}

TEST_F(MonitorLoop, LineStopsAt81Characters) {
    std::string typed;
    for (int i = 0; i < 85; ++i) typed += static_cast<char>('!' + i);
    Type(typed);
    Run_Loop();
    EXPECT_EQ(nima_test::Text_Of(typed_line), typed.substr(0, 81));
    EXPECT_EQ(fake::mon_output.size(), 85u);
    fake::Push_Key(ENTER);
    Run_Loop();
    EXPECT_EQ(nima_test::Text_Of(recall_page[8]), typed.substr(0, 81));
}

TEST_F(MonitorLoop, EnterOnEmptyLineFilesNothing) {
    fake::Push_Key(ENTER);
    fake::Push_Key(0x1C0A);  // Ctrl-Enter: character 0x0A, not a carriage return
    Run_Loop();
    for (const auto& e : recall_page) EXPECT_EQ(nima_test::Val(e.len), 0);
    EXPECT_EQ(fake::mon_output.size(), 2u);
}

TEST_F(MonitorLoop, RecordsPassWithTheirReadLength) {
    fake::Push_Key(0x1E61);
    Run_Loop();
    EXPECT_EQ(rec_count, MON_PACKET_SIZE);
    ASSERT_EQ(fake::mon_output.size(), 1u);
    EXPECT_EQ(fake::mon_output[0].chChar, 'a');
}

class MonReadKey : public MonitorLoop {};

TEST_F(MonReadKey, SkipsReleasesAndFoldsGreyKeys) {
    struct read_case {
        std::uint16_t key;
        std::uint16_t word;
    };
    const read_case cases[] = {
        {0x48E0, 0x4800},  // grey Up reads as keypad Up
        {0x4800, 0x4800}, {0x53E0, 0x5300},
        {0x011B, 0x011B}, {0xE00D, 0xE00D},  // keypad Enter: only the low byte is folded
        {0xFFE0, 0xFFE0},                    // the first byte of U+0800-U+0FFF is no grey key
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        fake::Push_Key(0x1E61, 0, DDF_RELEASE);
        fake::Push_Key(c.key, 0x0104, 0x0011);
        EXPECT_EQ(Mon_Read_Key(), c.word);
        EXPECT_EQ(key_word, c.word);
        // The whole record stays for the key-code viewer.
        EXPECT_EQ(nima_test::Val(mon_rec.fsState), 0x0104);
        EXPECT_EQ(nima_test::Val(mon_rec.DDFlags), 0x0011);
    }
    EXPECT_TRUE(fake::mon_output.empty());  // read keys never reach the session
}

// Text no PC key types comes one record a byte, key word 0xFF00 | byte,
// typed or pasted (a paste's bytes are marked as text).
void Type_Utf8(const std::string& text, std::uint16_t mon_flags = 0) {
    for (unsigned char c : text) {
        mon_packet p = fake::Key(c >= 0x80 ? static_cast<std::uint16_t>(0xFF00 | c) : c);
        p.mon_flags = mon_flags;
        fake::mon_input.push_back(p);
    }
}

TEST_F(MonitorLoop, TypedLineKeepsEveryScript) {
    const std::string line =
        "echo ABC-Gr\xC3\xBC\xC3\x9F"
        "e-\xE2\x82\xAC-\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 e\xCC\x81";
    for (const std::uint16_t flags : {std::uint16_t{0}, MONF_TEXT}) {
        SCOPED_TRACE(flags ? "pasted" : "typed");
        nima_test::Reset_Nima();
        nima_test::Attach_As(2);
        Type_Utf8(line, flags);
        Run_Loop();
        EXPECT_EQ(nima_test::Text_Of(typed_line), line);
        EXPECT_EQ(cur_col, 26) << "the column counts cells";
        EXPECT_EQ(nima_test::Output_Chars(), line) << "every byte still reaches the session";
        fake::Push_Key(ENTER);
        Run_Loop();
        EXPECT_EQ(nima_test::Text_Of(recall_page[8]), line);
    }
}

TEST_F(MonitorLoop, BrokenCharactersAreNotTaken) {
    Type_Utf8("a\xC3");
    fake::Push_Key(0x4B00);  // a key between a character's bytes
    Type_Utf8(
        "\xBC"
        "b\x80"
        "c\xE2\x82"
        "d\xC3\xA4");
    Run_Loop();
    EXPECT_EQ(nima_test::Text_Of(typed_line), "abcd\xC3\xA4") << "the broken ones gone, the whole one kept";
}

TEST_F(MonitorLoop, LineStopsAtTheLastCharacterThatFitsWhole) {
    // 79 + 2 bytes fill the 81; 80 + 2 do not, and no byte of the refused
    // character is kept; a 1-byte character still fits after it.
    struct bound_case {
        int ascii;
        std::string then;
        std::string kept;
    };
    const bound_case cases[] = {
        {79, "\xC3\xBC", "\xC3\xBC"},
        {80,
         "\xC3\xBC"
         "z",
         "z"},
        {78, "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {79,
         "\xE2\x82\xAC"
         "\xC3\xBC",
         "\xC3\xBC"},
        {77, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {78, "\xF0\x9F\x98\x80", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ascii);
        nima_test::Reset_Nima();
        nima_test::Attach_As(2);
        Type_Utf8(std::string(static_cast<std::size_t>(c.ascii), 'q') + c.then);
        Run_Loop();
        EXPECT_EQ(nima_test::Text_Of(typed_line), std::string(static_cast<std::size_t>(c.ascii), 'q') + c.kept);
    }
}

}  // namespace
