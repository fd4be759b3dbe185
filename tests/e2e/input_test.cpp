// What the terminal sends besides plain keys, through the real koru and nima,
// in both keyboard protocols: text of any script, pastes, the mouse, what the
// sessions' programs learn about their terminal, and keys typed right after a
// switch of session.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/e2e_util.h"

namespace {

using e2e::Echoed;
using e2e::Koru_Env;
using e2e::Type;
using e2e::Type_Line;
using harness::terminal;
using namespace std::chrono_literals;

using e2e::COLS;
using e2e::ROWS;

#if defined(KORU_PATH) && defined(NIMA_PATH)
using e2e::Title_Of;

::testing::AssertionResult Protocol_Settled(terminal& t, bool kitty) {
    return t.Screen_Holds([&] { return kitty ? t.Kitty_Flags() == 31 : t.Modify_Other_Keys() == 2; },
                          "the keyboard protocol taken");
}

// koru with n sessions, session 1 in front at its prompt, the protocol settled.
::testing::AssertionResult Start_Koru(terminal& t, bool kitty, int n = 1, e2e::env_list extra = {}) {
    t.Set_Kitty_Protocol(kitty);
    extra.emplace_back("SESSION", "0");
    if (!t.Start({KORU_PATH, "-" + std::to_string(n)}, ROWS, COLS, Koru_Env(harness::Unique_Instance(), extra)))
        return ::testing::AssertionFailure() << "koru did not start";
    if (auto r = Protocol_Settled(t, kitty); !r) return r;
    if (auto r = e2e::Title_Becomes(t, Title_Of(1)); !r) return r;
    return e2e::At_Prompt(t);
}

std::string Hex(std::string_view bytes) {
    std::string s;
    char buf[3];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        s += buf;
    }
    return s;
}

// The shell reads one line and prints its bytes in hex between "tag:" and ":".
void Read_Line_As_Hex(terminal& t, const std::string& tag) {
    Type_Line(t, "IFS= read -r x; printf '" + tag + ":%s:\\n' \"$(printf %s \"$x\" | od -An -tx1 | tr -d ' \\n')\"");
}
#endif

class KoruInput : public testing::TestWithParam<bool> {};

// "ünï 日本 😀 ß" as each protocol delivers it: with the progressive
// protocol as kitty sends it on a German layout and through an input method
// (a key code, a dead key, a key of its own, plain UTF-8, a text without a
// key, the associated text), in the legacy one as UTF-8.
TEST_P(KoruInput, TextOfAnyScriptReachesTheProgramAsItsUtf8) {
#if !defined(KORU_PATH) || !defined(NIMA_PATH)
    GTEST_SKIP() << "koru or nima is not built";
#else
    terminal t;
    ASSERT_TRUE(Start_Koru(t, GetParam()));
    const std::string text = "\xc3\xbcn\xc3\xaf \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc3\x9f";
    Read_Line_As_Hex(t, "hex");
    if (e2e::Kitty_Events(t)) {
        const int f = t.Kitty_Flags();
        t.Send("\x1b[252::91;u\x1b[252::91;1:3u" + harness::kitty_type("n", f) + "\x1b[239::105;u\x1b[239::105;1:3u" +
               harness::kitty_type(" ", f) + "\x1b[26085;u\x1b[26085;1:3u" + "\xe6\x9c\xac" +
               harness::kitty_type(" ", f) + "\x1b[0;;128512u" + harness::kitty_type(" ", f) +
               "\x1b[223::45;;223u\x1b[223::45;1:3u");
    } else {
        t.Send(text);
    }
    Type(t, "\r");
    EXPECT_EQ(Echoed(t, "hex"), Hex(text)) << t.Dump();
#endif
}

INSTANTIATE_TEST_SUITE_P(Protocols, KoruInput, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return e2e::Protocol_Name(i.param); });

}  // namespace
