// The history view end to end: ses_probe as session 0's program, a shell
// in session 1, the keys as a terminal sends them.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"
#include "tests/e2e/probe.h"

namespace {

using server_test::probe;

const std::string shift_pgup = harness::legacy_func('~', 5, 1);
const std::string shift_pgdn = harness::legacy_func('~', 6, 1);
const std::string pgdn = harness::legacy_func('~', 6);
const std::string pgup = harness::legacy_func('~', 5);
const std::string home = harness::legacy_func('H', 0);

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The view's label on the top row: [history N/M]; false when not shown.
bool Label(const harness::terminal& t, long& n, long& m) {
    const std::string row = t.Row_Text(0);
    const auto at = row.rfind("[history ");
    return at != std::string::npos && std::sscanf(row.c_str() + at, "[history %ld/%ld]", &n, &m) == 2;
}

bool Showing(const harness::terminal& t, long want_n) {
    long n, m;
    return Label(t, n, m) && n == want_n;
}

struct shown_cell {
    std::string chars;
    int fg, bg;
    bool reverse;
    bool operator==(const shown_cell&) const = default;
};

std::vector<shown_cell> Snapshot(const harness::terminal& t) {
    std::vector<shown_cell> out;
    for (int r = 0; r < t.Rows(); ++r) {
        for (int c = 0; c < t.Cols(); ++c) {
            const harness::cell x = t.Cell(r, c);
            out.push_back({x.chars, x.fg, x.bg, x.reverse});
        }
    }
    return out;
}

struct SesHistory : ::testing::Test {
    probe p;
    void Start(std::vector<std::pair<std::string, std::string>> env = {}) {
        ASSERT_TRUE(
            p.Start({"start /bin/sh", "select 1", "mark up", "wait-file " + p.Path("end"), "exit 0"}, 24, 80, env));
        ASSERT_TRUE(p.Reported("up"));
        ASSERT_TRUE(p.t.Screen_Shows("probe$"));
    }
    void TearDown() override {
        p.Go("end");
        EXPECT_EQ(p.t.Wait_Exit(), std::optional<int>(0));
    }
};

TEST_F(SesHistory, ViewOpensMovesFindsAndClosesOnTheLiveScreen) {
    Start();
    p.t.Send("seq 1 300; echo SEQ-DONE\r");
    ASSERT_TRUE(p.t.Screen_Shows("SEQ-DONE"));
    ASSERT_TRUE(p.t.Screen_Holds([&] { return p.t.Row_Text(23).rfind("probe$", 0) == 0; }, "the prompt"));
    const auto before = Snapshot(p.t);
    const auto cursor = p.t.Cursor();
    const long top_line = std::stol(p.t.Row_Text(0));

    p.t.Send(shift_pgup);  // a page up: the 24 rows above the screen
    ASSERT_TRUE(p.t.Screen_Holds([&] { return Showing(p.t, 24); }, "one page up"));
    EXPECT_EQ(std::stol(p.t.Row_Text(23)), top_line - 1);
    EXPECT_EQ(std::stol(p.t.Row_Text(1)), top_line - 23);
    EXPECT_FALSE(p.t.Cursor_Visible());

    p.t.Send(pgup);
    ASSERT_TRUE(p.t.Screen_Holds([&] { return Showing(p.t, 48); }, "two pages up"));
    p.t.Send("\x1b[A");  // Up
    ASSERT_TRUE(p.t.Screen_Holds([&] { return Showing(p.t, 49); }, "a row more"));
    p.t.Send(home);
    long n, m;
    ASSERT_TRUE(p.t.Screen_Holds([&] { return Label(p.t, n, m) && n == m; }, "the oldest row"));

    // From the oldest row nothing is earlier; from a page up, 150 is.
    p.t.Send("/150\r");
    ASSERT_TRUE(p.t.Screen_Shows("not found: 150"));
    p.t.Send("q");
    ASSERT_TRUE(p.t.Screen_Holds([&] { return Snapshot(p.t) == before; }, "the live screen again"));
    p.t.Send(shift_pgup + "/150\r");
    ASSERT_TRUE(p.t.Screen_Holds(
        [&] {
            for (int r = 0; r < 24; ++r) {
                if (p.t.Row_Text(r) == "150")
                    return p.t.Cell(r, 0).reverse && p.t.Cell(r, 2).reverse && !p.t.Cell(r, 3).reverse;
            }
            return false;
        },
        "150 found and marked"));
    p.t.Send("n");  // no earlier row holds it
    ASSERT_TRUE(p.t.Screen_Shows("no more matches: 150"));

    p.t.Send("q");
    ASSERT_TRUE(p.t.Screen_Holds([&] { return Snapshot(p.t) == before; }, "the live screen again, cell for cell"));
    EXPECT_EQ(p.t.Cursor(), cursor);
    EXPECT_TRUE(p.t.Cursor_Visible());
}

// Shift+PgUp and Shift+PgDn reach no program, open or closed; a key the
// view does not know closes it and goes on.
TEST_F(SesHistory, ViewKeysReachNoProgram) {
    Start();
    p.t.Send("stty raw -echo; printf 'READY\\r\\n'; cat -v\r");
    ASSERT_TRUE(p.t.Screen_Holds([&] { return p.t.Row_Text(1) == "READY"; }, "cat in raw mode"));
    p.t.Send("a");
    ASSERT_TRUE(p.t.Screen_Holds([&] { return p.t.Row_Text(2) == "a"; }, "a"));
    p.t.Send(shift_pgdn);  // closed: nothing
    p.t.Send(shift_pgup);  // opens
    ASSERT_TRUE(p.t.Screen_Holds(
        [&] {
            long n, m;
            return Label(p.t, n, m);
        },
        "the view"));
    p.t.Send(shift_pgup + shift_pgdn + shift_pgdn + "b");  // moves, closes, then b goes on
    ASSERT_TRUE(p.t.Screen_Holds([&] { return p.t.Row_Text(2) == "ab"; }, "only a and b reached cat"));
    p.t.Send("\x03");
}

TEST_F(SesHistory, OutputWhileTheViewIsOpenIsShownWhenItCloses) {
    Start();
    auto shown = [&](const std::string& line) {
        return [&, line] {
            for (int r = 0; r < 24; ++r) {
                if (p.t.Row_Text(r) == line) return true;
            }
            return false;
        };
    };
    // (The command line says WAIT""ING: only the output shows it whole.)
    p.t.Send("seq 1 50; echo WAIT\"\"ING; while [ ! -f " + p.Path("go") +
             " ]; do sleep 0.02; done; seq 51 120; echo LATE-DONE; touch " + p.Path("done") + "\r");
    ASSERT_TRUE(p.t.Screen_Holds(shown("WAITING"), "the output before the view opens"));
    p.t.Send(shift_pgup);
    long n0 = 0, m0 = 0;
    ASSERT_TRUE(p.t.Screen_Holds([&] { return Label(p.t, n0, m0); }, "the view"));
    const std::string top = p.t.Row_Text(1);
    p.Go("go");
    ASSERT_TRUE(p.t.Wait_For([&] { return Exists(p.Path("done")); }));
    // 51 to 120 and LATE-DONE scroll 71 rows off the full screen: the label
    // counts them in the frame that would show them.
    ASSERT_TRUE(p.t.Screen_Holds(
        [&] {
            long n, m;
            return Label(p.t, n, m) && m >= m0 + 71;
        },
        "the label counting the rows printed meanwhile"));
    EXPECT_EQ(p.t.Row_Text(1), top);  // the view stayed still
    EXPECT_FALSE(shown("LATE-DONE")());
    p.t.Send("q");
    ASSERT_TRUE(p.t.Screen_Holds(shown("LATE-DONE"), "the output printed meanwhile"));
    // What scrolled off meanwhile went into the history too.
    p.t.Send(shift_pgup);
    ASSERT_TRUE(p.t.Screen_Shows("96"));
}

// While the view is open the terminal is asked for no mouse reports (its
// selection copies what the view shows) and for the wheel as cursor keys,
// which move the view; the program gets its mouse back after.
TEST_F(SesHistory, TheWheelMovesTheViewAndTheProgramGetsItsMouseBack) {
    p.t.Set_Alternate_Scroll(true);
    Start();
    p.t.Send("seq 1 100; printf '\\033[?1000h'; echo MOUSE-ASKED\r");
    ASSERT_TRUE(p.t.Screen_Holds([&] { return p.t.Dec_Mode(1000) == std::optional<bool>(true); }, "clicks asked for"));
    p.t.Send(shift_pgup);
    ASSERT_TRUE(p.t.Screen_Holds([&] { return Showing(p.t, 24); }, "the view"));
    ASSERT_TRUE(p.t.Screen_Holds([&] { return p.t.Dec_Mode(1000) == std::optional<bool>(false); }, "no mouse reports"));
    for (int i = 0; i < 3; ++i) p.t.Wheel(true, 5, 5);
    ASSERT_TRUE(p.t.Screen_Holds([&] { return Showing(p.t, 27); }, "up three rows"));
    p.t.Wheel(false, 5, 5);
    ASSERT_TRUE(p.t.Screen_Holds([&] { return Showing(p.t, 26); }, "down a row"));
    p.t.Send("q");
    ASSERT_TRUE(p.t.Screen_Holds([&] { return p.t.Dec_Mode(1000) == std::optional<bool>(true); }, "clicks again"));
    p.t.Send("printf '\\033[?1000l'\r");
}

// A flood: the history keeps its last rows, each once, in order, with their
// colours, as many as the bound holds.
TEST_F(SesHistory, KeepsTheLastRowsOfAFloodInOrder) {
    Start({{"KORU_HISTORY", "24K"}});
    p.t.Send(
        "awk 'BEGIN { for (i = 1; i <= 200000; i++) printf \"\\033[3%dm%d\\033[m\\n\", i % 8, i }'; echo FLOOD-DONE\r");
    ASSERT_TRUE(p.t.Screen_Shows("FLOOD-DONE", std::chrono::seconds(60)));
    ASSERT_TRUE(p.t.Screen_Holds([&] { return p.t.Row_Text(23).rfind("probe$", 0) == 0; }, "the prompt"));
    const long live_top = std::stol(p.t.Row_Text(0));
    p.t.Send(shift_pgup + home);
    long n = 0, m = 0;
    ASSERT_TRUE(p.t.Screen_Holds([&] { return Label(p.t, n, m) && n == m && m > 24; }, "the oldest row"));
    EXPECT_GT(m, 1000);   // the bound holds many rows
    EXPECT_LT(m, 10000);  // and not every one
    long expect = std::stol(p.t.Row_Text(1));
    EXPECT_EQ(expect + m - 1, live_top);  // none missing at the end
    // Row 0 carries the label; the rows below it page by page.
    for (long at = n;;) {
        for (int r = 1; r < 24; ++r) {
            const long row_n = at - r;  // rows up from the live screen of this row
            if (row_n <= 0) break;
            const std::string text = p.t.Row_Text(r);
            ASSERT_EQ(std::stol(text), expect) << "row " << r << " at " << at;
            ASSERT_EQ(p.t.Cell(r, 0).fg, static_cast<int>(expect % 8)) << expect;
            ++expect;
        }
        if (at <= 24) break;
        const long next_at = at - 23;
        // Up a row and a page down: the view moves by 23 rows.
        p.t.Send(pgdn + "\x1b[A");
        ASSERT_TRUE(p.t.Screen_Holds([&] { return Showing(p.t, next_at); }, "the next page"));
        at = next_at;
    }
    EXPECT_EQ(expect, live_top);
}

}  // namespace
