/*
 * Runs real commands on a pseudo-terminal through harness::terminal and checks the screen, cursor,
 * modes, keyboard flags, key encodings and exit status that result. The usual course is that Sh
 * wraps a script, Start runs it at a given size, and Screen_Shows waits for the text printed last,
 * so that cells and flags are read only after the output is in. Scripts that end in `read x` stay
 * alive while the screen is examined, and Send("\n") lets a script go on to its next stage.
 * Protocol settings are made before Start, so that they hold when the command's first bytes
 * arrive. Variants of one behaviour sit in tables, and SCOPED_TRACE names the row that failed.
 */
#include "tests/harness/harness.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <set>

namespace {

using harness::terminal;
using namespace std::chrono_literals;

// The script is a single argument of sh -c. Most callers double the backslash, so it is the
// shell's printf and not the C++ compiler that turns \033 into an escape byte.
std::vector<std::string> Sh(std::string script) { return {"/bin/sh", "-c", std::move(script)}; }

TEST(RowText, TextRowsAndCursor) {
    terminal t;
    ASSERT_TRUE(t.Start(Sh("printf 'hello\\n  world'; read x"), 24, 80));
    ASSERT_TRUE(t.Screen_Shows("world"));
    EXPECT_EQ(t.Row_Text(0), "hello");
    EXPECT_EQ(t.Row_Text(1), "  world");  // leading blanks stay, trailing go
    EXPECT_EQ(t.Row_Text(2), "");
    // The pair is row and column, both from 0: two blanks and five letters leave the cursor in
    // column 7 of row 1.
    EXPECT_EQ(t.Cursor(), std::make_pair(1, 7));
    // Rows are joined by line feeds, so the first two take 5 + 1 + 7 + 1 = 14 characters.
    EXPECT_EQ(t.Screen_Text().substr(0, 14), "hello\n  world\n");
}

// A colour of -1 is the default one, a small number is a palette index, and RGB_COLOUR marks a
// value holding red, green and blue in one byte each: 255;0;128 becomes 0xFF0080.
struct colour_case {
    int col;
    const char* chars;
    int fg, bg;
    bool bold, reverse;
};
constexpr colour_case colour_cases[] = {
    {0, "A", 1, -1, false, false},                               // 16-colour SGR 31
    {1, "B", 200, -1, false, false},                             // 256 colours
    {2, "C", harness::RGB_COLOUR | 0x010203, -1, false, false},  // true colour
    {3, "D", -1, 17, false, false},                              // reset, then a 256-colour background
    {4, "E", -1, harness::RGB_COLOUR | 0xFF0080, false, false},
    {5, "F", -1, -1, false, false},
    {6, "G", -1, -1, true, true},
    {7, "H", 15, 4, false, false},  // bright foreground is index 8-15
    {8, "", -1, -1, false, false},  // never written
};

TEST(Cell, ColoursAndAttributes) {
    terminal t;
    // Attributes carry over from letter to letter, so the resets matter: the 0 before D drops C's
    // foreground, while E has no reset and only replaces D's background. For H, 97 is bright
    // colour 97 - 90 + 8 = 15 and 44 is background 4.
    ASSERT_TRUE(t.Start(Sh("printf '\\033[31mA\\033[38;5;200mB\\033[38;2;1;2;3mC\\033[0;48;5;17mD"
                           "\\033[48;2;255;0;128mE\\033[0mF\\033[1;7mG\\033[0;97;44mH\\033[0m'; read x"),
                        24, 80));
    ASSERT_TRUE(t.Screen_Shows("ABCDEFGH"));
    for (const auto& c : colour_cases) {
        SCOPED_TRACE(c.col);
        auto got = t.Cell(0, c.col);
        EXPECT_EQ(got.chars, c.chars);
        EXPECT_EQ(got.fg, c.fg);
        EXPECT_EQ(got.bg, c.bg);
        EXPECT_EQ(got.bold, c.bold);
        EXPECT_EQ(got.reverse, c.reverse);
        // This holds for the unwritten column 8 too. Width 0 is kept for the right half of a wide
        // character and for places outside the screen.
        EXPECT_EQ(got.width, 1);
    }
}

TEST(Cell, WideAndCombiningCharacters) {
    terminal t;
    // U+6F22 takes two columns; e + U+0301 is one cell holding both.
    ASSERT_TRUE(t.Start(Sh("printf '\346\274\242xe\314\201|'; read x"), 24, 80));
    ASSERT_TRUE(t.Screen_Shows("|"));
    EXPECT_EQ(t.Cell(0, 0).chars, "\u6f22");
    EXPECT_EQ(t.Cell(0, 0).width, 2);
    // The right half of a wide character is a cell of its own without text, which is why x stands
    // in column 2 and not 1.
    EXPECT_EQ(t.Cell(0, 1).chars, "");
    EXPECT_EQ(t.Cell(0, 1).width, 0);
    EXPECT_EQ(t.Cell(0, 2).chars, "x");
    EXPECT_EQ(t.Cell(0, 3).chars, "e\u0301");
    EXPECT_EQ(t.Row_Text(0), "\u6f22xe\u0301|");
    // The cursor counts columns, not characters or bytes: 2 + 1 + 1 + 1 = 5.
    EXPECT_EQ(t.Cursor(), std::make_pair(0, 5));
    EXPECT_EQ(t.Cell(-1, 0).width, 0);  // outside the screen: an empty cell, no crash
    EXPECT_EQ(t.Cell(0, 80).chars, "");
}

TEST(TerminalProps, TitleCursorAndAlternateScreen) {
    terminal t;
    // MAIN is written before the switch to the alternate screen, so it has to vanish and come back
    // later. Echo is off because the newline sent below would otherwise show up on the screen.
    ASSERT_TRUE(t.Start(Sh("stty -echo; printf 'MAIN\\033]2;my title\\007\\033[?25l\\033[?1049hALT'; read x;"
                           " printf '\\033[?1049l\\033[?25h'; read x"),
                        24, 80));
    ASSERT_TRUE(t.Screen_Shows("ALT"));
    EXPECT_EQ(t.Title(), "my title");
    EXPECT_FALSE(t.Cursor_Visible());
    EXPECT_TRUE(t.Alt_Screen());
    // Dec_Mode has three answers: true for a mode that was set, false for one that was reset, and
    // nullopt for one the command never touched, here 2004.
    EXPECT_EQ(t.Dec_Mode(1049), true);
    EXPECT_EQ(t.Dec_Mode(2004), std::nullopt);
    EXPECT_EQ(t.Screen_Text().find("MAIN"), std::string::npos);

    t.Send("\n");
    // The second stage prints no new text to wait for. Both modes are tested in one condition
    // because their sequences may arrive in separate reads.
    ASSERT_TRUE(t.Screen_Holds([&] { return !t.Alt_Screen() && t.Cursor_Visible(); }, "main screen back"));
    EXPECT_EQ(t.Row_Text(0), "MAIN");
    EXPECT_EQ(t.Dec_Mode(1049), false);
    EXPECT_EQ(t.Dec_Mode(25), true);
}

TEST(Resize, ReachesSttyAndSignalsTheChild) {
    terminal t;
    // The loop keeps the shell alive after a line has been read, and the trap prints the new size
    // on each SIGWINCH.
    ASSERT_TRUE(t.Start(Sh("trap 'stty size' WINCH; stty size; while read x; do :; done"), 13, 57));
    ASSERT_TRUE(t.Screen_Shows("13 57"));  // the pty has the size asked for from the start
    t.Resize(30, 100);
    EXPECT_EQ(t.Rows(), 30);
    EXPECT_EQ(t.Cols(), 100);
    t.Send("\n");  // a shell runs its trap once the read is over
    EXPECT_TRUE(t.Screen_Shows("30 100"));
}

// The status is the exit code, or 128 plus the signal number when a signal ended the command, as
// shells report it: SIGTERM gives 143.
struct exit_case {
    const char* script;
    int status;
    const char* shown;
};
constexpr exit_case exit_cases[] = {
    {"exit 0", 0, ""},
    {"printf last; exit 3", 3, "last"},  // output just before the end is still shown
    {"kill -TERM $$", 128 + SIGTERM, ""},
    {"kill -KILL $$", 128 + SIGKILL, ""},
};

TEST(WaitExit, StatusOfTheCommand) {
    for (const auto& c : exit_cases) {
        SCOPED_TRACE(c.script);
        // A terminal takes one command only, so each case needs a new one.
        terminal t;
        ASSERT_TRUE(t.Start(Sh(c.script), 24, 80));
        EXPECT_EQ(t.Wait_Exit(), c.status) << t.Dump();
        // No Screen_Shows comes before this, so Wait_Exit itself must have taken in the output
        // still in the pty before it returned.
        EXPECT_EQ(t.Row_Text(0), c.shown);
        // A child can be reaped only once, so the second answer has to come from a remembered
        // status.
        EXPECT_EQ(t.Wait_Exit(10ms), c.status);  // asked again: the same answer
    }
}

TEST(WaitExit, TimesOutThenKill) {
    terminal t;
    // With no arguments cat waits for input and does not end by itself, so the first wait must run
    // out and give nullopt.
    ASSERT_TRUE(t.Start({"cat"}, 24, 80));
    EXPECT_EQ(t.Wait_Exit(100ms), std::nullopt);
    t.Kill(SIGTERM);
    EXPECT_EQ(t.Wait_Exit(), 128 + SIGTERM);
}

TEST(Start, RefusesWhatCannotRun) {
    terminal t;
    // A program that cannot be run is reported by Start itself, not later as an exit status.
    // Refused calls do not use the terminal up: the valid Start further down still succeeds on the
    // same object.
    EXPECT_FALSE(t.Start({"/nonexistent/program"}, 24, 80));
    EXPECT_FALSE(t.Start({}, 24, 80));
    EXPECT_FALSE(t.Start({"cat"}, 0, 80));
    ASSERT_TRUE(t.Start({"cat"}, 24, 80));
    EXPECT_FALSE(t.Start({"cat"}, 24, 80));  // one command per terminal
}

TEST(Start, EnvironmentAddsAndReplaces) {
    terminal t;
    // TERM is not in the list given to Start, so its value comes from the harness. The brackets
    // show where each value begins and ends, including the blank in "a b".
    ASSERT_TRUE(t.Start(Sh("printf '[%s][%s][%s]' \"$TERM\" \"$HOME\" \"$KORU_TEST_VAR\"; read x"), 24, 80,
                        {{"KORU_TEST_VAR", "a b"}, {"HOME", "/elsewhere"}}));
    EXPECT_TRUE(t.Screen_Shows("[xterm-256color][/elsewhere][a b]"));
}

TEST(Send, LongInputWhileTheCommandEchoes) {
    // Far more than the pty holds in either direction: Send must keep reading.
    terminal t;
    // Raw mode turns off line editing and the translation of line ends, which would change the
    // number of bytes that come back. Each line is 78 + 2 = 80 bytes, so none wraps at 80 columns.
    ASSERT_TRUE(t.Start(Sh("stty raw -echo; cat"), 24, 80));
    std::string line(78, 'x');
    line += "\r\n";
    std::string bytes;
    while (bytes.size() < 300000) bytes += line;
    bytes += "END";
    t.Send(bytes);
    EXPECT_TRUE(t.Screen_Holds([&] { return t.Bytes_Received() >= bytes.size(); }, "all echoed"));
    EXPECT_TRUE(t.Screen_Shows("END"));
}

TEST(Send, KeyBytesArriveAsSent) {
    terminal t;
    // cat -v prints an escape byte as ^[, so the keys come back as readable text and the terminal
    // does not act on them.
    ASSERT_TRUE(t.Start(Sh("stty raw -echo; cat -v"), 24, 120));
    t.Send(harness::KITTY_CTRL_LSHIFT_F1);
    EXPECT_TRUE(t.Screen_Shows("^[[57442u^[[57441;5u^[[1;6P^[[1;6:3P^[[57441;6:3u^[[57442;5:3u"));
}

struct query_case {
    bool kitty;
    bool answer_modify_query;
    const char* shown;  // what the command read back, as cat -v shows it
};
constexpr query_case query_cases[] = {
    {true, false, "^[[?0u^[[?1;2c"},  // kitty: the flags come before the DA answer
    {false, false, "^[[?1;2c"},       // xterm: only DA
    {true, true, "^[[?0u^[[>4;2m^[[?1;2c"},
    {false, true, "^[[>4;2m^[[?1;2c"},
};

TEST(SetKittyProtocol, QueryAnswers) {
    for (const auto& c : query_cases) {
        SCOPED_TRACE(testing::Message() << c.kitty << c.answer_modify_query);
        terminal t;
        t.Set_Kitty_Protocol(c.kitty);
        t.Set_Modify_Keys_Query_Answer(c.answer_modify_query);
        // The command asks for the kitty flags, sets modifyOtherKeys to 2, asks for that level and
        // finally asks for the device attributes. The answers arrive as its input, and cat -v
        // makes them visible.
        ASSERT_TRUE(t.Start(Sh("stty raw -echo; printf '\\033[?u\\033[>4;2m\\033[?4m\\033[c'; cat -v"), 24, 80));
        // The device attributes are asked for last and answered in every case, and no other answer
        // contains a c, so this letter shows that all answers are in.
        ASSERT_TRUE(t.Screen_Shows("c"));
        EXPECT_EQ(t.Row_Text(0), c.shown);  // the queries themselves leave nothing on the screen
    }
}

struct stack_case {
    const char* seq;  // printf format
    int flags;
};
// In these sequences > pushes, < pops (one entry when no number is given) and = changes the
// current flags in place. The flags are bits: 1 with 4 added is 5, and 15 with 4 cleared is 11.
constexpr stack_case stack_cases[] = {
    {"\\033[>11u", 11},
    {"\\033[>11u\\033[>31u", 31},
    {"\\033[>11u\\033[>31u\\033[<u", 11},
    {"\\033[>11u\\033[>31u\\033[<2u", 0},
    {"\\033[>11u\\033[<5u", 0},  // popping more than was pushed resets
    {"\\033[>u", 0},
    {"\\033[=5u", 5},               // mode 1 (replace) by default
    {"\\033[>1u\\033[=4;2u", 5},    // OR in
    {"\\033[>15u\\033[=4;3u", 11},  // clear bits
    {"\\033[>15u\\033[=2;1u", 2},
    {"\\033[>11u\\033[<u\\033[<u", 0},
};

TEST(SetKittyProtocol, PushPopAndSet) {
    for (const auto& c : stack_cases) {
        SCOPED_TRACE(c.seq);
        terminal t;
        t.Set_Kitty_Protocol(true);
        ASSERT_TRUE(t.Start(Sh(std::string("printf '") + c.seq + "DONE'; read x"), 24, 80));
        ASSERT_TRUE(t.Screen_Shows("DONE"));
        EXPECT_EQ(t.Kitty_Flags(), c.flags);
        EXPECT_EQ(t.Row_Text(0), "DONE");
    }
}

TEST(SetKittyProtocol, OffIgnoresPushes) {
    terminal t;
    // The protocol is not switched on here, so this also fixes the default. The push is still
    // swallowed and leaves no stray text.
    ASSERT_TRUE(t.Start(Sh("printf '\\033[>11uDONE'; read x"), 24, 80));
    ASSERT_TRUE(t.Screen_Shows("DONE"));
    EXPECT_EQ(t.Kitty_Flags(), 0);
    EXPECT_EQ(t.Row_Text(0), "DONE");
}

TEST(SetKittyProtocol, EachScreenHasItsOwnStack) {
    terminal t;
    t.Set_Kitty_Protocol(true);
    ASSERT_TRUE(t.Start(Sh("stty -echo; printf '\\033[>11u\\033[?1049h\\033[>5uALT'; read x;"
                           " printf '\\033[?1049lMAIN'; read x"),
                        24, 80));
    ASSERT_TRUE(t.Screen_Shows("ALT"));
    EXPECT_EQ(t.Kitty_Flags(), 5);
    t.Send("\n");
    // Leaving the alternate screen brings back the 11 pushed on the main one; with a single shared
    // stack the flags would still be 5.
    ASSERT_TRUE(t.Screen_Shows("MAIN"));
    EXPECT_EQ(t.Kitty_Flags(), 11);
}

TEST(SetKittyProtocol, SequenceSplitAcrossReads) {
    // The command stops in the middle of the push until we answer.
    terminal t;
    t.Set_Kitty_Protocol(true);
    // Echo must be off, or the echoed newline would land inside the unfinished sequence. The
    // halves ">1" and "1u" together push 11.
    ASSERT_TRUE(t.Start(Sh("stty -echo; printf 'A\\033[>1'; read x; printf '1uB'; read x"), 24, 80));
    ASSERT_TRUE(t.Screen_Shows("A"));  // text before the partial sequence is not held back
    EXPECT_EQ(t.Kitty_Flags(), 0);
    t.Send("\n");
    ASSERT_TRUE(t.Screen_Shows("AB"));
    EXPECT_EQ(t.Kitty_Flags(), 11);
}

struct modify_case {
    const char* seq;
    int level;
};
constexpr modify_case modify_cases[] = {
    {"\\033[>4;2m", 2},
    {"\\033[>4;1m", 1},
    {"\\033[>4;2m\\033[>4m", 0},    // no value resets
    {"\\033[>4;2m\\033[>m", 0},     // no resource resets all
    {"\\033[>4;2m\\033[>1;2m", 2},  // another resource leaves it alone
};

TEST(ModifyOtherKeys, Tracked) {
    for (const auto& c : modify_cases) {
        SCOPED_TRACE(c.seq);
        terminal t;
        // The modifyOtherKeys sequence and an ordinary SGR both end in m and differ by the >, so a
        // bold SGR follows to check that only the former is kept from the screen.
        ASSERT_TRUE(t.Start(Sh(std::string("printf '") + c.seq + "\\033[1mDONE'; read x"), 24, 80));
        ASSERT_TRUE(t.Screen_Shows("DONE"));
        EXPECT_EQ(t.Modify_Other_Keys(), c.level);
        EXPECT_EQ(t.Row_Text(0), "DONE");
        EXPECT_TRUE(t.Cell(0, 0).bold);  // an ordinary SGR still reaches the screen
    }
}

struct key_case {
    std::string got;
    const char* want;
};

// The modifier field is 1 plus the bits shift 1, alt 2 and ctrl 4, so ctrl with shift gives 6. A
// release adds :3 and a repeat :2; a press adds nothing. An unmodified release still needs the
// field, as 1:3, because the event hangs on it.
TEST(KittyKey, Encodings) {
    using namespace harness;
    // kitty_type takes the protocol flags as its second argument: with 0 the text goes out as it
    // is, 8 turns each key into a sequence, 2 adds releases, and 31 also adds the shifted key and
    // the text. kitty_ctrl_lshift nests the key inside ctrl and then shift, released in reverse
    // order.
    const key_case cases[] = {
        {kitty_key(K_LEFT_CTRL), "\x1b[57442u"},
        {kitty_key(K_LEFT_SHIFT, MOD_CTRL), "\x1b[57441;5u"},
        {kitty_key('a', MOD_CTRL | MOD_SHIFT), "\x1b[97;6u"},
        {kitty_key('a', MOD_CTRL | MOD_SHIFT, KEY_RELEASE), "\x1b[97;6:3u"},
        {kitty_key('a', 0, KEY_RELEASE), "\x1b[97;1:3u"},
        {kitty_key('a', 0, KEY_REPEAT), "\x1b[97;1:2u"},
        {kitty_key('a', MOD_SHIFT, KEY_PRESS, "A"), "\x1b[97;2;65u"},
        {kitty_key(0, 0, KEY_PRESS, "\u00e9"), "\x1b[0;1;233u"},
        {kitty_key(K_ESC), "\x1b[27u"},
        {kitty_key(K_PRINT_SCREEN, MOD_ALT), "\x1b[57361;3u"},
        {kitty_key(K_PRINT_SCREEN, 0, KEY_RELEASE), "\x1b[57361;1:3u"},
        {kitty_func('P', 1), "\x1b[P"},
        {kitty_func('P', 1, 0, KEY_RELEASE), "\x1b[1;1:3P"},
        {kitty_func('P', 1, MOD_CTRL), "\x1b[1;5P"},
        {kitty_func('A', 1), "\x1b[A"},
        {kitty_func('~', 5), "\x1b[5~"},
        {kitty_func('~', 5, MOD_ALT), "\x1b[5;3~"},
        {legacy_func('P', 1), "\x1bOP"},
        {legacy_func('P', 1, MOD_CTRL | MOD_SHIFT), "\x1b[1;6P"},
        {legacy_func('A', 1), "\x1b[A"},
        {legacy_func('A', 1, MOD_SHIFT), "\x1b[1;2A"},
        {legacy_func('~', 6, MOD_ALT), "\x1b[6;3~"},
        {legacy_func('~', 15), "\x1b[15~"},
        {modify_other_key('A', MOD_CTRL | MOD_SHIFT), "\x1b[27;6;65~"},
        {modify_other_key('a', MOD_CTRL), "\x1b[27;5;97~"},
        {kitty_type("ls\r", 0), "ls\r"},
        {kitty_type("aA", 2 | 8), "\x1b[97u\x1b[97;1:3u\x1b[97;2u\x1b[97;2:3u"},
        {kitty_type("A", 31), "\x1b[97:65;2;65u\x1b[97:65;2:3u"},
        {kitty_type("!\r", 8), "\x1b[49;2u\x1b[13u"},
        {kitty_type("\x01", 8), "\x1b[97;5u"},
        {kitty_ctrl_lshift(kitty_key('a', MOD_CTRL | MOD_SHIFT), kitty_key('a', MOD_CTRL | MOD_SHIFT, KEY_RELEASE)),
         "\x1b[57442u\x1b[57441;5u\x1b[97;6u\x1b[97;6:3u\x1b[57441;6:3u\x1b[57442;5:3u"},
        {kitty_ctrl_lshift(kitty_func('P', 1, MOD_CTRL | MOD_SHIFT),
                           kitty_func('P', 1, MOD_CTRL | MOD_SHIFT, KEY_RELEASE)),
         KITTY_CTRL_LSHIFT_F1.c_str()},
        {LEGACY_CTRL_SHIFT_F1, "\x1b[1;6P"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WatchRaw, FindsBytesAcrossReadsWithTheScreenOff) {
    terminal t;
    ASSERT_TRUE(t.Start(Sh("stty -echo; printf 'xxAB'; read x; printf 'CDyy'; read x; printf 'ON'; read x"), 24, 80));
    t.Set_Screen_Feed(false);
    // "ABC" is split between the script's first two stages, so a search within single reads would
    // miss it.
    t.Watch_Raw("ABC");
    // With the feed off no text can appear on the screen, so progress is measured by the byte
    // count: xxAB is 4.
    EXPECT_TRUE(t.Screen_Holds([&] { return t.Bytes_Received() == 4; }, "first part read"));
    EXPECT_FALSE(t.Raw_Seen());
    t.Send("\n");
    EXPECT_TRUE(t.Screen_Holds([&] { return t.Raw_Seen(); }, "ABC seen"));
    EXPECT_EQ(t.Row_Text(0), "");  // nothing was parsed
    t.Set_Screen_Feed(true);
    t.Send("\n");
    EXPECT_TRUE(t.Screen_Shows("ON"));
}

TEST(UniqueInstance, FreshEachCall) {
    std::set<std::string> seen;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(seen.insert(harness::Unique_Instance()).second);
}

TEST(ScreenShows, FailureCarriesTheScreen) {
    terminal t;
    ASSERT_TRUE(t.Start(Sh("printf hello; read x"), 24, 80));
    ASSERT_TRUE(t.Screen_Shows("hello"));
    // The text never comes and the whole limit is spent, so it is kept short. The result is kept
    // as an object because its message is examined as well.
    auto r = t.Screen_Shows("never there", 50ms);
    EXPECT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find("hello"), std::string::npos) << r.message();
    EXPECT_NE(std::string(r.message()).find("cursor (0,5)"), std::string::npos) << r.message();
}

TEST(Terminal, EndingKillsTheProcessGroup) {
    int pidfd = -1;
    {
        terminal t;
        // Waiting for the closing > makes sure that the whole process number has arrived;
        // std::stoi then stops at that character.
        ASSERT_TRUE(t.Start(Sh("sleep 1000 & echo \"<$!>\"; wait"), 24, 80));
        ASSERT_TRUE(t.Screen_Shows(">"));
        auto row = t.Row_Text(0);
        pid_t bg = std::stoi(row.substr(row.find('<') + 1));
        // sleep is the shell's child, so waitpid cannot be used on it here. A pidfd stays tied to
        // this one process even if its number is reused, and must be opened while the process
        // still lives.
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, bg, 0));
        ASSERT_GE(pidfd, 0);
    }
    // A pidfd becomes readable when its process ends. poll gives 0 if that has not happened within
    // 5 seconds of the terminal's destruction.
    pollfd pfd{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 5000), 1) << "the background process outlived its terminal";
    ::close(pidfd);
}

}  // namespace
