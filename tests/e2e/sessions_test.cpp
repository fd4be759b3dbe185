// koru's sessions on a real terminal: start-up order and titles, SESSION in
// the shells, the way from session to session when shells end, the pop-up's
// way to koru's menu and its status listing, the session hot keys, a session
// program that cannot be started, and a second koru of the same instance.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "tests/e2e/e2e_util.h"

namespace {

using e2e::Echoed;
using e2e::Koru_Env;
using e2e::Title_Becomes;
using e2e::Type;
using e2e::Type_Line;
using harness::terminal;
using namespace std::chrono_literals;

using e2e::COLS;
using e2e::ROWS;

using e2e::Session_Answers;
using e2e::Title_Of;

// The titles the server set on the terminal (OSC 0 and 2), in order,
// without repeats and without the empty title of koru's own session.
std::vector<std::string> Titles_Set(const std::string& raw) {
    std::vector<std::string> titles;
    for (std::size_t at = 0; (at = raw.find("\x1b]", at)) != std::string::npos;) {
        at += 2;
        if (raw.compare(at, 2, "0;") != 0 && raw.compare(at, 2, "2;") != 0) continue;
        at += 2;
        std::size_t end = raw.find_first_of("\x07\x1b", at);
        if (end == std::string::npos) break;
        std::string title = raw.substr(at, end - at);
        if (!title.empty() && (titles.empty() || titles.back() != title)) titles.push_back(title);
        at = end;
    }
    return titles;
}

TEST(KoruSessions, ThreeSessionsStartTwoThreeOneWithOneInFront) {
    terminal t;
    t.Capture_Raw(true);
    ASSERT_TRUE(t.Start({KORU_PATH, "-3"}, ROWS, COLS, Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}})));
    ASSERT_TRUE(Session_Answers(t, 1, "one"));
    EXPECT_TRUE(t.Alt_Screen());
    EXPECT_EQ(Titles_Set(t.Raw()), (std::vector<std::string>{Title_Of(2), Title_Of(3), Title_Of(1)})) << t.Dump();
}

TEST(KoruSessions, KeysTypedDuringStartUpGoToASessionNotToTheMenu) {
    terminal t;
    ASSERT_TRUE(t.Start({KORU_PATH, "-3"}, ROWS, COLS, Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}})));
    // Typed at once, before any session can be in front (and before the
    // terminal is asked for its keyboard protocol); a q and a Y in koru's
    // menu would end everything.
    t.Send("echo EARLY-qY\r");
    // The line reached a session, the first one in front (2) or session 1,
    // and ran there: its output stands on a row of its own or after the
    // prompt that the shell printed after the echo of the keys typed ahead.
    auto Ran_Here = [&] {
        for (int row = 0; row < t.Rows(); ++row) {
            std::string text = t.Row_Text(row);
            if (text.ends_with("EARLY-qY") && text.find("echo") == std::string::npos) return true;
        }
        return false;
    };
    // A session's shell runs what was typed ahead into it before a line
    // typed now: once it has answered that, its screen says whether the
    // early line ran there. (The answer starts a row of its own wherever
    // the prompt stands: the early line may still be running.)
    auto Answers = [&](int n) -> ::testing::AssertionResult {
        if (auto r = Title_Becomes(t, Title_Of(n)); !r) return r;
        const std::string tag = "answer" + std::to_string(n);
        Type_Line(t, "echo; echo \"" + tag + ":$SESSION:\"");
        if (Echoed(t, tag) == std::to_string(n)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "session " << n << " did not answer\n" << t.Dump();
    };
    ASSERT_TRUE(Answers(1));
    const bool in_one = Ran_Here();
    t.Send(e2e::Sys_Rq(t));
    ASSERT_TRUE(Answers(2));
    const bool in_two = Ran_Here();
    EXPECT_NE(in_one, in_two) << t.Dump();
    // Nothing of it waits for koru's menu, which asks and waits: a q and a Y
    // read there would end koru before it reads the digit typed now.
    ASSERT_TRUE(e2e::Open_Menu(t, e2e::Ctrl_Lshift_F1(t), 2));
    Type(t, "3");
    ASSERT_TRUE(Session_Answers(t, 3, "three"));
    EXPECT_FALSE(t.Wait_Exit(0ms)) << t.Dump();
}

struct session_var_case {
    const char* name;
    std::optional<std::string> inherited;  // nullopt: not in the environment
    std::string seen;                      // what session 1's shell sees
};

void PrintTo(const session_var_case& c, std::ostream* os) { *os << c.name; }

class KoruSessionVariable : public testing::TestWithParam<session_var_case> {};

TEST_P(KoruSessionVariable, ShellSeesTheSessionDigitInPlaceOfTheFirstCharacter) {
    const auto& c = GetParam();
    e2e::env_list extra;
    if (c.inherited) extra.emplace_back("SESSION", *c.inherited);
    else ::unsetenv("SESSION");  // the harness passes our environment on
    terminal t;
    ASSERT_TRUE(t.Start({KORU_PATH}, ROWS, COLS, Koru_Env(harness::Unique_Instance(), extra)));
    ASSERT_TRUE(e2e::At_Prompt(t));
    Type_Line(t, "echo \"var:${SESSION-unset}:\"");
    EXPECT_EQ(Echoed(t, "var"), c.seen) << t.Dump();
    Type_Line(t, "exit");
    EXPECT_EQ(t.Wait_Exit(10s), 0) << t.Dump();
}

INSTANTIATE_TEST_SUITE_P(Cases, KoruSessionVariable,
                         testing::Values(session_var_case{"Zero", "0", "1"},
                                         session_var_case{"TwoCharacters", "x9", "19"},
                                         session_var_case{"Unset", std::nullopt, "unset"}),
                         [](const testing::TestParamInfo<session_var_case>& i) { return i.param.name; });

class KoruExit : public testing::TestWithParam<bool> {};

TEST_P(KoruExit, EachExitShowsTheNextLiveSessionAndTheLastEndsKoru) {
    terminal t;
    t.Set_Kitty_Protocol(GetParam());
    // The user's own keyboard flags (kitty) must come back as they were, not
    // merely to 0.
    ASSERT_TRUE(t.Start({"/bin/sh", "-c", std::string("printf '\\033[>1u'; exec '") + KORU_PATH + "' -3"}, ROWS, COLS,
                        Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}})));
    ASSERT_TRUE(Session_Answers(t, 1, "one"));
    Type_Line(t, "exit");
    ASSERT_TRUE(Session_Answers(t, 2, "two"));
    Type_Line(t, "exit");
    ASSERT_TRUE(Session_Answers(t, 3, "three"));
    Type_Line(t, "exit");
    EXPECT_EQ(t.Wait_Exit(10s), 0) << t.Dump();
    EXPECT_FALSE(t.Alt_Screen()) << t.Dump();
    EXPECT_TRUE(t.Cursor_Visible());
    EXPECT_EQ(t.Kitty_Flags(), GetParam() ? 1 : 0);
    EXPECT_EQ(t.Modify_Other_Keys(), 0);
    EXPECT_NE(t.Dec_Mode(2004), std::optional<bool>(true));  // bracketed paste
}

INSTANTIATE_TEST_SUITE_P(Protocols, KoruExit, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return e2e::Protocol_Name(i.param); });

TEST(KoruNamesFile, TraceNamesTheFileAndKoruGoesOn) {
    const e2e::temp_dir tmp;
    const std::string& dir = tmp.path;
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/names.txt") << "set F1 from-the-file\n";
    terminal t;
    ASSERT_TRUE(t.Start({"/bin/sh", "-c", "cd '" + dir + "' && exec '" + KORU_PATH + "' -t -Q names.txt"}, ROWS, COLS,
                        Koru_Env(harness::Unique_Instance())));
    ASSERT_TRUE(t.Screen_Shows("Escape to quit:"));
    int name = e2e::Row_Starting(t, "shmem_name = '");
    int qptr = e2e::Row_Starting(t, "qptr = '");
    int status = e2e::Row_Starting(t, "d = ");
    ASSERT_GE(qptr, 0) << t.Dump();
    EXPECT_EQ(t.Row_Text(qptr), "qptr = 'names.txt'");
    EXPECT_TRUE(name >= 0 && name < qptr && qptr < status) << t.Dump();
    EXPECT_EQ(t.Row_Text(status), "d = 0");

    Type(t, "x");  // any key but Esc goes on
    ASSERT_TRUE(e2e::At_Prompt(t));
    EXPECT_TRUE(Title_Becomes(t, Title_Of(1)));
    Type_Line(t, "exit");
    EXPECT_EQ(t.Wait_Exit(10s), 0) << t.Dump();
}

// The pop-up hot key, Ctrl and left Shift with a letter or with F1.
struct hot_key_case {
    bool kitty;
    bool f1;
};

void PrintTo(const hot_key_case& c, std::ostream* os) {
    *os << e2e::Protocol_Name(c.kitty) << (c.f1 ? " F1" : " letter");
}

std::string Hot_Key_Name(const testing::TestParamInfo<hot_key_case>& i) {
    return e2e::Protocol_Name(i.param.kitty) + (i.param.f1 ? "F1" : "Letter");
}

std::string Popup_Key(const terminal& t, const hot_key_case& c) {
    return c.f1 ? e2e::Ctrl_Lshift_F1(t) : e2e::Ctrl_Lshift_Letter(t, 'k');
}

class KoruMenu : public testing::TestWithParam<hot_key_case> {};

TEST_P(KoruMenu, PopupZeroKeyShowsTheStatusListingOfTheLiveSessions) {
    terminal t;
    t.Set_Kitty_Protocol(GetParam().kitty);
    ASSERT_TRUE(t.Start({KORU_PATH, "-3"}, ROWS, COLS, Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}})));
    ASSERT_TRUE(Session_Answers(t, 1, "one"));

    // Each session's nima is a child of the server, its shell a child of that nima.
    auto nimas = e2e::Children_Running(t.Server_Pid(), NIMA_PATH);
    ASSERT_EQ(nimas.size(), 3u) << e2e::Describe(e2e::Descendants(t.Server_Pid()));
    std::map<unsigned, unsigned> shell_of;  // nima's pid -> its shell's, both cut to 16 bits
    for (const auto& n : nimas) {
        auto kids = e2e::Children(n.pid);
        ASSERT_EQ(kids.size(), 1u) << e2e::Describe(kids);
        shell_of[static_cast<unsigned>(n.pid) & 0xFFFF] = static_cast<unsigned>(kids[0].pid) & 0xFFFF;
    }

    ASSERT_TRUE(e2e::Open_Menu(t, Popup_Key(t, GetParam()), 1));
    auto lines = e2e::Listing(t);
    ASSERT_EQ(lines.size(), 3u) << t.Dump();
    std::set<unsigned> sids;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& l = lines[i];
        EXPECT_EQ(l.session, static_cast<int>(i) + 1) << t.Dump();
        EXPECT_EQ(l.stat, 1u);
        EXPECT_NE(l.sid, 0u);
        sids.insert(l.sid);
        ASSERT_TRUE(shell_of.contains(l.pid)) << "Pid " << std::hex << l.pid << " is no session's nima\n" << t.Dump();
        EXPECT_EQ(l.kid_pid, shell_of[l.pid]) << "session " << l.session;
    }
    EXPECT_EQ(sids.size(), 3u) << "session identifiers are not distinct\n" << t.Dump();

    // Esc goes back to the session that was current.
    Type(t, "\x1b");
    ASSERT_TRUE(Session_Answers(t, 1, "back"));
}

INSTANTIATE_TEST_SUITE_P(HotKeys, KoruMenu,
                         testing::Values(hot_key_case{false, false}, hot_key_case{false, true},
                                         hot_key_case{true, false}, hot_key_case{true, true}),
                         Hot_Key_Name);

TEST_P(KoruMenu, NamesFileTextsShowInThePopup) {
    const e2e::temp_dir tmp;
    const std::string& dir = tmp.path;
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/names.txt") << "set F1 from-the-file\nset f3 third one\n";
    terminal t;
    t.Set_Kitty_Protocol(GetParam().kitty);
    ASSERT_TRUE(t.Start({"/bin/sh", "-c", "cd '" + dir + "' && exec '" + KORU_PATH + "' -Q names.txt"}, ROWS, COLS,
                        Koru_Env(harness::Unique_Instance())));
    ASSERT_TRUE(e2e::At_Prompt(t));
    t.Send(Popup_Key(t, GetParam()));
    ASSERT_TRUE(t.Screen_Shows("session 1"));
    // Page 0 holds F1-F9 on rows 6-14, label at column 17, text from column 20.
    EXPECT_TRUE(t.Screen_Holds([&] { return t.Row_Text(6).substr(17).starts_with("F1 from-the-file"); }, "F1's text"));
    // The rows are drawn one video call at a time: wait for this one too.
    EXPECT_TRUE(t.Screen_Holds([&] { return t.Row_Text(8).substr(17).starts_with("F3 third one"); }, "F3's text"));
    Type(t, "\x1b");
    EXPECT_TRUE(t.Screen_Holds([&] { return t.Screen_Text().find("from-the-file") == std::string::npos; },
                               "the pop-up closed"));
    Type_Line(t, "exit");
    EXPECT_EQ(t.Wait_Exit(10s), 0) << t.Dump();
}

class KoruHotKeys : public testing::TestWithParam<bool> {};

TEST_P(KoruHotKeys, PrintScreenGoesBackAndSysRqToTheNextLiveSession) {
    terminal t;
    t.Set_Kitty_Protocol(GetParam());
    ASSERT_TRUE(t.Start({KORU_PATH, "-3"}, ROWS, COLS, Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}})));
    ASSERT_TRUE(Session_Answers(t, 1, "a"));
    // Sessions started 2, 3, 1: the one before 1 was 3.
    t.Send(e2e::Print_Screen(t));
    ASSERT_TRUE(Session_Answers(t, 3, "b"));
    t.Send(e2e::Print_Screen(t));
    ASSERT_TRUE(Session_Answers(t, 1, "c"));
    // Next live: 2, 3, then round to 1. A hot key that reached a shell
    // would spoil the line typed after it.
    t.Send(e2e::Sys_Rq(t));
    ASSERT_TRUE(Session_Answers(t, 2, "d"));
    t.Send(e2e::Sys_Rq(t));
    ASSERT_TRUE(Session_Answers(t, 3, "e"));
    Type_Line(t, "exit");  // session 3 ends: 1 is next
    ASSERT_TRUE(Session_Answers(t, 1, "f"));
    t.Send(e2e::Sys_Rq(t));
    ASSERT_TRUE(Session_Answers(t, 2, "g"));
    t.Send(e2e::Sys_Rq(t));  // skips the dead 3
    ASSERT_TRUE(Session_Answers(t, 1, "h"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, KoruHotKeys, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return e2e::Protocol_Name(i.param); });

TEST(KoruStartFailure, MissingSessionProgramEndsWithCodeThree) {
    terminal t;
    ASSERT_TRUE(t.Start({KORU_PATH, "-p", "/nonexistent/nima"}, ROWS, COLS, Koru_Env(harness::Unique_Instance())));
    EXPECT_TRUE(t.Screen_Shows("Make_Session error!"));
    EXPECT_EQ(t.Row_Text(0), "Make_Session error!") << t.Dump();
    EXPECT_EQ(t.Wait_Exit(10s), 3) << t.Dump();
    EXPECT_FALSE(t.Alt_Screen()) << t.Dump();
    EXPECT_TRUE(t.Cursor_Visible());
    EXPECT_EQ(t.Modify_Other_Keys(), 0);
}

TEST(KoruSecondInstance, RefusedWithOneLineWhileTheFirstRunsOn) {
    const std::string instance = harness::Unique_Instance();
    terminal first;
    ASSERT_TRUE(first.Start({KORU_PATH}, ROWS, COLS, Koru_Env(instance, {{"SESSION", "0"}})));
    ASSERT_TRUE(Session_Answers(first, 1, "before"));

    terminal second;
    second.Capture_Raw(true);
    ASSERT_TRUE(second.Start({KORU_PATH, "-2"}, ROWS, COLS, Koru_Env(instance)));
    EXPECT_EQ(second.Wait_Exit(10s), 4) << second.Dump();
    // One line of plain text (the pty turns its line feed into CR LF), and
    // nothing done to the terminal.
    const std::string& said = second.Raw();
    ASSERT_TRUE(said.ends_with("\r\n")) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
    EXPECT_NE(said.find("koru"), std::string::npos) << said;
    EXPECT_FALSE(second.Alt_Screen());

    // The first koru's sessions and shared block are untouched: its slot
    // still says live (a shell would answer all the same).
    ASSERT_TRUE(Session_Answers(first, 1, "after"));
    ASSERT_TRUE(e2e::Open_Menu(first, e2e::Ctrl_Lshift_Letter(first, 'k'), 1));
    auto lines = e2e::Listing(first);
    ASSERT_EQ(lines.size(), 1u) << first.Dump();
    EXPECT_EQ(lines[0].session, 1);
    EXPECT_EQ(lines[0].stat, 1u);
    Type(first, "\x1b");
    ASSERT_TRUE(Session_Answers(first, 1, "again"));
    Type_Line(first, "exit");
    EXPECT_EQ(first.Wait_Exit(10s), 0) << first.Dump();
}

}  // namespace
