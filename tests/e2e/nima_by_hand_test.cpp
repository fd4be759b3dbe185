// nima started by hand, outside any koru: it runs detached, its shell has
// the user's terminal, and it ends with its shell. A koru of the same user
// and instance running meanwhile is not touched.
#include "tests/e2e/e2e_util.h"

namespace {

using e2e::COLS;
using e2e::Koru_Env;
using e2e::ROWS;
using e2e::Type_Line;
using harness::terminal;
using namespace std::chrono_literals;

struct alone_case {
    const char* name;
    std::vector<std::string> args;  // nima's
    bool interactive;               // a shell at a prompt: typed to, then ended with exit
};

void PrintTo(const alone_case& c, std::ostream* os) { *os << c.name; }

class NimaByHand : public testing::TestWithParam<alone_case> {};

TEST_P(NimaByHand, RunsDetachedAndEndsWithItsShell) {
    std::vector<std::string> argv = {NIMA_PATH};
    for (const auto& a : GetParam().args) argv.push_back(a);
    terminal t;
    ASSERT_TRUE(t.Start(argv, ROWS, COLS, Koru_Env(harness::Unique_Instance())));
    if (GetParam().interactive) {
        ASSERT_TRUE(e2e::At_Prompt(t));
        Type_Line(t, "echo \"alone:${SESSION-unset}:\"");
        EXPECT_EQ(e2e::Echoed(t, "alone"), "unset") << t.Dump();
        Type_Line(t, "exit");
    }
    EXPECT_EQ(t.Wait_Exit(), 0) << t.Dump();
    // Nothing stood between the shell and the terminal.
    EXPECT_FALSE(t.Alt_Screen());
    EXPECT_EQ(t.Title(), "");
}

const alone_case alone_cases[] = {
    {"DetachedShellThatEndsAtOnce", {"-t", "-c", "/bin/true"}, false},
    {"ShellThatEndsAtOnce", {"-c", "/bin/true"}, false},
    {"InteractiveShell", {"-c", "/bin/sh"}, true},
    {"BuiltInShell", {}, true},
};

INSTANTIATE_TEST_SUITE_P(Shells, NimaByHand, testing::ValuesIn(alone_cases),
                         [](const testing::TestParamInfo<alone_case>& i) { return std::string(i.param.name); });

TEST(NimaByHand, RunningKoruOfTheSameInstanceIsNotTouched) {
    const std::string instance = harness::Unique_Instance();
    terminal koru;
    ASSERT_TRUE(koru.Start({KORU_PATH, "-2"}, ROWS, COLS, Koru_Env(instance, {{"SESSION", "0"}})));
    ASSERT_TRUE(e2e::Title_Becomes(koru, e2e::Title_Of(1)));
    ASSERT_TRUE(e2e::At_Prompt(koru));

    // Its end would mark a slot dead and wake koru, had it taken the block.
    terminal alone;
    ASSERT_TRUE(alone.Start({NIMA_PATH, "-c", "/bin/sh"}, ROWS, COLS, Koru_Env(instance, {{"SESSION", "0"}})));
    ASSERT_TRUE(e2e::At_Prompt(alone));
    Type_Line(alone, "echo \"alone:$SESSION:\"");
    EXPECT_EQ(e2e::Echoed(alone, "alone"), "0") << alone.Dump();
    Type_Line(alone, "exit");
    EXPECT_EQ(alone.Wait_Exit(), 0) << alone.Dump();

    ASSERT_TRUE(e2e::Open_Menu(koru, e2e::Ctrl_Lshift_Letter(koru, 'k'), 1));
    auto lines = e2e::Listing(koru);
    ASSERT_EQ(lines.size(), 2u) << koru.Dump();
    for (const auto& l : lines) EXPECT_EQ(l.stat, 1u);
    e2e::Type(koru, "\x1b");
    ASSERT_TRUE(e2e::Title_Becomes(koru, e2e::Title_Of(1)));
    ASSERT_TRUE(e2e::At_Prompt(koru));
    Type_Line(koru, "exit");
    ASSERT_TRUE(e2e::Title_Becomes(koru, e2e::Title_Of(2)));
    ASSERT_TRUE(e2e::At_Prompt(koru));
    Type_Line(koru, "exit");
    EXPECT_EQ(koru.Wait_Exit(), 0) << koru.Dump();
}

}  // namespace
