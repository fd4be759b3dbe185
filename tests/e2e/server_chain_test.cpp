// Keys through the server end to end, in both keyboard protocols: a monitor
// (mon_probe) at the front of a session's chain sees every key first and
// decides what the shell gets; a monitor that stops reading holds up only
// its own session; one that ends gives the keys back to the shell; session
// 0's KbdCharIn gets every key, extended ones as 0 or E0 and the scan code.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"
#include "tests/e2e/probe.h"

namespace {

using namespace std::chrono_literals;
using server_test::probe;
using tests::Read_File;

class KeyChain : public testing::TestWithParam<bool> {
protected:
    probe p;
    bool kitty = GetParam();

    void SetUp() override { p.t.Set_Kitty_Protocol(kitty); }

    std::string Mon_Log() const { return p.Path("mon"); }
    std::string Monitor_Start(const std::string& options) const {
        return std::string("start ") + MON_PROBE_PATH + " " + Mon_Log() + " " + options + " -- /bin/sh";
    }
    ::testing::AssertionResult Logged(const std::string& line,
                                      std::chrono::milliseconds timeout = harness::WAIT_LIMIT) {
        if (p.t.Wait_For([&] { return Read_File(Mon_Log()).find(line + "\n") != std::string::npos; }, timeout))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "not logged: " << line << "\nlog:\n"
                                             << Read_File(Mon_Log()) << "\n"
                                             << p.t.Dump();
    }
    // Until the server has settled the keyboard protocol with the terminal.
    ::testing::AssertionResult Protocol_Settled() {
        return p.t.Screen_Holds([&] { return kitty ? p.t.Kitty_Flags() == 31 : p.t.Modify_Other_Keys() == 2; },
                                "the keyboard protocol taken");
    }
    void Type(const std::string& ascii) { p.t.Send(harness::kitty_type(ascii, p.t.Kitty_Flags())); }
    std::string Esc() const {
        if (!kitty) return "\x1b";
        return harness::kitty_key(harness::K_ESC) + harness::kitty_key(harness::K_ESC, 0, harness::KEY_RELEASE);
    }
    std::string Func(char final, int number, int mods = 0) const {
        if (!kitty) return harness::legacy_func(final, number, mods);
        return harness::kitty_func(final, number, mods) +
               harness::kitty_func(final, number, mods, harness::KEY_RELEASE);
    }
    // Alt+PgDn: SysRq.
    std::string Sys_Rq() const {
        if (!kitty) return harness::legacy_func('~', 6, harness::MOD_ALT);
        return harness::kitty_key(harness::K_LEFT_ALT) + Func('~', 6, harness::MOD_ALT) +
               harness::kitty_key(harness::K_LEFT_ALT, harness::MOD_ALT, harness::KEY_RELEASE);
    }
    // The shell of the session in front has printed its prompt and waits.
    ::testing::AssertionResult At_Prompt() {
        return p.t.Screen_Holds(
            [&] {
                auto [row, col] = p.t.Cursor();
                return p.t.Row_Text(row) == "probe$" && col == 7;
            },
            "the cursor after a prompt");
    }
};

TEST_P(KeyChain, AFrontMonitorSeesEveryKeyFirstAndDecidesWhatTheShellGets) {
    ASSERT_TRUE(p.Start({Monitor_Start("drop=# inject=%:XY"), "select 1", "wait-file " + p.Path("end"), "exit 0"}));
    ASSERT_TRUE(Logged("monitor rc=0,0"));
    ASSERT_TRUE(Protocol_Settled());
    ASSERT_TRUE(At_Prompt());
    Type("echo a#b%c$((1))\r");
    // '#' dropped, '%' replaced by what the monitor wrote.
    EXPECT_TRUE(p.t.Screen_Shows("abXYc1"));
    EXPECT_EQ(p.t.Screen_Text().find('#'), std::string::npos) << p.t.Dump();
    EXPECT_TRUE(Logged("rec 1e61 fs=0000 dd=0000"));
    EXPECT_TRUE(Logged("rec 0423 fs=0002 dd=0000"));  // '#': Shift (left, or of unknown side)
    EXPECT_TRUE(Logged("rec 1c0d fs=0000 dd=0000"));
    if (kitty) {
        EXPECT_TRUE(Logged("rec 1e61 fs=0000 dd=0040"));  // releases go down the chain too
    }
    // SysRq is the monitor's to act on; passed on, the shell gets nothing of it.
    p.t.Send(Sys_Rq());
    EXPECT_TRUE(Logged(kitty ? "rec 5400 fs=0208 dd=0010" : "rec 5400 fs=0008 dd=0010"));
    ASSERT_TRUE(At_Prompt());
    Type("echo after\r");
    EXPECT_TRUE(p.t.Screen_Shows("probe$ echo after"));
    p.Go("end");
    EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(0));
}

TEST_P(KeyChain, AMonitorThatStopsReadingHoldsUpOnlyItsOwnSession) {
    ASSERT_TRUE(p.Start({Monitor_Start("stop=~ resume=" + p.Path("resume")), "start /bin/sh", "select 1",
                         "wait-file " + p.Path("two"), "select 2", "mark in two", "wait-file " + p.Path("one"),
                         "select 1", "mark in one", "wait-file " + p.Path("end"), "exit 0"}));
    ASSERT_TRUE(Logged("monitor rc=0,0"));
    ASSERT_TRUE(Protocol_Settled());
    ASSERT_TRUE(At_Prompt());
    Type("~");
    ASSERT_TRUE(Logged("stopped"));
    Type("echo held-$((40+2))\r");
    // The server goes on serving: session 0 switches, and session 2 takes keys.
    p.Go("two");
    ASSERT_TRUE(p.Reported("in two"));
    ASSERT_TRUE(At_Prompt());
    Type("echo two-$((1+1))\r");
    EXPECT_TRUE(p.t.Screen_Shows("two-2"));
    // Nothing typed in session 1 was lost meanwhile.
    p.Go("resume");
    p.Go("one");
    ASSERT_TRUE(p.Reported("in one"));
    EXPECT_TRUE(p.t.Screen_Shows("held-42"));
    p.Go("end");
    EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(0));
}

TEST_P(KeyChain, AMonitorThatEndsGivesTheKeysBackToTheShell) {
    ASSERT_TRUE(p.Start({Monitor_Start("exit=^"), "select 1", "wait-file " + p.Path("end"), "exit 0"}));
    ASSERT_TRUE(Logged("monitor rc=0,0"));
    ASSERT_TRUE(Protocol_Settled());
    ASSERT_TRUE(At_Prompt());
    // The keys behind the one that ends the monitor wait in its queue.
    Type("^echo back-$((3*3))\r");
    ASSERT_TRUE(Logged("exiting"));
    EXPECT_TRUE(p.t.Screen_Shows("back-9"));
    ASSERT_TRUE(At_Prompt());
    Type("echo again-$((2*2))\r");
    EXPECT_TRUE(p.t.Screen_Shows("again-4"));
    p.Go("end");
    EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(0));
}

TEST_P(KeyChain, AShellProgramGetsALoneEscAndTheCursorKeysOfItsMode) {
    ASSERT_TRUE(p.Start({"start /bin/sh", "select 1", "wait-file " + p.Path("end"), "exit 0"}));
    ASSERT_TRUE(Protocol_Settled());
    ASSERT_TRUE(At_Prompt());
    Type("stty raw -echo; echo re\"\"ady; cat -v\r");
    ASSERT_TRUE(p.t.Screen_Shows("ready"));
    p.t.Send(Esc());
    ASSERT_TRUE(p.t.Screen_Shows("^["));
    p.t.Send(Func('A', 1));
    EXPECT_TRUE(p.t.Screen_Shows("^[^[[A"));
    p.Go("end");
    EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(0));
}

TEST_P(KeyChain, ApplicationCursorModeOfTheSessionsProgramIsFollowed) {
    ASSERT_TRUE(p.Start({"start /bin/sh", "select 1", "wait-file " + p.Path("end"), "exit 0"}));
    ASSERT_TRUE(Protocol_Settled());
    ASSERT_TRUE(At_Prompt());
    Type("stty raw -echo; printf '\\033[?1h'; echo re\"\"ady; cat -v\r");
    ASSERT_TRUE(p.t.Screen_Shows("ready"));
    p.t.Send(Func('A', 1));
    EXPECT_TRUE(p.t.Screen_Shows("^[OA"));
    p.Go("end");
    EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(0));
}

TEST_P(KeyChain, SessionZeroReadsEveryKeyWithKbdCharIn) {
    ASSERT_TRUE(p.Start({"tty ready", "key", "wait-file " + p.Path("more"), "key", "key", "key", "exit 0"}));
    ASSERT_TRUE(p.t.Screen_Shows("ready"));
    ASSERT_TRUE(Protocol_Settled());
    // All sent at once: the keys typed between two reads wait for the next.
    std::string keys = harness::kitty_type("a", p.t.Kitty_Flags()) + Func('A', 1) + Func('P', 1) + Esc();
    p.t.Send(keys);
    ASSERT_TRUE(p.Reported("key rc=0 ch=61 scan=1e"));
    p.Go("more");
    EXPECT_TRUE(p.Reported("key rc=0 ch=e0 scan=48"));  // Up: E0 and its scan code
    EXPECT_TRUE(p.Reported("key rc=0 ch=00 scan=3b"));  // F1
    EXPECT_TRUE(p.Reported("key rc=0 ch=1b scan=01"));  // Esc, alone
    EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(0));
    std::string r = p.Report();
    EXPECT_NE(
        r.find("key rc=0 ch=61 scan=1e\nkey rc=0 ch=e0 scan=48\nkey rc=0 ch=00 scan=3b\nkey rc=0 ch=1b scan=01\n"),
        std::string::npos)
        << r;
    EXPECT_EQ(p.t.Kitty_Flags(), 0);
    EXPECT_EQ(p.t.Modify_Other_Keys(), 0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, KeyChain, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Kitty" : "Legacy"; });

}  // namespace
