// The session server end to end: ses_probe as session 0's program on the
// harness's terminal.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"
#include "tests/e2e/probe.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using server_test::probe;

TEST(SesServer, ShellSessionShowsPromptAndTakesTypedText) {
    probe p;
    ASSERT_TRUE(p.Start(
        {"title Shell <1>", "start /bin/sh", "select 1", "mark selected", "wait-file " + p.Path("end"), "exit 0"}));
    ASSERT_TRUE(p.Reported("start rc=0 sid=1"));
    ASSERT_TRUE(p.t.Screen_Shows("probe$"));
    EXPECT_TRUE(p.t.Alt_Screen());
    p.t.Send("echo $((6*7))x\r");
    EXPECT_TRUE(p.t.Screen_Shows("42x"));
    EXPECT_EQ(p.t.Title(), "Shell <1>");
    p.Go("end");
    EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(0));
}

TEST(SesServer, SwitchingShowsEachSessionsOwnScreen) {
    probe p;
    ASSERT_TRUE(
        p.Start({"getmode", "print ZERO-SCREEN\\n", "start /bin/sh -c 'echo ONE-SCREEN; exec cat'",
                 "start /bin/sh -c \"echo TWO-SCREEN; exec cat\"", "select 1", "mark one", "wait-file " + p.Path("g1"),
                 "select 2", "mark two", "wait-file " + p.Path("g2"), "select 0", "mark zero",
                 "wait-file " + p.Path("g3"), "select 1", "mark again", "wait-file " + p.Path("g4"), "exit 0"}));
    // What a screen lacks is looked at only once the server has shown that
    // output on its own screen, so it has surely taken it by then.
    ASSERT_TRUE(p.Reported("one"));
    ASSERT_TRUE(p.t.Screen_Shows("ONE-SCREEN"));
    p.t.Send("typed-into-one\r");
    ASSERT_TRUE(p.t.Screen_Shows("typed-into-one"));
    p.Go("g1");
    ASSERT_TRUE(p.Reported("two"));
    ASSERT_TRUE(p.t.Screen_Shows("TWO-SCREEN"));
    EXPECT_EQ(p.t.Screen_Text().find("ONE-SCREEN"), std::string::npos);
    EXPECT_EQ(p.t.Screen_Text().find("typed-into-one"), std::string::npos);
    p.Go("g2");
    ASSERT_TRUE(p.Reported("zero"));
    ASSERT_TRUE(p.t.Screen_Shows("ZERO-SCREEN"));
    EXPECT_EQ(p.t.Screen_Text().find("TWO-SCREEN"), std::string::npos);
    EXPECT_EQ(p.t.Screen_Text().find("ONE-SCREEN"), std::string::npos);
    // Every session's output has been shown: session 1's screen holds its own alone.
    p.Go("g3");
    ASSERT_TRUE(p.Reported("again"));
    ASSERT_TRUE(p.t.Screen_Shows("typed-into-one"));
    EXPECT_TRUE(p.t.Screen_Shows("ONE-SCREEN"));
    EXPECT_EQ(p.t.Screen_Text().find("TWO-SCREEN"), std::string::npos);
    EXPECT_EQ(p.t.Screen_Text().find("ZERO-SCREEN"), std::string::npos);
    p.Go("g4");
    EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(0));
}

std::vector<harness::cell> Snapshot(const harness::terminal& t) {
    std::vector<harness::cell> cells;
    for (int r = 0; r < t.Rows(); ++r) {
        for (int c = 0; c < t.Cols(); ++c) cells.push_back(t.Cell(r, c));
    }
    return cells;
}

bool Same(const harness::cell& a, const harness::cell& b) {
    // The right half of a wide character shows nothing of its own.
    if (a.width == 0 || b.width == 0) return a.width == b.width;
    return a.chars == b.chars && a.fg == b.fg && a.bg == b.bg && a.bold == b.bold && a.reverse == b.reverse &&
           a.width == b.width;
}

TEST(SesServer, SaveAndRestoreOfTheWholeScreenIsExact) {
    // Unicode, wide characters, 256 and true colours, bold and reverse: none
    // of it fits a PC cell, and all of it must come back.
    std::string fancy = "\\e[H\\e[2J";
    for (int i = 0; i < 22; ++i) {
        fancy += "\\e[38;5;" + std::to_string(16 + i * 9) +
                 "mGr\\xc3\\xbc\\xc3\\x9fe \\e[1m\\xe6\\x97\\xa5\\xe6\\x9c\\xac\\e[0m ";
        fancy += "\\e[38;2;10;200;" + std::to_string(i * 10) + ";48;5;" + std::to_string(200 + i) + "mtrue\\e[0m ";
        fancy += "\\e[7m\\xe2\\x94\\x80\\xe2\\x86\\x92\\e[0m \\e[31;44mpc\\e[0m row" + std::to_string(i) + "\\r\\n";
    }
    probe p;
    ASSERT_TRUE(
        p.Start({"start /bin/cat", "print " + fancy, "mark drawn", "wait-file " + p.Path("g1"), "save",
                 "ncell 0 0 800 58 4f", "wrt 3 4 1e OVER-WIDE", "setcur 10 10", "mark over",
                 "wait-file " + p.Path("g2"), "restore", "mark restored", "wait-file " + p.Path("g3"), "exit 0"}));
    ASSERT_TRUE(p.Reported("drawn"));
    ASSERT_TRUE(p.t.Screen_Shows("row21"));
    auto before = Snapshot(p.t);
    auto cursor = p.t.Cursor();
    ASSERT_EQ(p.t.Cell(0, 6).chars, "\xe6\x97\xa5");
    ASSERT_EQ(p.t.Cell(0, 6).width, 2);
    p.Go("g1");
    ASSERT_TRUE(p.Reported("over"));
    ASSERT_TRUE(p.t.Screen_Shows("OVER-WIDE"));
    EXPECT_EQ(p.t.Cell(0, 0).chars, "X");
    EXPECT_EQ(p.t.Cursor(), std::make_pair(10, 10));
    p.Go("g2");
    ASSERT_TRUE(p.Reported("restored"));
    EXPECT_TRUE(
        p.t.Screen_Holds([&] { return p.t.Cursor() == cursor && p.t.Row_Text(3).find("OVER") == std::string::npos; },
                         "the restored screen"));
    auto after = Snapshot(p.t);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        int r = static_cast<int>(i) / p.t.Cols(), c = static_cast<int>(i) % p.t.Cols();
        EXPECT_TRUE(Same(before[i], after[i]))
            << "cell " << r << "," << c << ": '" << before[i].chars << "' fg " << before[i].fg << " became '"
            << after[i].chars << "' fg " << after[i].fg;
    }
    p.Go("g3");
    EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(0));
}

// Rows of default-coloured text: row r shows rows[r] ("" blank), nothing
// else anywhere; the first difference otherwise.
std::string Plain_Rows(const harness::terminal& t, const std::vector<std::string>& rows) {
    for (int r = 0; r < t.Rows(); ++r) {
        std::string want = r < static_cast<int>(rows.size()) ? rows[static_cast<std::size_t>(r)] : "";
        if (t.Row_Text(r) != want) return "row " + std::to_string(r) + " shows \"" + t.Row_Text(r) + "\"";
        for (int c = 0; c < t.Cols(); ++c) {
            auto cell = t.Cell(r, c);
            if (cell.fg != -1 || cell.bg != -1)
                return "cell " + std::to_string(r) + "," + std::to_string(c) + " coloured";
        }
    }
    return "";
}

TEST(SesServer, OutputUnderAWindowGoesOnBeneathItAndShowsWhenItCloses) {
    probe p;
    std::string lines;
    for (int i = 1; i <= 40; ++i) lines += "line" + std::to_string(i) + "\\n";
    std::vector<std::string> cmds = {"start /bin/cat", "print \\e[H\\e[2Jfirst\\n", "save"};
    for (int r = 3; r <= 8; ++r) cmds.push_back("ncell " + std::to_string(r) + " 10 20 58 4f");
    cmds.insert(cmds.end(), {"setcur 3 10", "mark open", "print " + lines, "wait-file " + p.Path("g1"), "restore",
                             "mark closed", "wait-file " + p.Path("g2"), "exit 0"});
    ASSERT_TRUE(p.Start(cmds));
    ASSERT_TRUE(p.Reported("open"));
    // The output scrolls on beside and below the window, which stays whole
    // with its cursor.
    ASSERT_TRUE(p.t.Screen_Shows("line40"));
    for (int r = 3; r <= 8; ++r)
        for (int c = 10; c < 30; ++c) {
            auto cell = p.t.Cell(r, c);
            ASSERT_TRUE(cell.chars == "X" && cell.bg == 1) << r << "," << c << "\n" << p.t.Dump();
        }
    EXPECT_EQ(p.t.Cursor(), std::make_pair(3, 10));
    p.Go("g1");
    ASSERT_TRUE(p.Reported("closed"));
    // Exactly what was printed, as if the window had never been there.
    std::vector<std::string> want;
    for (int i = 18; i <= 40; ++i) want.push_back("line" + std::to_string(i));
    EXPECT_TRUE(p.t.Screen_Holds([&] { return Plain_Rows(p.t, want).empty(); }, "the lines printed meanwhile"))
        << Plain_Rows(p.t, want);
    EXPECT_EQ(p.t.Cursor(), std::make_pair(23, 0));
    p.Go("g2");
    EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(0));
}

struct ending_case {
    const char* name;
    std::vector<std::string> cmds;  // after a session has been started and selected
    int kill_signal;                // 0 none
    bool to_server;                 // the signal goes to the server, else to the terminal client
    int status;
};

class SesServerEnding : public testing::TestWithParam<bool> {};

// The push and pop sequences of the kitty keyboard protocol in what the
// server wrote.
int Count(const std::string& raw, const std::string& what) {
    int n = 0;
    for (std::size_t at = 0; (at = raw.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

TEST_P(SesServerEnding, TerminalIsRestoredAndStatusPassedOnHowEverItEnds) {
    const bool kitty = GetParam();
    const ending_case cases[] = {
        {"exit 0", {"exit 0"}, 0, false, 0},
        {"exit 3", {"exit 3"}, 0, false, 3},
        {"session 0 crashes", {"raise 6"}, 0, false, 128 + SIGABRT},  // not SIGSEGV: the sanitizers catch that one
        {"SIGTERM to the server", {"wait-file /nonexistent"}, SIGTERM, true, 128 + SIGTERM},
        {"SIGHUP to the server", {"wait-file /nonexistent"}, SIGHUP, true, 128 + SIGHUP},
        // Its fatal handler restores the terminal; the client says the
        // server is gone.
        {"the server crashes", {"wait-file /nonexistent"}, SIGBUS, true, 1},
        // The client detaches (restored by the server) and ends by the signal's number.
        {"SIGTERM to the client", {"wait-file /nonexistent"}, SIGTERM, false, 128 + SIGTERM},
        {"SIGHUP to the client", {"wait-file /nonexistent"}, SIGHUP, false, 128 + SIGHUP},
        // The server sees the client gone and restores the terminal itself.
        {"the client killed", {"wait-file /nonexistent"}, SIGKILL, false, 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        probe p;
        p.t.Set_Kitty_Protocol(kitty);
        p.t.Capture_Raw(true);
        std::vector<std::string> cmds = {"nocore", "start /bin/sh", "select 1", "mark up", "wait-file " + p.Path("go")};
        cmds.insert(cmds.end(), c.cmds.begin(), c.cmds.end());
        ASSERT_TRUE(p.Start(cmds));
        ASSERT_TRUE(p.Reported("up"));
        ASSERT_TRUE(p.t.Screen_Shows("probe$"));
        ASSERT_TRUE(p.t.Alt_Screen());
        // The keyboard protocol is settled: flags on the screen shown, or
        // modifyOtherKeys.
        ASSERT_TRUE(p.t.Screen_Holds([&] { return kitty ? p.t.Kitty_Flags() == 31 : p.t.Modify_Other_Keys() == 2; },
                                     "the keyboard protocol taken"));
        if (c.kill_signal && c.to_server) {
            ::kill(p.t.Server_Pid(), c.kill_signal);
        } else if (c.kill_signal) {
            p.t.Kill(c.kill_signal);
        } else {
            p.Go("go");
        }
        EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(c.status));
        // A client that was killed does not wait for the server to put the
        // terminal back: the server does so when it sees the client gone.
        EXPECT_TRUE(
            p.t.Screen_Holds([&] { return !p.t.Alt_Screen() && p.t.Dec_Mode(2004) != std::optional<bool>(true); },
                             "the terminal put back"));
        EXPECT_FALSE(p.t.Alt_Screen());
        EXPECT_TRUE(p.t.Cursor_Visible());
        EXPECT_EQ(p.t.Dec_Mode(1049), std::optional<bool>(false));
        EXPECT_EQ(p.t.Kitty_Flags(), 0);
        EXPECT_EQ(p.t.Modify_Other_Keys(), 0);
        EXPECT_NE(p.t.Dec_Mode(2004), std::optional<bool>(true));
        // Every push popped, each on its own screen.
        EXPECT_EQ(Count(p.t.Raw(), "\x1b[>31u"), Count(p.t.Raw(), "\x1b[<u")) << p.t.Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, SesServerEnding, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Kitty" : "Legacy"; });

// Bells among what the terminal was sent, those that end an OSC string
// aside.
int Bells(const std::string& raw) {
    int n = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw.compare(i, 2, "\x1b]") == 0) {
            const std::size_t end = raw.find_first_of("\a\x1b", i + 2);
            if (end == std::string::npos) break;
            i = end;
            continue;
        }
        if (raw[i] == '\a') ++n;
    }
    return n;
}

// A bell rung in front reaches the terminal; one rung in the background
// does not, but marks its session in the title until it is in front.
TEST(SesServer, ABellRingsInFrontAndMarksASessionBehind) {
    probe p;
    const std::string ring = p.Path("ring");
    ASSERT_TRUE(p.Start(
        {"title One", "start /bin/sh -c 'echo ONE; exec cat'", "title Two",
         "start /bin/sh -c 'while [ ! -e " + ring + " ]; do sleep 0.02; done; cat " + ring + "; exec cat'", "select 1",
         "mark one", "wait-file " + p.Path("g1"), "select 2", "mark two", "wait-file " + p.Path("g2"), "exit 0"}));
    ASSERT_TRUE(p.Reported("one"));
    ASSERT_TRUE(p.t.Screen_Shows("ONE"));
    p.t.Capture_Raw(true);
    {
        const std::string tmp = ring + ".tmp";
        std::ofstream(tmp) << "RANG\a\n";
        ASSERT_EQ(::rename(tmp.c_str(), ring.c_str()), 0);
    }
    ASSERT_TRUE(p.t.Wait_For([&] { return p.t.Title() == "One (bell: Two)"; })) << p.t.Title();
    EXPECT_EQ(Bells(p.t.Raw()), 0) << p.t.Dump();
    p.t.Send("\a\r");  // cat writes it back
    EXPECT_TRUE(p.t.Wait_For([&] { return Bells(p.t.Raw()) == 1; })) << p.t.Dump();
    p.Go("g1");
    ASSERT_TRUE(p.Reported("two"));
    ASSERT_TRUE(p.t.Screen_Shows("RANG"));
    EXPECT_TRUE(p.t.Wait_For([&] { return p.t.Title() == "Two"; })) << p.t.Title();
    p.Go("g2");
    EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(0));
}

// The cursor shape and colour the front program asked for reach the
// terminal, and the terminal gets its own back however the system ends.
TEST(SesServer, TheProgramsCursorLookReachesTheTerminalAndIsPutBack) {
    struct end_case {
        const char* name;
        int kill_signal;  // to the client; 0: session 0 exits
        int status;
    };
    const end_case cases[] = {
        {"exit", 0, 0},
        {"the server crashes", SIGBUS, 1},  // its fatal handler restores the terminal
        {"the client killed", SIGKILL, 128 + SIGKILL},
    };
    for (const end_case& c : cases) {
        SCOPED_TRACE(c.name);
        probe p;
        const std::string look = p.Path("look");
        std::ofstream(look) << "\x1b[5 q\x1b]12;red\aSHAPED\n";
        p.t.Capture_Raw(true);
        ASSERT_TRUE(p.Start({"nocore", "start /bin/sh -c 'cat " + look + "; exec cat'", "select 1", "mark up",
                             "wait-file " + p.Path("go"), "exit 0"}));
        ASSERT_TRUE(p.Reported("up"));
        ASSERT_TRUE(p.t.Screen_Shows("SHAPED"));
        ASSERT_TRUE(p.t.Wait_For([&] { return p.t.Raw().find("\x1b]12;red\a") != std::string::npos; })) << p.t.Dump();
        const std::size_t shaped = p.t.Raw().find("\x1b[5 q");
        ASSERT_NE(shaped, std::string::npos);
        if (c.kill_signal == SIGBUS) {
            ::kill(p.t.Server_Pid(), c.kill_signal);
        } else if (c.kill_signal) {
            p.t.Kill(c.kill_signal);
        } else {
            p.Go("go");
        }
        EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(c.status));
        EXPECT_TRUE(p.t.Screen_Holds([&] { return !p.t.Alt_Screen(); }, "the terminal put back"));
        EXPECT_TRUE(p.t.Wait_For([&] {
            return p.t.Raw().find("\x1b[0 q", shaped) != std::string::npos &&
                   p.t.Raw().find("\x1b]112\a", shaped) != std::string::npos;
        })) << p.t.Dump();
    }
}

// Puts text into a file that a session's program waits for, whole.
void Put_File(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    std::ofstream(tmp) << text;
    ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
}

// A session whose program waits for the file, shows it, then echoes.
std::string Shows_File(const std::string& path) {
    return "start /bin/sh -c 'while [ ! -e " + path + " ]; do sleep 0.02; done; cat " + path + "; exec cat'";
}

std::string Osc52(const std::string& data) { return "\x1b]52;c;" + data + "\a"; }

// The front program's clipboard writes reach the terminal, whole even when
// longer than a read of the pty; a background program's are dropped, and a
// query never reaches it. KORU_CLIPBOARD=off drops them all.
class SesServerClipboard : public testing::TestWithParam<bool> {};

TEST_P(SesServerClipboard, TheFrontProgramWritesItNeverReadsIt) {
    const bool on = GetParam();
    probe p;
    const std::string front = p.Path("front"), behind = p.Path("behind");
    std::vector<std::pair<std::string, std::string>> env;
    if (!on) env.emplace_back("KORU_CLIPBOARD", "off");
    ASSERT_TRUE(p.Start({"title One", Shows_File(front), "title Two", Shows_File(behind), "select 1", "mark one",
                         "wait-file " + p.Path("g1"), "exit 0"},
                        24, 80, env));
    ASSERT_TRUE(p.Reported("one"));
    p.t.Capture_Raw(true);
    Put_File(behind, Osc52("QkVISU5E") + "\a");
    // The bell's mark comes after the write, from the same output.
    ASSERT_TRUE(p.t.Wait_For([&] { return p.t.Title() == "One (bell: Two)"; })) << p.t.Title();
    const std::string big(40000, 'B');
    Put_File(front, Osc52("?") + Osc52("RlJPTlQ=") + "\x1b]52;c;bad!\a" + Osc52(big) + "FRONT DONE\n");
    ASSERT_TRUE(p.t.Screen_Shows("FRONT DONE"));
    const std::string raw = p.t.Raw();
    EXPECT_EQ(raw.find("QkVISU5E"), std::string::npos);
    EXPECT_EQ(raw.find("52;c;?"), std::string::npos);
    EXPECT_EQ(raw.find("bad!"), std::string::npos);
    EXPECT_EQ(raw.find(Osc52("RlJPTlQ=")) != std::string::npos, on);
    EXPECT_EQ(raw.find(Osc52(big)) != std::string::npos, on);
    EXPECT_EQ(raw.find("52;"), on ? raw.find(Osc52("RlJPTlQ=")) + 2 : std::string::npos);
    p.Go("g1");
    EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(Setting, SesServerClipboard, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "On" : "Off"; });

// The terminal's title shows the front program's own after the session's,
// clean, and follows a switch; the icon name is not shown.
TEST(SesServer, TheTitleShowsTheFrontProgramsOwn) {
    probe p;
    const std::string one = p.Path("one"), two = p.Path("two");
    ASSERT_TRUE(p.Start({"title One", Shows_File(one), "title Two", Shows_File(two), "select 1", "mark one",
                         "wait-file " + p.Path("g1"), "select 2", "mark two", "wait-file " + p.Path("g2"), "select 1",
                         "mark back", "wait-file " + p.Path("g3"), "exit 0"}));
    ASSERT_TRUE(p.Reported("one"));
    Put_File(one, "\x1b]2;vim\x7f file.c\a\x1b]1;icon\aONE\n");
    Put_File(two, "\x1b]0;make\x01 all\x1b\\TWO\n");
    ASSERT_TRUE(p.t.Screen_Shows("ONE"));
    EXPECT_TRUE(p.t.Wait_For([&] { return p.t.Title() == "One - vim file.c"; })) << p.t.Title();
    p.Go("g1");
    ASSERT_TRUE(p.Reported("two"));
    ASSERT_TRUE(p.t.Screen_Shows("TWO"));
    EXPECT_TRUE(p.t.Wait_For([&] { return p.t.Title() == "Two - make all"; })) << p.t.Title();
    p.Go("g2");
    ASSERT_TRUE(p.Reported("back"));
    EXPECT_TRUE(p.t.Wait_For([&] { return p.t.Title() == "One - vim file.c"; })) << p.t.Title();
    p.Go("g3");
    EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(0));
}

TEST(SesServer, TerminalModesAndFileFlagsComeBackExactly) {
    // The server shares the open terminal with the user's shell: its modes
    // and its blocking mode must be as they were, not merely usable.
    probe p;
    std::string script = "stty -g > " + p.Path("before") + "; " + SES_PROBE_PATH +
                         " 'start /bin/sh' 'select 1' 'exit 0'; " + "stty -g > " + p.Path("after") +
                         "; grep flags /proc/self/fdinfo/0 > " + p.Path("flags") + "; echo FINISHED; read x";
    ASSERT_TRUE(p.t.Start({"/bin/sh", "-c", script}, 24, 80, {{"KORU_INSTANCE", harness::Unique_Instance()}}));
    ASSERT_TRUE(p.t.Screen_Shows("FINISHED"));
    const std::string before = tests::Read_File(p.Path("before"));
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(before, tests::Read_File(p.Path("after")));
    std::string flags = tests::Read_File(p.Path("flags"));
    ASSERT_FALSE(flags.empty());
    long fl = std::strtol(flags.substr(flags.find(':') + 1).c_str(), nullptr, 8);
    EXPECT_EQ(fl & O_NONBLOCK, 0) << flags;
}

TEST(SesServer, ResizeReachesSessionsAndVioGetMode) {
    probe p;
    ASSERT_TRUE(p.Start({"start /bin/sh", "select 1", "mark up", "wait-file " + p.Path("go"), "getmode", "exit 0"}));
    ASSERT_TRUE(p.t.Screen_Shows("probe$"));
    p.t.Send("stty size\r");
    ASSERT_TRUE(p.t.Screen_Shows("24 80"));
    p.t.Resize(30, 100);
    p.t.Send("stty size\r");
    EXPECT_TRUE(p.t.Screen_Shows("30 100"));
    p.Go("go");
    EXPECT_TRUE(p.Reported("mode rc=0 rows=30 cols=100"));
    EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(0));
}

// A terminal that reports the largest size a pty can have: the sessions get
// the largest size the server supports, and the server goes on drawing.
TEST(SesServer, HugeTerminalSizeIsClampedNotFatal) {
    probe p;
    ASSERT_TRUE(p.Start({"start /bin/sh", "select 1", "mark up", "wait-file " + p.Path("go"), "getmode", "exit 0"}));
    ASSERT_TRUE(p.t.Screen_Shows("probe$"));
    p.t.Report_Size(65535, 65535);
    p.t.Send("stty size; seq 1 3000 | tail -n 1\r");
    EXPECT_TRUE(p.t.Screen_Shows("1000 1000"));
    EXPECT_TRUE(p.t.Screen_Shows("3000"));
    p.t.Resize(24, 80);
    p.t.Send("echo still-$((6*7))\r");
    EXPECT_TRUE(p.t.Screen_Shows("still-42"));
    p.Go("go");
    EXPECT_TRUE(p.Reported("mode rc=0 rows=24 cols=80"));
    EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(0));
}

// Children of pid, or those of them that are zombies.
int Children_Of(pid_t pid, bool zombies_only) {
    int n = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (ppid == pid && (state == 'Z' || !zombies_only)) ++n;
    }
    ::closedir(d);
    return n;
}
int Zombies_Of(pid_t pid) { return Children_Of(pid, true); }

TEST(SesServer, StartFailuresAndShortLivedSessions) {
    probe p;
    ASSERT_TRUE(p.Start({"start /nonexistent/program", "start /etc/passwd", "start /bin/true", "mark started",
                         "wait-file " + p.Path("go"), "select 1", "select 2", "select 0", "exit 0"}));
    ASSERT_TRUE(p.Reported("started"));
    std::string r = p.Report();
    EXPECT_NE(r.find("start rc=2 sid=0\n"), std::string::npos) << r;  // no such file
    EXPECT_NE(r.find("start rc=5 sid=0\n"), std::string::npos) << r;  // not executable
    EXPECT_NE(r.find("start rc=0 sid=1\n"), std::string::npos) << r;  // identifiers are not spent on failures
    // /bin/true ends at once: its session ends with its pty, and nothing of
    // it is left behind.
    EXPECT_TRUE(p.t.Wait_For([&] { return Zombies_Of(p.t.Server_Pid()) == 0; }));
    p.Go("go");
    EXPECT_TRUE(p.Reported("select rc=369"));
    EXPECT_NE(p.Report().find("select rc=369\nselect rc=369\nselect rc=0\n"), std::string::npos) << p.Report();
    EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(0));
}

// A pty the server cannot watch would be a session nobody reads: session
// 0's keeps the server from starting, a later one's fails that start (its
// holder hung up, its number not spent), and either is said.
struct watch_case {
    const char* what;
    int failing;  // which of the server's watches of a pty fails
    std::vector<std::string> cmds;
    std::vector<std::string> reported;  // in this order
    int status;
    std::string said;  // on the terminal once it has ended
};
const watch_case watch_cases[] = {
    {"session 0's",
     1,
     {"fail-watch 1", "getmode", "exit 0"},
     {},
     3,
     "the session server could not start: session 0 could not be watched: No space left on device"},
    {"a later session's",
     2,
     {"fail-watch 2", "start /bin/cat", "start /bin/cat", "mark started", "wait-file go", "exit 0"},
     {"start rc=8 sid=0", "start rc=0 sid=1", "started"},
     0,
     "a session could not be started: it could not be watched: No space left on device; 1 started"},
};

TEST(SesServer, APtyThatCannotBeWatchedIsNoSessionAndIsSaid) {
    for (const watch_case& c : watch_cases) {
        SCOPED_TRACE(c.what);
        probe p;
        std::vector<std::string> cmds = c.cmds;
        for (auto& cmd : cmds)
            if (cmd == "wait-file go") cmd = "wait-file " + p.Path("go");
        ASSERT_TRUE(p.Start(cmds, 24, 132));
        std::string expected;
        for (const auto& line : c.reported) expected += line + "\n";
        if (!c.reported.empty()) {
            ASSERT_TRUE(p.Reported(c.reported.back()));
            EXPECT_NE(p.Report().find(expected), std::string::npos) << p.Report();
            // Session 0's program and session 1's holder: the failed one's is gone.
            EXPECT_TRUE(p.t.Wait_For([&] { return Children_Of(p.t.Server_Pid(), false) == 2; })) << p.t.Dump();
            p.Go("go");
        }
        EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(c.status)) << p.t.Dump();
        EXPECT_NE(p.t.Screen_Text().find(c.said), std::string::npos) << p.t.Dump();
    }
}

TEST(SesServer, VideoWritesOutsideTheScreenOrPastARowWriteOnlyWhatFits) {
    probe p;
    ASSERT_TRUE(
        p.Start({"start /bin/cat", "wrt 0 75 1f ABCDEFGHIJ", "wrt 22 78 2f WXYZ", "wrt 30 0 2f NOPE", "chars 0 90 NOPE",
                 "ncell 23 70 50 51 1e", "wrt 23 78 2f WXYZ", "nchar 12 79 3 K", "cells 5 78 41074207430744074507",
                 "read 23 70 100", "read 24 0 10", "mark done", "wait-file " + p.Path("go"), "exit 0"}));
    ASSERT_TRUE(p.Reported("done"));
    // Characters and repeated cells stop at the row's end; a cell string
    // runs on into the next row.
    EXPECT_TRUE(p.t.Screen_Holds([&] { return p.t.Row_Text(0) == std::string(75, ' ') + "ABCDE"; }, "row 0"));
    EXPECT_EQ(p.t.Row_Text(1), "");
    EXPECT_EQ(p.t.Row_Text(12), std::string(79, ' ') + "K");
    EXPECT_EQ(p.t.Row_Text(13), "");
    EXPECT_EQ(p.t.Row_Text(5), std::string(78, ' ') + "AB");
    EXPECT_EQ(p.t.Row_Text(6), "CDE");
    EXPECT_EQ(p.t.Row_Text(22), std::string(78, ' ') + "WX");
    EXPECT_EQ(p.t.Row_Text(23), std::string(70, ' ') + "QQQQQQQQWX");
    EXPECT_EQ(p.t.Screen_Text().find("NOPE"), std::string::npos);
    EXPECT_EQ(p.t.Cell(0, 75).fg, 15);
    EXPECT_EQ(p.t.Cell(0, 75).bg, 4);  // PC 1 (blue) is ANSI 4
    std::string r = p.Report();
    EXPECT_NE(r.find("read rc=0 len=20 511e511e511e511e511e511e511e511e572f582f\n"), std::string::npos) << r;
    EXPECT_NE(r.find("read rc=358 len=0 \n"), std::string::npos) << r;
    p.Go("go");
    EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(0));
}

TEST(SesServer, KeysReachMonitorsThenKbdCharIn) {
    probe p;
    ASSERT_TRUE(p.Start({"tty prompt: ", "key", "monitor 2", "key", "key", "exit 0"}));
    ASSERT_TRUE(p.t.Screen_Shows("prompt:"));
    EXPECT_FALSE(p.t.Alt_Screen());  // nothing started yet: the output passes straight through
    p.t.Send("\x1b");
    ASSERT_TRUE(p.Reported("key rc=0 ch=1b scan=01"));
    ASSERT_TRUE(p.Reported("monitor rc=0,0"));
    p.t.Send("ab");
    EXPECT_TRUE(p.Reported("record rc=0 key=1e61"));
    EXPECT_TRUE(p.Reported("record rc=0 key=3062"));
    EXPECT_TRUE(p.Reported("key rc=0 ch=61 scan=1e"));
    EXPECT_TRUE(p.Reported("key rc=0 ch=62 scan=30"));
    EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(0));
}

TEST(SesServer, WithoutATerminalTheFirstCallFailsWithOneLine) {
    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::string probe_path = SES_PROBE_PATH;
    std::vector<std::string> args = {probe_path, "getmode", "tty x", "exit 0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, probe_path.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    auto Slurp = [](int fd) {
        std::string s;
        char buf[512];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return s;
    };
    std::string o = Slurp(out[0]), e = Slurp(err[0]);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(o, "mode rc=460 rows=0 cols=0\ntty rc=460\n");
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
    EXPECT_NE(e.find("terminal"), std::string::npos) << e;
}

}  // namespace
