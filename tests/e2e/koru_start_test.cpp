// koru's start-up on a real terminal: the usage text and the trace prompt,
// in a terminal with and without the kitty keyboard protocol.
#include "tests/harness/harness.h"

namespace {

using harness::terminal;
using namespace std::chrono_literals;

std::vector<std::pair<std::string, std::string>> Koru_Env() {
    return {{"KORU_INSTANCE", harness::Unique_Instance()}, {"SHELL", "/bin/sh"}};
}

// Esc as this terminal sends it with the flags the program has pushed now.
std::string Esc_Key(const terminal& t) {
    int flags = t.Kitty_Flags();
    if (!(flags & (1 | 8))) return "\x1b";
    std::string s = harness::kitty_key(harness::K_ESC);
    if (flags & 2) s += harness::kitty_key(harness::K_ESC, 0, harness::KEY_RELEASE);
    return s;
}

int Row_Of(const terminal& t, std::string_view prefix) {
    for (int row = 0; row < t.Rows(); ++row)
        if (t.Row_Text(row).starts_with(prefix)) return row;
    return -1;
}

TEST(KoruStart, UsageText) {
    terminal t;
    ASSERT_TRUE(t.Start({KORU_PATH, "-h"}, 24, 80, Koru_Env()));
    EXPECT_EQ(t.Wait_Exit(), 0) << t.Dump();
    EXPECT_EQ(t.Row_Text(0), "Useage:") << t.Dump();
    EXPECT_EQ(t.Row_Text(1), " koru [-q set_file][-s \"session *\"][-p nima.exe][-k \"-c cmd.exe /k os2init\"]");
    EXPECT_FALSE(t.Alt_Screen());
}

class KoruTracePrompt : public testing::TestWithParam<bool> {};

TEST_P(KoruTracePrompt, EscapeEndsAndRestoresTheTerminal) {
    terminal t;
    t.Set_Kitty_Protocol(GetParam());
    ASSERT_TRUE(t.Start({KORU_PATH, "-t"}, 24, 80, Koru_Env()));
    ASSERT_TRUE(t.Screen_Shows("Escape to quit:"));
    // The trace stands above the prompt, in its order.
    int pgm = Row_Of(t, "Sd.PgmName = '");
    int inputs = Row_Of(t, "Sd.PgmInputs = '");
    int title = Row_Of(t, "Sd.PgmTitle = '");
    int name = Row_Of(t, "shmem_name = '\\SHAREMEM\\KORU_VT.ZEL'");
    int status = Row_Of(t, "d = 0");
    int prompt = Row_Of(t, "Escape to quit:");
    EXPECT_TRUE(pgm >= 0 && pgm < inputs && inputs < title && title < name && name < status && status < prompt)
        << t.Dump();
    EXPECT_EQ(t.Row_Text(prompt), "Escape to quit:");  // the blank after it is trailing
    EXPECT_EQ(t.Cursor(), std::make_pair(prompt, 16));

    t.Send(Esc_Key(t));
    EXPECT_EQ(t.Wait_Exit(), 0) << t.Dump();
    EXPECT_FALSE(t.Alt_Screen()) << t.Dump();
    EXPECT_TRUE(t.Cursor_Visible());
    EXPECT_EQ(t.Kitty_Flags(), 0);
    EXPECT_EQ(t.Modify_Other_Keys(), 0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, KoruTracePrompt, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Kitty" : "Legacy"; });

}  // namespace
