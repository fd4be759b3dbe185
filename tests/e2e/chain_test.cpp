// Keys through the server and nima's monitor, with the real koru and nima,
// in both keyboard protocols: the session hot keys move between sessions,
// the pop-up hot key opens nima's window and Esc gives the screen back, and
// a lone Esc passes through nima to a program in the shell.
#include "tests/e2e/e2e_util.h"

namespace {

using e2e::Koru_Env;
using e2e::Type;
using e2e::Type_Line;
using harness::terminal;
using namespace std::chrono_literals;

using e2e::COLS;
using e2e::ROWS;

#if defined(KORU_PATH) && defined(NIMA_PATH)
using e2e::Title_Of;

// Session n is in front and its shell takes a typed line.
::testing::AssertionResult In_Front(terminal& t, int n, const std::string& tag) {
    if (auto r = e2e::Title_Becomes(t, Title_Of(n)); !r) return r;
    if (auto r = e2e::At_Prompt(t); !r) return r;
    Type_Line(t, "echo \"" + tag + ":${SESSION-unset}:\"");
    auto got = e2e::Echoed(t, tag);
    // Back at the prompt, so that a line typed next runs on a row of its own.
    if (got == std::to_string(n)) return e2e::At_Prompt(t);
    return ::testing::AssertionFailure() << "session " << n << " answered " << (got ? *got : "nothing") << "\n"
                                         << t.Dump();
}

// The kitty flags pushed, or modifyOtherKeys asked for.
::testing::AssertionResult Protocol_Settled(terminal& t, bool kitty) {
    return t.Screen_Holds([&] { return kitty ? t.Kitty_Flags() == 31 : t.Modify_Other_Keys() == 2; },
                          "the keyboard protocol taken");
}

std::string Esc_Key(const terminal& t) {
    if (!e2e::Kitty_Events(t)) return "\x1b";
    return harness::kitty_key(harness::K_ESC) + harness::kitty_key(harness::K_ESC, 0, harness::KEY_RELEASE);
}
#endif

class KeyChainE2e : public testing::TestWithParam<bool> {};

TEST_P(KeyChainE2e, AltPgDnAndAltPgUpMoveBetweenSessions) {
#if !defined(KORU_PATH) || !defined(NIMA_PATH)
    GTEST_SKIP() << "koru or nima is not built";
#else
    terminal t;
    t.Set_Kitty_Protocol(GetParam());
    ASSERT_TRUE(t.Start({KORU_PATH, "-3"}, ROWS, COLS, Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}})));
    ASSERT_TRUE(Protocol_Settled(t, GetParam()));
    ASSERT_TRUE(In_Front(t, 1, "one"));
    t.Send(e2e::Sys_Rq(t));
    ASSERT_TRUE(In_Front(t, 2, "two"));
    t.Send(e2e::Print_Screen(t));
    ASSERT_TRUE(In_Front(t, 1, "back"));
#endif
}

TEST_P(KeyChainE2e, CtrlLeftShiftF1OpensThePopupAndEscGivesTheScreenBack) {
#if !defined(KORU_PATH) || !defined(NIMA_PATH)
    GTEST_SKIP() << "koru or nima is not built";
#else
    terminal t;
    t.Set_Kitty_Protocol(GetParam());
    ASSERT_TRUE(t.Start({KORU_PATH, "-3"}, ROWS, COLS, Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}})));
    ASSERT_TRUE(Protocol_Settled(t, GetParam()));
    ASSERT_TRUE(In_Front(t, 1, "one"));
    ASSERT_TRUE(e2e::At_Prompt(t));   // the screen to compare with is the one that waits for a key
    const std::string before = t.Screen_Text();
    const auto cursor = t.Cursor();
    t.Send(e2e::Ctrl_Lshift_F1(t));
    ASSERT_TRUE(t.Screen_Holds(
        [&] {
            std::string row = t.Row_Text(5);
            row.resize(COLS, ' ');   // Row_Text drops the trailing blanks
            return row.compare(30, 13, "  session 1  ") == 0;
        },
                               "the pop-up's title at row 5, column 30"));
    t.Send(Esc_Key(t));
    ASSERT_TRUE(t.Screen_Holds([&] { return t.Screen_Text() == before && t.Cursor() == cursor; },
                               "the screen as it was before"));
    // The hot key's record and the Esc were the pop-up's: the shell got neither.
    ASSERT_TRUE(In_Front(t, 1, "after"));
#endif
}

TEST_P(KeyChainE2e, ALoneEscPassesThroughNimaToAShellProgram) {
#if !defined(KORU_PATH) || !defined(NIMA_PATH)
    GTEST_SKIP() << "koru or nima is not built";
#else
    terminal t;
    t.Set_Kitty_Protocol(GetParam());
    ASSERT_TRUE(t.Start({KORU_PATH, "-1"}, ROWS, COLS, Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}})));
    ASSERT_TRUE(Protocol_Settled(t, GetParam()));
    ASSERT_TRUE(In_Front(t, 1, "one"));
    Type_Line(t, "stty raw -echo; echo re\"\"ady; cat -v");
    ASSERT_TRUE(t.Screen_Shows("ready"));
    t.Send(Esc_Key(t));
    EXPECT_TRUE(t.Screen_Shows("^["));
    Type(t, "z");
    // The Esc came alone: nothing made it a sequence with the key after it.
    EXPECT_TRUE(t.Screen_Shows("^[z"));
#endif
}

INSTANTIATE_TEST_SUITE_P(Protocols, KeyChainE2e, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return e2e::Protocol_Name(i.param); });

}  // namespace
