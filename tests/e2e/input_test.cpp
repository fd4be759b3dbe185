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

using e2e::Title_Of;

::testing::AssertionResult Protocol_Settled(terminal& t, bool kitty) {
    return t.Screen_Holds([&] { return kitty ? t.Kitty_Flags() == 31 : t.Modify_Other_Keys() == 2; },
                          "the keyboard protocol taken");
}

// koru with n sessions, session 1 in front at its prompt, the protocol
// settled; shell the sessions' shell.
::testing::AssertionResult Start_Koru(terminal& t, bool kitty, int n = 1, const std::string& shell = "/bin/sh",
                                      e2e::env_list extra = {}) {
    t.Set_Kitty_Protocol(kitty);
    extra.emplace_back("SESSION", "0");
    extra.emplace_back("INPUTRC", "/dev/null");
    e2e::env_list env = Koru_Env(harness::Unique_Instance(), extra);
    for (auto& [name, value] : env)
        if (name == "SHELL") value = shell;
    std::string sessions = "-";
    sessions += std::to_string(n);
    if (!t.Start({KORU_PATH, sessions}, ROWS, COLS, env)) return ::testing::AssertionFailure() << "koru did not start";
    if (auto r = Protocol_Settled(t, kitty); !r) return r;
    if (auto r = e2e::Title_Becomes(t, Title_Of(1)); !r) return r;
    // bash takes its prompt from the system's start-up files.
    if (shell != "/bin/sh") Type_Line(t, "PS1='" + std::string(e2e::PROMPT) + "'; unset PROMPT_COMMAND");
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

// Once the shell is back at its prompt (a line typed before would run on
// behind the last one's output), it reads one line and prints its bytes in
// hex between "tag:" and ":".
::testing::AssertionResult Read_Line_As_Hex(terminal& t, const std::string& tag) {
    if (auto r = e2e::At_Prompt(t); !r) return r;
    Type_Line(t, "IFS= read -r x; printf '" + tag + ":%s:\\n' \"$(printf %s \"$x\" | od -An -tx1 | tr -d ' \\n')\"");
    return ::testing::AssertionSuccess();
}

class KoruInput : public testing::TestWithParam<bool> {};

// "ünï 日本 😀 ß" as each protocol delivers it: with the progressive
// protocol as kitty sends it on a German layout and through an input method
// (a key code, a dead key, a key of its own, plain UTF-8, a text without a
// key, the associated text), in the legacy one as UTF-8.
TEST_P(KoruInput, TextOfAnyScriptReachesTheProgramAsItsUtf8) {
    terminal t;
    ASSERT_TRUE(Start_Koru(t, GetParam()));
    const std::string text = "\xc3\xbcn\xc3\xaf \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc3\x9f";
    ASSERT_TRUE(Read_Line_As_Hex(t, "hex"));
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

    // With Caps Lock on, letters beyond ASCII are capitals as the layout
    // makes them (kitty 0.26.5 sends their key code, no text), and so is a
    // dead key's capital; in the legacy protocol the terminal sends the
    // capitals themselves.
    const std::string capitals = "\xc3\x9c\xd0\x90\xc3\xbc\xc3\x8a";  // "ÜАüÊ"
    ASSERT_TRUE(Read_Line_As_Hex(t, "caps"));
    if (e2e::Kitty_Events(t))
        t.Send(
            "\x1b[57358u\x1b[57358;65:3u\x1b[252::91;65u\x1b[252::91;65:3u\x1b[1072::102;65u"
            "\x1b[1072::102;65:3u\x1b[57441;65u\x1b[252::91;66u\x1b[252::91;66:3u\x1b[57441;66:3u"
            "\x1b[57358;65u\x1b[57358;1:3u\x1b[57441u\x1b[202:69:101;2u\x1b[202:69:101;2:3u\x1b[57441;2:3u");
    else t.Send(capitals);
    Type(t, "\r");
    EXPECT_EQ(Echoed(t, "caps"), Hex(capitals)) << t.Dump();
}

// A paste as the terminal sends it: bracketed, since the server asks for that.
std::string Pasted(std::string_view text) { return "\x1b[200~" + std::string(text) + "\x1b[201~"; }

// The shell in front runs `cat -v` on a raw terminal (signals kept, so
// Ctrl+C ends it), after the program has asked for bracketed paste or not.
::testing::AssertionResult Show_Input_Bytes(terminal& t, bool bracketed) {
    Type_Line(t, std::string("stty raw -echo isig; ") + (bracketed ? "printf '\\033[?2004h'; " : "") +
                     "echo RE\"\"ADY; cat -v; stty sane");
    return t.Screen_Shows("READY");
}

// The paste markers reach the session's program exactly when it asked for
// them; the terminal has bracketed paste on either way.
TEST_P(KoruInput, APasteIsBracketedExactlyWhenTheProgramAskedForIt) {
    for (bool bracketed : {true, false}) {
        SCOPED_TRACE(bracketed ? "asked for" : "not asked for");
        terminal t;
        ASSERT_TRUE(Start_Koru(t, GetParam()));
        EXPECT_EQ(t.Dec_Mode(2004), std::optional<bool>(true));
        ASSERT_TRUE(Show_Input_Bytes(t, bracketed));
        t.Send(Pasted("one\rtwo \xc3\xa9"));
        Type(t, "z");
        const std::string want = bracketed ? "^[[200~one^Mtwo M-CM-)^[[201~z" : "one^Mtwo M-CM-)z";
        EXPECT_TRUE(t.Screen_Shows(want));
    }
}

// A crafted paste: a false end marker, then the bytes of the pop-up hot key,
// of SysRq and a command. All of it is text for the program in front; only
// the terminal's own end marker ends the paste, and keys after it are keys.
TEST_P(KoruInput, NothingInAPasteIsReadAsAKey) {
    terminal t;
    ASSERT_TRUE(Start_Koru(t, GetParam(), 2));
    ASSERT_TRUE(Show_Input_Bytes(t, false));
    t.Send(Pasted("a\x1b[201~\x1b[1;6P\x1b[6;3~\x1b[57442u\x1b[57441;5u\x1b[1;6Pecho pwned\r"));
    EXPECT_TRUE(t.Screen_Shows("a^[[1;6P^[[6;3~^[[57442u^[[57441;5u^[[1;6Pecho pwned^M"));
    EXPECT_EQ(t.Title(), Title_Of(1));
    Type(t, "z");
    EXPECT_TRUE(t.Screen_Shows("pwned^Mz"));
    EXPECT_EQ(t.Title(), Title_Of(1));
    // The pop-up never opened: its title row is nowhere.
    EXPECT_EQ(t.Screen_Text().find("session 1"), std::string::npos) << t.Dump();
    t.Send(e2e::Sys_Rq(t));
    EXPECT_TRUE(e2e::Title_Becomes(t, Title_Of(2)));
}

// bash asks for bracketed paste: a paste of two lines waits on its command
// line for Enter, as in a terminal of its own, and runs both then.
TEST_P(KoruInput, BashHoldsAPastedLineForEnter) {
    terminal t;
    ASSERT_TRUE(Start_Koru(t, GetParam(), 1, "/bin/bash"));
    Type_Line(t, "unset HISTFILE; bind 'set enable-bracketed-paste on'; echo RE\"\"ADY");
    ASSERT_TRUE(t.Screen_Shows("READY"));
    ASSERT_TRUE(e2e::At_Prompt(t));
    t.Send(Pasted("echo o\"\"ne\recho t\"\"wo"));
    // A comment typed after the paste: once bash shows it, it has taken
    // everything sent before it.
    Type(t, " #held");
    ASSERT_TRUE(t.Screen_Shows("#held"));
    const auto Ran = [&](const std::string& word) { return e2e::Row_Starting(t, word) >= 0; };
    EXPECT_FALSE(Ran("one")) << t.Dump();
    EXPECT_TRUE(t.Screen_Shows("echo t\"\"wo #held"));
    Type(t, "\r");
    EXPECT_TRUE(t.Screen_Holds([&] { return Ran("one") && Ran("two"); }, "both lines run"));
}

// A paste passes nima's monitor: its text is nima's typed line, as typed
// text is, which the pop-up shows.
TEST_P(KoruInput, APasteIsNimasTypedLine) {
    terminal t;
    ASSERT_TRUE(Start_Koru(t, GetParam()));
    const int prompt_row = t.Cursor().first;
    t.Send(Pasted("zq-pasted"));
    ASSERT_TRUE(t.Screen_Shows("zq-pasted"));
    t.Send(e2e::Ctrl_Lshift_F1(t));
    ASSERT_TRUE(t.Screen_Shows("session 1"));
    EXPECT_TRUE(t.Screen_Holds(
        [&] {
            for (int row = 0; row < t.Rows(); ++row)
                if (row != prompt_row && t.Row_Text(row).find("zq-pasted") != std::string::npos) return true;
            return false;
        },
        "the pasted text in the pop-up"));
}

// The sessions' programs talk to the server's emulator, not to the user's
// kitty: TERM names what the emulator is, COLORTERM follows the user's
// terminal, and the size (in pixels too, where the terminal reports it)
// comes from the window size and from the emulator's answers.
TEST_P(KoruInput, SessionsSeeTheTerminalTheyReallyHave) {
    for (bool true_colour : {true, false}) {
        SCOPED_TRACE(true_colour ? "true colour" : "no true colour");
        terminal t;
        t.Set_Pixel_Size(800, 400);
        ASSERT_TRUE(Start_Koru(t, GetParam(), 1, "/bin/sh",
                               {{"TERM", "xterm-kitty"}, {"COLORTERM", true_colour ? "truecolor" : ""}}));
        Type_Line(t, "echo \"env:$TERM/${COLORTERM-none}/$(tput colors)/$(tput lines)x$(tput cols):\"");
        EXPECT_EQ(Echoed(t, "env"),
                  std::string("xterm-256color/") + (true_colour ? "truecolor" : "none") + "/256/25x80");
        ASSERT_TRUE(e2e::At_Prompt(t));
        Type_Line(t,
                  "echo \"ws:$(perl -e '$w = \"\\0\" x 8; ioctl(STDIN, 0x5413, $w); print join(\",\", unpack(\"S4\", "
                  "$w))'):\"");
        EXPECT_EQ(Echoed(t, "ws"), "25,80,800,400");
        ASSERT_TRUE(e2e::At_Prompt(t));
        // The three answers are 32 bytes; read byte by byte, as they may come
        // in parts on a loaded machine (the rest would be echoed after stty sane).
        Type_Line(t,
                  "stty raw -echo min 0 time 10; printf '\\033[18t\\033[14t\\033[16t'; "
                  "a=$(dd bs=1 count=32 2>/dev/null | od -An -c | tr -d ' \\n'); stty sane; echo \"ans:$a:\"");
        EXPECT_EQ(Echoed(t, "ans"), "033[8;25;80t033[4;400;800t033[6;16;10t");
    }
}

// Alt+PgDn (SysRq) and a command in one burst, as tmux send-keys or a fast
// typist sends them: the command runs in the session that comes to the
// front, not in the one the switch left; and back with Alt+PgUp.
TEST_P(KoruInput, KeysTypedRightAfterASwitchGoToTheNewSession) {
    terminal t;
    ASSERT_TRUE(Start_Koru(t, GetParam(), 2));
    const int f = t.Kitty_Flags();
    t.Send(e2e::Sys_Rq(t) + harness::kitty_type("echo \"where:$SESSION:\"\r", f));
    EXPECT_EQ(Echoed(t, "where"), "2") << t.Dump();
    EXPECT_EQ(t.Title(), Title_Of(2));
    ASSERT_TRUE(e2e::At_Prompt(t));
    t.Send(e2e::Print_Screen(t) + harness::kitty_type("echo \"back:$SESSION:\"\r", f));
    EXPECT_EQ(Echoed(t, "back"), "1") << t.Dump();
    EXPECT_EQ(t.Title(), Title_Of(1));
}

// Ctrl+C ends cat; the shell's line then ends with a line feed (the
// terminal is still raw) and makes the terminal sane.
void End_Cat(terminal& t) {
    Type(t, "\x03");
    // What is typed before the shell is back would go to cat or be flushed.
    EXPECT_TRUE(t.Screen_Holds([&] { return t.Row_Text(t.Cursor().first).ends_with(e2e::PROMPT_SHOWN); }, "a prompt"));
    Type(t, "stty sane");
    t.Send(e2e::Kitty_Events(t) ? harness::kitty_key('j', harness::MOD_CTRL) : std::string("\n"));
    // The next prompt stands beside the first: the line feed went out raw.
    EXPECT_TRUE(t.Screen_Holds([&] { return t.Row_Text(t.Cursor().first).ends_with("sh$ sh$"); }, "the next prompt"));
}

bool Mouse_Asked(const terminal& t, int mode) { return t.Dec_Mode(mode) == true && t.Dec_Mode(1006) == true; }
bool No_Mouse_Asked(const terminal& t) {
    for (int mode : {1000, 1002, 1003, 1006})
        if (t.Dec_Mode(mode) == true) return false;
    return true;
}

// A program that asks for mouse reports gets them, in the encoding it asked
// for; the terminal is asked for them only while that session is in front,
// and for none otherwise, so its own selection works.
TEST_P(KoruInput, TheMouseReachesAProgramThatAskedForIt) {
    terminal t;
    ASSERT_TRUE(Start_Koru(t, GetParam(), 2));
    EXPECT_TRUE(No_Mouse_Asked(t));
    Type_Line(t, "stty raw -echo isig; printf '\\033[?1002h\\033[?1006h'; echo RE\"\"ADY; cat -v");
    ASSERT_TRUE(t.Screen_Shows("READY"));
    ASSERT_TRUE(t.Screen_Holds([&] { return Mouse_Asked(t, 1002); }, "button-event tracking asked for"));
    // A drag from (4, 9) to (4, 10), then the wheel.
    t.Send(harness::sgr_mouse(0, 4, 9, true) + harness::sgr_mouse(32, 4, 10, true) +
           harness::sgr_mouse(0, 4, 10, false));
    t.Wheel(true, 2, 3);
    EXPECT_TRUE(t.Screen_Shows("^[[<0;10;5M^[[<32;11;5M^[[<0;11;5m^[[<64;4;3M"));
    t.Send(e2e::Sys_Rq(t));
    ASSERT_TRUE(e2e::Title_Becomes(t, Title_Of(2)));
    EXPECT_TRUE(t.Screen_Holds([&] { return No_Mouse_Asked(t); }, "no mouse reports asked for"));
    t.Send(e2e::Print_Screen(t));
    ASSERT_TRUE(e2e::Title_Becomes(t, Title_Of(1)));
    EXPECT_TRUE(t.Screen_Holds([&] { return Mouse_Asked(t, 1002); }, "tracking asked for again"));
    // Each session's nima took a switch key, and no key has passed it since:
    // a click goes to the program all the same.
    t.Send(harness::sgr_mouse(0, 6, 2, true) + harness::sgr_mouse(0, 6, 2, false));
    EXPECT_TRUE(t.Screen_Shows("^[[<0;3;7M^[[<0;3;7m")) << t.Dump();
    // Not while the pop-up is over the screen; again once it has closed.
    t.Send(e2e::Ctrl_Lshift_F1(t));
    ASSERT_TRUE(t.Wait_Text("Ret Esc ?"));
    t.Send(harness::sgr_mouse(0, 7, 3, true) + harness::sgr_mouse(0, 7, 3, false));
    Type(t, "\x1b");
    ASSERT_TRUE(t.Screen_Holds([&] { return t.Screen_Text().find("Ret Esc ?") == std::string::npos; }, "closed"));
    t.Send(harness::sgr_mouse(0, 8, 4, true) + harness::sgr_mouse(0, 8, 4, false));
    // (The reports wrap at the screen's edge: the last is looked for alone.)
    EXPECT_TRUE(t.Screen_Shows("^[[<0;5;9m")) << t.Dump();
    EXPECT_EQ(t.Screen_Text().find("<0;4;8"), std::string::npos) << "a click under the pop-up reached the program";
    // The program asks for the X10 encoding now: libvterm's encoder follows.
    End_Cat(t);
    Type_Line(t, "stty raw -echo isig; printf '\\033[?1006l\\033[?1002l\\033[?1000h'; echo SE\"\"T; cat -v");
    ASSERT_TRUE(t.Screen_Shows("SET"));
    ASSERT_TRUE(t.Screen_Holds([&] { return Mouse_Asked(t, 1000) && t.Dec_Mode(1002) == false; }, "click tracking"));
    t.Send(harness::sgr_mouse(0, 4, 9, true) + harness::sgr_mouse(0, 4, 9, false));
    EXPECT_TRUE(t.Screen_Shows("^[[M *%^[[M#*%"));
    End_Cat(t);
    Type_Line(t, "printf '\\033[?1000l'");
    EXPECT_TRUE(t.Screen_Holds([&] { return No_Mouse_Asked(t); }, "no mouse reports asked for"));
}

// A program that asks for the mouse with one sequence of several modes, as
// ncurses does for xterm-256color (htop: XM, "\e[?1006;1000h"), gets a
// click in the encoding it asked for, and gives the mouse up the same way.
TEST_P(KoruInput, AModeListAsksForTheMouse) {
    terminal t;
    ASSERT_TRUE(Start_Koru(t, GetParam()));
    Type_Line(t, "stty raw -echo isig; printf '\\033[?1006;1000h'; echo RE\"\"ADY; cat -v");
    ASSERT_TRUE(t.Screen_Shows("READY"));
    ASSERT_TRUE(t.Screen_Holds([&] { return Mouse_Asked(t, 1000) && t.Dec_Mode(1002) != true; }, "click tracking"));
    t.Send(harness::sgr_mouse(0, 4, 9, true) + harness::sgr_mouse(0, 4, 9, false));
    EXPECT_TRUE(t.Screen_Shows("^[[<0;10;5M^[[<0;10;5m")) << t.Dump();
    End_Cat(t);
    Type_Line(t, "printf '\\033[?1006;1000l'; echo GI\"\"VEN-UP");
    ASSERT_TRUE(t.Screen_Shows("GIVEN-UP"));
    EXPECT_TRUE(t.Screen_Holds([&] { return No_Mouse_Asked(t); }, "no mouse reports asked for"));
}

// The wheel over a program that did not ask for the mouse: in a terminal
// that turns it into cursor keys on its alternate screen (mode 1007, VTE's
// default), it does so only while the program itself is on its alternate
// screen (less, vim), never at a shell's prompt, where it would walk the
// history; and the mode is put back as found.
TEST_P(KoruInput, TheWheelIsNoKeyForAProgramThatDidNotAskForIt) {
    terminal t;
    t.Set_Alternate_Scroll(true);
    ASSERT_TRUE(Start_Koru(t, GetParam()));
    Type_Line(t, "stty raw -echo isig; echo RE\"\"ADY; cat -v");
    ASSERT_TRUE(t.Screen_Shows("READY"));
    for (int i = 0; i < 3; ++i) t.Wheel(i != 1, 5, 5);
    Type(t, "z");
    ASSERT_TRUE(t.Screen_Shows("z"));
    EXPECT_EQ(t.Screen_Text().find("^["), std::string::npos) << t.Dump();
    End_Cat(t);
    Type_Line(t, "stty raw -echo isig; printf '\\033[?1049h'; echo SE\"\"T; cat -v");
    ASSERT_TRUE(t.Screen_Shows("SET"));
    ASSERT_TRUE(t.Screen_Holds([&] { return t.Dec_Mode(1007) == true; }, "the wheel as cursor keys"));
    t.Wheel(true, 5, 5);
    t.Wheel(false, 5, 5);
    EXPECT_TRUE(t.Screen_Shows("^[[A^[[B"));
    End_Cat(t);
    Type_Line(t, "printf '\\033[?1049l'; exit");
    EXPECT_EQ(t.Wait_Exit(), 0);
    EXPECT_EQ(t.Dec_Mode(1007), true);  // as found
}

INSTANTIATE_TEST_SUITE_P(Protocols, KoruInput, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return e2e::Protocol_Name(i.param); });

}  // namespace
