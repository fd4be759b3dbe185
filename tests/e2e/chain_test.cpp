// Keys through the server and nima's monitor, with the real koru and nima,
// in both keyboard protocols: the session hot keys move between sessions,
// the pop-up hot key opens nima's window and Esc gives the screen back, and
// a lone Esc passes through nima to a program in the shell.
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "tests/e2e/e2e_util.h"

namespace {

using e2e::Koru_Env;
using e2e::Type;
using e2e::Type_Line;
using harness::terminal;
using namespace std::chrono_literals;

using e2e::COLS;
using e2e::ROWS;

using e2e::Session_Answers;
using e2e::Title_Of;

// The kitty flags pushed, or modifyOtherKeys asked for.
::testing::AssertionResult Protocol_Settled(terminal& t, bool kitty) {
    return t.Screen_Holds([&] { return kitty ? t.Kitty_Flags() == 31 : t.Modify_Other_Keys() == 2; },
                          "the keyboard protocol taken");
}

std::string Esc_Key(const terminal& t) {
    if (!e2e::Kitty_Events(t)) return "\x1b";
    return harness::kitty_key(harness::K_ESC) + harness::kitty_key(harness::K_ESC, 0, harness::KEY_RELEASE);
}

class KeyChainE2e : public testing::TestWithParam<bool> {};

TEST_P(KeyChainE2e, AltPgDnAndAltPgUpMoveBetweenSessions) {
    terminal t;
    t.Set_Kitty_Protocol(GetParam());
    ASSERT_TRUE(t.Start({KORU_PATH, "-3"}, ROWS, COLS, Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}})));
    ASSERT_TRUE(Protocol_Settled(t, GetParam()));
    ASSERT_TRUE(Session_Answers(t, 1, "one"));
    t.Send(e2e::Sys_Rq(t));
    ASSERT_TRUE(Session_Answers(t, 2, "two"));
    t.Send(e2e::Print_Screen(t));
    ASSERT_TRUE(Session_Answers(t, 1, "back"));
}

TEST_P(KeyChainE2e, CtrlLeftShiftF1OpensThePopupAndEscGivesTheScreenBack) {
    terminal t;
    t.Set_Kitty_Protocol(GetParam());
    ASSERT_TRUE(t.Start({KORU_PATH, "-3"}, ROWS, COLS, Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}})));
    ASSERT_TRUE(Protocol_Settled(t, GetParam()));
    ASSERT_TRUE(Session_Answers(t, 1, "one"));
    ASSERT_TRUE(e2e::At_Prompt(t));  // the screen to compare with is the one that waits for a key
    const std::string before = t.Screen_Text();
    const auto cursor = t.Cursor();
    t.Send(e2e::Ctrl_Lshift_F1(t));
    ASSERT_TRUE(t.Screen_Holds(
        [&] {
            std::string row = t.Row_Text(5);
            row.resize(COLS, ' ');  // Row_Text drops the trailing blanks
            return row.compare(30, 13, "  session 1  ") == 0;
        },
        "the pop-up's title at row 5, column 30"));
    t.Send(Esc_Key(t));
    ASSERT_TRUE(t.Screen_Holds([&] { return t.Screen_Text() == before && t.Cursor() == cursor; },
                               "the screen as it was before"));
    // The hot key's record and the Esc were the pop-up's: the shell got neither.
    ASSERT_TRUE(Session_Answers(t, 1, "after"));
}

TEST_P(KeyChainE2e, ALoneEscPassesThroughNimaToAShellProgram) {
    terminal t;
    t.Set_Kitty_Protocol(GetParam());
    ASSERT_TRUE(t.Start({KORU_PATH, "-1"}, ROWS, COLS, Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}})));
    ASSERT_TRUE(Protocol_Settled(t, GetParam()));
    ASSERT_TRUE(Session_Answers(t, 1, "one"));
    Type_Line(t, "stty raw -echo; echo re\"\"ady; cat -v");
    ASSERT_TRUE(t.Screen_Shows("ready"));
    t.Send(Esc_Key(t));
    EXPECT_TRUE(t.Screen_Shows("^["));
    Type(t, "z");
    // The Esc came alone: nothing made it a sequence with the key after it.
    EXPECT_TRUE(t.Screen_Shows("^[z"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, KeyChainE2e, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return e2e::Protocol_Name(i.param); });

// What the shell received beside what nima read: the session's shell runs
// tee in raw mode, so every byte that reaches the session lands in a log
// (and on the screen, which wakes the waits); the pop-up shows what nima
// filed. The keys are sent as units a terminal may send apart: a legacy key
// is one, a kitty key its press and its release, the hot key in kitty its
// presses (Ctrl, left Shift, F1) and its releases.
class KeyOrderE2e : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        t.Set_Kitty_Protocol(GetParam());
        ASSERT_TRUE(t.Start({KORU_PATH, "-1"}, ROWS, COLS, Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}})));
        ASSERT_TRUE(Protocol_Settled(t, GetParam()));
        ASSERT_TRUE(Session_Answers(t, 1, "one"));
        Type_Line(t, "stty raw -echo; echo re\"\"ady; exec tee '" + dir.path + "/log'");
        ASSERT_TRUE(t.Screen_Shows("ready"));
    }

    std::string Log() const { return tests::Read_File(dir.path + "/log"); }
    // The shell has received exactly want: once as much has come, it is
    // compared, so a byte too many fails at once.
    ::testing::AssertionResult Shell_Received(const std::string& want) {
        std::string got;
        t.Wait_For([&] { return (got = Log()).size() >= want.size(); });
        if (got == want) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the shell received\n  " << Printable(got) << "\ninstead of\n  " << Printable(want) << "\n"
               << t.Dump();
    }
    static std::string Printable(const std::string& s) {
        std::string v;
        for (char c : s) v += c == '\r' ? std::string("\\r") : std::string(1, c);
        return v;
    }

    bool Kitty() const { return e2e::Kitty_Events(t); }
    std::vector<std::string> Key(char c) const {
        if (!Kitty()) return {std::string(1, c)};
        std::string both = harness::kitty_type(std::string(1, c), t.Kitty_Flags());
        auto end = both.find('u') + 1;
        return {both.substr(0, end), both.substr(end)};
    }
    std::vector<std::string> Keys(std::string_view ascii) const {
        std::vector<std::string> units;
        for (char c : ascii)
            for (auto& u : Key(c)) units.push_back(std::move(u));
        return units;
    }
    std::vector<std::string> Hot_Key() const {
        if (!Kitty()) return {harness::LEGACY_CTRL_SHIFT_F1};
        const std::string& chord = harness::KITTY_CTRL_LSHIFT_F1;
        auto up = chord.find("\x1b[1;6:3P");
        return {chord.substr(0, up), chord.substr(up)};
    }
    static std::string Joined(const std::vector<std::string>& units) {
        std::string s;
        for (const auto& u : units) s += u;
        return s;
    }
    static void Append(std::vector<std::string>& to, const std::vector<std::string>& units) {
        to.insert(to.end(), units.begin(), units.end());
    }

    // Cells [col, col + n) of a row as text, trailing blanks dropped.
    std::string Cells(int row, int col, int n) const {
        std::string s;
        for (int c = col; c < col + n; ++c) {
            std::string ch = t.Cell(row, c).chars;
            s += ch.empty() ? " " : ch;
        }
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }
    bool Popup_Open() const { return Cells(5, 30, 13) == "  session 1"; }
    // Closed: the screen given back and the cursor with it, outside the
    // window's rows (a redrawn frame shows no title for a moment).
    ::testing::AssertionResult Popup_Shown(bool open) {
        return t.Screen_Holds(
            [&] {
                const int row = t.Cursor().first;
                return open ? Popup_Open() : !Popup_Open() && (row < 5 || row > 16);
            },
            open ? "the pop-up open" : "the pop-up closed");
    }
    // Closes the pop-up with Esc, which a legacy terminal sends alone.
    ::testing::AssertionResult Close_Popup() {
        t.Send(Esc_Key(t));
        return Popup_Shown(false);
    }

    e2e::temp_dir dir;
    terminal t;
};

// The pop-up hot key read last from a batch, right after a key nima passed
// on: the keys typed next are the pop-up's, and none of them reaches the
// shell; in kitty the hot key is still held down when they come.
TEST_P(KeyOrderE2e, KeysThePopupReadsNeverReachTheShell) {
    std::string want;
    for (int round = 1; round <= 15; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::string> first = Hot_Key();
        Append(first, Keys("\r"));  // closes the first pop-up
        Append(first, Keys("e"));
        first.push_back(Hot_Key().front());
        t.Send(Joined(first));
        want += "e";
        ASSERT_TRUE(Shell_Received(want));
        // z makes entry Z current, q is typed into it.
        std::vector<std::string> then;
        if (Kitty()) then.push_back(Hot_Key().back());
        Append(then, Keys("zq"));
        t.Send(Joined(then));
        ASSERT_TRUE(t.Screen_Holds([&] { return Popup_Open() && Cells(13, 20, 40) == std::string(round, 'q'); },
                                   "entry Z edited in the pop-up"));
        ASSERT_TRUE(Close_Popup());
        t.Send(Joined(Keys("f")));
        want += "f";
        ASSERT_TRUE(Shell_Received(want));
    }
}

// Keys typed fast after the pop-up closes reach the shell in the order
// typed, whatever moment each arrives in.
TEST_P(KeyOrderE2e, KeysAfterThePopupKeepTheirOrder) {
    std::mt19937 random(std::random_device{}());
    auto Pause = [&](int most_us) {
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, most_us)(random)));
    };
    std::string want;
    for (int round = 1; round <= 150; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // In kitty b is still down when the burst ends, and c goes down
        // before b comes up, as in fast typing.
        std::vector<std::string> burst = Hot_Key(), after = Keys("cdefgh\r");
        Append(burst, Keys("\rab"));
        if (Kitty()) {
            after.front() += burst.back();
            burst.pop_back();
        }
        // The rest up to 1.5 ms later, close together.
        t.Send(Joined(burst));
        Pause(1500);
        for (const auto& unit : after) {
            t.Send(unit);
            Pause(200);
        }
        want += "abcdefgh\r";
        ASSERT_TRUE(Shell_Received(want));
    }
}

// Thousands of keys in random bursts, the pop-up opened and closed among
// them (by Enter, in kitty also by Esc), sent in chunks that split anywhere
// between two units, a hot key's press and release too: the shell gets
// every key nima filed, in the order nima filed them, and nothing of the
// pop-up's. Nine lines at a time are compared with the recall page.
TEST_P(KeyOrderE2e, RandomBurstsReachTheShellAsNimaFiledThem) {
    unsigned seed = std::random_device{}();
    if (const char* s = std::getenv("KORU_STRESS_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    SCOPED_TRACE("seed " + std::to_string(seed) + " (KORU_STRESS_SEED repeats it)");
    std::mt19937 random(seed);
    auto Uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    std::string want;
    int keys = 0;
    for (int group = 0; group < 30; ++group) {
        SCOPED_TRACE("group " + std::to_string(group));
        std::vector<std::string> lines, units;
        for (int n = 0; n < 9; ++n) {
            // Its number first: no line equals another, which the recall
            // page would merge.
            const int number = group * 9 + n;
            std::string line = {static_cast<char>('a' + number / 26), static_cast<char>('a' + number % 26)};
            for (int k = Uniform(3, 28); k > 0; --k) line += static_cast<char>('a' + Uniform(0, 25));
            for (std::size_t at = 0; at <= line.size(); ++at) {
                if (at < line.size()) Append(units, Key(line[at]));
                if (Uniform(0, 9) == 0) {
                    Append(units, Hot_Key());
                    Append(units, Keys(Kitty() && Uniform(0, 1) ? "\x1b" : "\r"));
                }
            }
            Append(units, Keys("\r"));
            lines.push_back(line);
            want += line + "\r";
            keys += static_cast<int>(line.size()) + 1;
        }
        for (std::size_t at = 0; at < units.size();) {
            std::size_t n = std::min<std::size_t>(units.size() - at, static_cast<std::size_t>(Uniform(1, 40)));
            const auto from = units.begin() + static_cast<std::ptrdiff_t>(at);
            t.Send(Joined(std::vector<std::string>(from, from + static_cast<std::ptrdiff_t>(n))));
            at += n;
            std::this_thread::sleep_for(std::chrono::microseconds(Uniform(0, 3000)));
        }
        ASSERT_TRUE(Shell_Received(want));
        // The recall page (the pop-up may open on it, as it was left):
        // the oldest of the nine lines on top, and the typed line (current)
        // empty.
        t.Send(Joined(Hot_Key()));
        ASSERT_TRUE(Popup_Shown(true));
        t.Send(Joined(Keys(" ")));
        std::string shown;
        const bool same = t.Wait_For([&] {
            if (Cells(16, 20, 40) != " Ret Esc Alt-? Alt-N (Pg)U/D" || t.Cursor() != std::make_pair(15, 20))
                return false;
            shown.clear();
            for (int r = 0; r < 10; ++r) shown += Cells(6 + r, 20, 40) + "\n";
            std::string filed;
            for (const auto& l : lines) filed += l + "\n";
            return shown == filed + "\n";
        });
        ASSERT_TRUE(same) << "nima filed\n" << shown << t.Dump();
        ASSERT_TRUE(Close_Popup());
    }
    EXPECT_GE(keys, 4000);
}

INSTANTIATE_TEST_SUITE_P(Protocols, KeyOrderE2e, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return e2e::Protocol_Name(i.param); });

}  // namespace
