// koru as a job of an interactive shell with job control: stopped, the
// terminal goes back to the shell as it was; continued with fg, koru takes
// every mode up again and redraws its screen, and keys are keys again (a
// Ctrl-C reaches the session, not koru).
#include <signal.h>
#include <unistd.h>

#include "tests/e2e/e2e_util.h"

namespace {

using e2e::Koru_Env;
using e2e::Type;
using e2e::Type_Line;
using harness::terminal;
using namespace std::chrono_literals;

using e2e::COLS;
using e2e::ROWS;

// The server: the outer shell's child running koru.
pid_t Server_Of(terminal& t) {
    pid_t found = -1;
    t.Wait_For([&] {
        for (const auto& k : e2e::Children(t.Pid()))
            if (e2e::Same_File(e2e::Exe_Of(k.pid), KORU_PATH)) found = k.pid;
        return found > 0;
    });
    return found;
}

bool Stopped(pid_t pid) {
    auto p = e2e::Proc_Of(pid);
    return p && p->state == 'T';
}

// Back as the outer shell had it: no mode of the server's left.
::testing::AssertionResult Given_Back(terminal& t) {
    return t.Screen_Holds(
        [&] {
            auto [row, col] = t.Cursor();
            return !t.Alt_Screen() && t.Kitty_Flags() == 0 && t.Modify_Other_Keys() == 0 && t.Dec_Mode(2004) != true &&
                   t.Cursor_Visible() && t.Row_Text(row) == "outer$" && col == 7;
        },
        "the terminal given back to the outer shell, at its prompt");
}

// The session's screen again, with every mode the server set.
::testing::AssertionResult Taken_Up(terminal& t, bool kitty) {
    if (auto r = e2e::Title_Becomes(t, e2e::Title_Of(1)); !r) return r;
    return t.Screen_Holds(
        [&] {
            // The outer shell's words (it wrote over the screen when the
            // stop was not asked for) are gone: the screen was redrawn.
            const std::string text = t.Screen_Text();
            return t.Alt_Screen() && (kitty ? t.Kitty_Flags() == 31 : t.Modify_Other_Keys() == 2) &&
                   t.Dec_Mode(2004) == true && text.find("outer$") == std::string::npos &&
                   text.find("Stopped") == std::string::npos && e2e::Row_Starting(t, "before-stop") >= 0;
        },
        "the session's screen and the server's modes again");
}

// Ctrl-C ends the session's sleep and koru goes on.
::testing::AssertionResult Keys_Are_Keys(terminal& t, pid_t server, const std::string& tag) {
    // The job says when it runs: by then it has the terminal, and a Ctrl-C
    // cannot reach the shell before it.
    Type_Line(t, "sh -c 'echo started-" + tag + "; exec sleep 30'");
    if (auto r = t.Screen_Holds([&] { return e2e::Row_Starting(t, "started-" + tag) >= 0; }, "the job started"); !r)
        return r;
    Type(t, "\x03");
    if (auto r = e2e::At_Prompt(t); !r) return r;
    Type_Line(t, "echo \"" + tag + ":$?:\"");
    if (auto got = e2e::Echoed(t, tag); got != "130")
        return ::testing::AssertionFailure() << "the sleep ended with " << got.value_or("nothing") << "\n" << t.Dump();
    if (auto r = e2e::At_Prompt(t); !r) return r;
    if (!e2e::Proc_Alive(*e2e::Proc_Of(server))) return ::testing::AssertionFailure() << "koru has gone";
    return ::testing::AssertionSuccess();
}

class KoruStop : public testing::TestWithParam<bool> {};

TEST_P(KoruStop, StopGivesTheTerminalBackAndFgTakesItUpAgain) {
    const bool kitty = GetParam();
    terminal t;
    t.Set_Kitty_Protocol(kitty);
    ASSERT_TRUE(t.Start({"/bin/sh", "-i"}, ROWS, COLS, Koru_Env(harness::Unique_Instance(), {{"PS1", "outer$ "}})));
    ASSERT_TRUE(t.Screen_Shows("outer$"));
    t.Send(std::string("PS1='sh$ ' '") + KORU_PATH + "'\r");
    ASSERT_TRUE(e2e::Title_Becomes(t, e2e::Title_Of(1)));
    ASSERT_TRUE(e2e::At_Prompt(t));
    Type_Line(t, "echo before-stop");
    ASSERT_TRUE(e2e::At_Prompt(t));
    const pid_t server = Server_Of(t);
    ASSERT_GT(server, 0) << e2e::Describe(e2e::Descendants(t.Pid()));

    // Asked to stop: the terminal first, in cooked mode again.
    ::kill(server, SIGTSTP);
    ASSERT_TRUE(Given_Back(t));
    EXPECT_TRUE(t.Wait_For([&] { return Stopped(server); }));
    t.Send("stty -a | tr ' ' '\\n' | grep -c -x -e icanon -e isig -e echo\r");
    EXPECT_TRUE(t.Screen_Holds([&] { return e2e::Row_Starting(t, "3") >= 0; }, "icanon, isig and echo on"));
    t.Send("fg\r");
    ASSERT_TRUE(Taken_Up(t, kitty));
    EXPECT_TRUE(Keys_Are_Keys(t, server, "round1"));

    // Stopped without a word: the terminal stays as the server left it, so
    // the shell reads a line ended by a line feed; fg takes everything up
    // again all the same.
    ::kill(server, SIGSTOP);
    ASSERT_TRUE(t.Wait_For([&] { return Stopped(server); }));
    ASSERT_TRUE(t.Screen_Shows("Stopped (signal)"));
    t.Send("fg\n");
    ASSERT_TRUE(Taken_Up(t, kitty));
    EXPECT_TRUE(Keys_Are_Keys(t, server, "round2"));

    Type_Line(t, "exit");
    ASSERT_TRUE(Given_Back(t));
    t.Send("exit\r");
    EXPECT_EQ(t.Wait_Exit(), 0) << t.Dump();
}

INSTANTIATE_TEST_SUITE_P(Protocols, KoruStop, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return e2e::Protocol_Name(i.param); });

}  // namespace
