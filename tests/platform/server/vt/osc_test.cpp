// What a program asks of the terminal in OSC strings and the screen keeps
// for it: a clipboard write (checked, bounded, never a query), its title,
// and the cursor's colour, whether the string comes in one read or many.
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/server/vt/vt.h"

namespace {

namespace ss = platform::server;

struct screen_fixture {
    std::unique_ptr<ss::vt_screen> s = std::make_unique<ss::vt_screen>();
    screen_fixture() { ss::Vt_Open(*s, 6, 20); }
    // Each piece as one read of the pty.
    void Feed(const std::vector<std::string>& pieces) {
        for (const std::string& p : pieces) ss::Vt_Feed(*s, p.data(), p.size());
    }
    // Reads a row back as ASCII, with ? for any other character, and cuts the blanks at the end.
    // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is empty.
    std::string Row(int r) {
        std::string out;
        for (int c = 0; c < s->cols; ++c) {
            const std::uint32_t ch = ss::Term_Cell(s->st, ss::Store_Row(s->st, r)[c]).chars[0];
            out += ch < 0x80 ? static_cast<char>(ch) : '?';
        }
        return out.substr(0, out.find_last_not_of(' ') + 1);
    }
};

// Ends in BEL, and so does what the screen keeps, even when the program ended its string with ST.
std::string Osc52(const std::string& sel, const std::string& data) { return "\x1b]52;" + sel + ";" + data + "\a"; }

struct clip_case {
    const char* what;
    std::vector<std::string> pieces;
    std::string sent;  // "" none
};

TEST(Clipboard, OnlyAWholeCheckedWriteIsTaken) {
    const std::string most(ss::CLIPBOARD_MAX, 'Q');
    // A string is taken whole or not at all: one character over the most drops the write rather
    // than cutting it. The case past the hold shows that the rest of such a string is skipped up
    // to its end, after which the next write counts again. In the four reads, the ST itself is cut
    // between its ESC and its backslash.
    const clip_case cases[] = {
        {"a write", {Osc52("c", "SGVsbG8=")}, Osc52("c", "SGVsbG8=")},
        {"ended by ST", {"\x1b]52;;SGk=\x1b\\"}, Osc52("", "SGk=")},
        {"selections", {Osc52("pc01", "SGk=")}, Osc52("pc01", "SGk=")},
        {"empty: clears", {Osc52("c", "")}, Osc52("c", "")},
        {"a query", {Osc52("c", "?")}, ""},
        {"a selection unknown", {Osc52("x", "SGk=")}, ""},
        {"too many selections", {Osc52(std::string(17, 'c'), "SGk=")}, ""},
        {"no base64", {Osc52("c", "SG k=")}, ""},
        {"a third field", {Osc52("c", "SGk=;QQ==")}, ""},
        {"no data field", {"\x1b]52;c\a"}, ""},
        {"in two reads", {"\x1b]52;c;SGVs", "bG8=\a"}, Osc52("c", "SGVsbG8=")},
        {"in four reads, ST split", {"x\x1b]52;c;QQ", "QQ", "==\x1b", "\\y"}, Osc52("c", "QQQQ==")},
        {"ESC of the ST last", {"\x1b]52;c;QQ==\x1b", "\\"}, Osc52("c", "QQ==")},
        {"the most", {"\x1b]52;c;" + most.substr(0, 5000), most.substr(5000) + "\a"}, Osc52("c", most)},
        {"one more than the most", {"\x1b]52;c;" + most, "Q\a"}, ""},
        {"past the hold, then one whole",
         {"\x1b]52;c;" + most, std::string(100, 'Q'), "QQ==\a" + Osc52("c", "SGk=")},
         Osc52("c", "SGk=")},
    };
    for (const clip_case& c : cases) {
        SCOPED_TRACE(c.what);
        screen_fixture f;
        f.Feed(c.pieces);
        // The sizes are compared first and the text is cut to 80 characters in the message, so a
        // failure on the longest case does not print it all.
        EXPECT_EQ(f.s->clipboard.size(), c.sent.size());
        EXPECT_TRUE(f.s->clipboard == c.sent) << f.s->clipboard.substr(0, 80);
    }
}

// Text on either side of a string held over reads shows where it was put.
TEST(Clipboard, TextAroundAStringHeldOverReadsShows) {
    screen_fixture f;
    // Two strings are cut here, the clipboard write in its data and the title both in its text and
    // in its ST. Letters on both sides must join up as "abcd" and "efgh", with none lost, doubled
    // or put after later text.
    f.Feed({"ab\x1b]52;c;QQ", "==\acd\r\nef\x1b]2;t", "i\x1b", "\\gh\r\n"});
    EXPECT_EQ(f.Row(0), "abcd");
    EXPECT_EQ(f.Row(1), "efgh");
    EXPECT_EQ(f.s->st.title, "ti");
    EXPECT_EQ(f.s->clipboard, Osc52("c", "QQ=="));
}

TEST(Clipboard, TheSettingTurnsWritesOff) {
    struct setting_case {
        const char* text;
        bool on;
        bool bad;
    };
    // Case matters: OFF is not known as off. It counts as bad, yet an unknown value turns the
    // writes off just the same, so a mistyped setting does not leave them on.
    const setting_case cases[] = {
        {nullptr, true, false}, {"", true, false},    {"on", true, false},
        {"off", false, false},  {"OFF", false, true}, {"no", false, true},
    };
    for (const setting_case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        // Starts as the opposite of what is expected, so the check fails if Clipboard_From leaves
        // it untouched.
        bool bad = !c.bad;
        EXPECT_EQ(ss::Clipboard_From(c.text, bad), c.on);
        EXPECT_EQ(bad, c.bad);
        EXPECT_EQ(ss::Clipboard_Note("koru", c.text).empty(), !c.bad);
        // Set before the fixture opens its screen, so the setting holds both at opening and when
        // the write arrives.
        if (c.text) ::setenv("KORU_CLIPBOARD", c.text, 1);
        else ::unsetenv("KORU_CLIPBOARD");
        screen_fixture f;
        f.Feed({Osc52("c", "SGk=")});
        EXPECT_EQ(f.s->clipboard.empty(), !c.on);
        ::unsetenv("KORU_CLIPBOARD");
    }
    EXPECT_EQ(ss::Clipboard_Note("koru", "no"),
              "koru: KORU_CLIPBOARD=no is neither on nor off; the programs' clipboard writes are dropped\n");
}

TEST(ProgramTitle, OscZeroAndTwoSetItTheIconNameDoesNot) {
    struct title_case {
        std::vector<std::string> pieces;
        std::string title;
    };
    // An icon name neither sets a title nor wipes the one before it. Unlike a clipboard write, a
    // title that is too long is cut to STORE_TITLE_MAX and kept.
    const title_case cases[] = {
        {{"\x1b]2;vim file.c\a"}, "vim file.c"},
        {{"\x1b]0;sh: ~/src\x1b\\"}, "sh: ~/src"},
        {{"\x1b]1;icon\a"}, ""},
        {{"\x1b]2;one\a\x1b]1;icon\a"}, "one"},
        {{"\x1b]2;vim fi", "le.c\a"}, "vim file.c"},
        {{"\x1b]2;" + std::string(5000, 't') + "\a"}, std::string(ss::STORE_TITLE_MAX, 't')},
    };
    for (const title_case& c : cases) {
        SCOPED_TRACE(c.title.substr(0, 20));
        screen_fixture f;
        f.Feed(c.pieces);
        EXPECT_EQ(f.s->st.title, c.title);
        // The flag goes up only when a title was set, so the icon name alone must leave it down.
        EXPECT_EQ(f.s->title_changed, !c.title.empty());
    }
}

// The hold serves the cursor's colour too.
TEST(CursorColour, ASplitRequestIsTaken) {
    screen_fixture f;
    // The colour is kept as the text the program sent, here joined from "re" and "d".
    f.Feed({"\x1b]12;re", "d\a"});
    EXPECT_EQ(f.s->cursor_colour, "red");
}

}  // namespace
