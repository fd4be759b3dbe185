// The pop-up, the calculator window and the key-code viewer on a real
// terminal, in both keyboard protocols: the window's geometry, texts and
// colours over a screen of true colour, 256 colours and wide characters; a
// named text chosen and typed into the shell; the typed line stored under a
// name and the name file written back; a session chosen by its digit; an
// expression evaluated, keys logged, and the screen given back cell for cell.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/e2e_util.h"

namespace {

using e2e::Koru_Env;
using e2e::Type;
using e2e::Type_Line;
using harness::cell;
using harness::terminal;
using namespace std::chrono_literals;

using e2e::COLS;
using e2e::ROWS;

const std::string SESSION_STATUS = " Ret Esc ? F1... A... Sp (Pg)U/D 0-3 ";
const std::string TYPED_STATUS = " Ret Esc Alt-? Alt-N (Pg)U/D ";
const std::string ENTRY_STATUS = " Ret Esc Alt-? Alt-E (Pg)U/D ";
const std::string NAME_PROMPT = "     Name (a-z or f1-f9)    ";
const std::string REDURO_TITLE = " Reduro: expr Esc Alt-? F3 ";
const std::string VIEWER_TITLE = " Key codes - Esc to exit ";

// The names file every test starts with; F1 ends in the Enter escape.
const std::string NAMES = "set F1 echo from-f1^M\nset F2 second text\n";

// PC attributes of the windows.
constexpr int FILL = 0x4F;
constexpr int TITLE = 0x70;
constexpr int STATUS = 0x30;
constexpr int CURRENT = 0x1F;
constexpr int OTHER = 0x2F;
constexpr int CALC_FILL = 0x50;
constexpr int CALC_TITLE = 0x3F;

// A terminal colour index back to the PC colour it shows: the server writes
// PC colour c as ANSI colour c with the red and blue bits swapped (PC 1 is
// blue, ANSI 1 red), bright ones as 90-97/100-107. Anything else (default,
// 256-colour, true colour) is no PC colour: -1.
int Pc_Colour(int ansi) {
    if (ansi < 0 || ansi > 15) return -1;
    return (ansi & 0b1010) | (ansi & 1) << 2 | (ansi & 4) >> 2;
}

int Attr_Of(const cell& c) {
    int fg = Pc_Colour(c.fg), bg = Pc_Colour(c.bg);
    if (fg < 0 || bg < 0 || c.reverse) return -1;
    return bg << 4 | fg;
}

bool Blank(const cell& c) { return c.chars.empty() || c.chars == " "; }

std::string Hex(int v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

// What part of the screen should show: areas of fill cells, texts written
// over them, the cursor.
struct area {
    int top, bottom, left, right;  // inclusive
    int attr;
};
struct text_at {
    int row, col;
    std::string text;  // ASCII; a blank is a blank cell
    int attr;
};
struct picture {
    std::vector<area> areas;
    std::vector<text_at> texts;
    std::optional<std::pair<int, int>> cursor;
};

// The differences between the screen and p, at most a few; empty when none.
std::string Mismatch(const terminal& t, const picture& p) {
    std::map<std::pair<int, int>, std::pair<char, int>> want;
    for (const auto& a : p.areas)
        for (int r = a.top; r <= a.bottom; ++r)
            for (int c = a.left; c <= a.right; ++c) want[{r, c}] = {' ', a.attr};
    for (const auto& x : p.texts)
        for (std::size_t i = 0; i < x.text.size(); ++i)
            want[{x.row, x.col + static_cast<int>(i)}] = {x.text[i], x.attr};
    std::string why;
    int count = 0;
    for (const auto& [pos, w] : want) {
        if (pos.first >= t.Rows() || pos.second >= t.Cols()) continue;  // clipped
        cell c = t.Cell(pos.first, pos.second);
        bool same_char = w.first == ' ' ? Blank(c) : c.chars == std::string(1, w.first);
        if (same_char && Attr_Of(c) == w.second) continue;
        if (++count > 6) break;
        why += "(" + std::to_string(pos.first) + "," + std::to_string(pos.second) + ") shows '" + c.chars + "' fg " +
               std::to_string(c.fg) + " bg " + std::to_string(c.bg) + " = attr " + Hex(Attr_Of(c)) + ", wanted '" +
               std::string(1, w.first) + "' attr " + Hex(w.second) + "\n";
    }
    if (p.cursor && t.Cursor() != *p.cursor)
        why += "cursor at (" + std::to_string(t.Cursor().first) + "," + std::to_string(t.Cursor().second) +
               "), wanted (" + std::to_string(p.cursor->first) + "," + std::to_string(p.cursor->second) + ")\n";
    return why;
}

// Every cell of the screen, and the cursor.
struct snapshot {
    std::vector<cell> cells;
    std::pair<int, int> cursor;
};

snapshot Take(const terminal& t) {
    snapshot s;
    for (int r = 0; r < t.Rows(); ++r)
        for (int c = 0; c < t.Cols(); ++c) s.cells.push_back(t.Cell(r, c));
    s.cursor = t.Cursor();
    return s;
}

// The right half of a wide character is drawn in the colours of its left
// half; the terminal's screen keeps whatever pen it had, which shows nowhere.
bool Same(const cell& a, const cell& b) {
    if (a.width == 0 || b.width == 0) return a.width == b.width && a.chars == b.chars;
    return a.chars == b.chars && a.fg == b.fg && a.bg == b.bg && a.bold == b.bold && a.reverse == b.reverse &&
           a.width == b.width;
}

std::string Describe(const cell& c) {
    return "'" + c.chars + "' fg " + std::to_string(c.fg) + " bg " + std::to_string(c.bg) + (c.bold ? " bold" : "") +
           (c.reverse ? " reverse" : "") + " width " + std::to_string(c.width);
}

// The cells that differ from s, outside the given areas (none: everywhere).
// The half of a wide character that an area cuts off may show as a blank in
// the character's colours, since half a glyph cannot be drawn.
std::string Changed(const terminal& t, const snapshot& s, const std::vector<area>& covered = {}) {
    auto inside = [&](int r, int c) {
        for (const auto& a : covered)
            if (r >= a.top && r <= a.bottom && c >= a.left && c <= a.right) return true;
        return false;
    };
    std::string why;
    int count = 0;
    const int rows = t.Rows(), cols = t.Cols();
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (inside(r, c)) continue;
            const cell& was = s.cells[static_cast<std::size_t>(r * cols + c)];
            cell now = t.Cell(r, c);
            if (Same(now, was)) continue;
            bool cut_left = was.width == 2 && c + 1 < cols && inside(r, c + 1);
            bool cut_right = was.width == 0 && c > 0 && inside(r, c - 1);
            if ((cut_left || cut_right) && Blank(now) && now.fg == was.fg && now.bg == was.bg) continue;
            if (++count > 6) return why;
            why += "(" + std::to_string(r) + "," + std::to_string(c) + ") shows " + Describe(now) + ", was " +
                   Describe(was) + "\n";
        }
    }
    if (covered.empty() && t.Cursor() != s.cursor)
        why += "cursor at (" + std::to_string(t.Cursor().first) + "," + std::to_string(t.Cursor().second) + "), was (" +
               std::to_string(s.cursor.first) + "," + std::to_string(s.cursor.second) + ")\n";
    return why;
}

::testing::AssertionResult Shows(terminal& t, const std::function<std::string()>& mismatch, std::string_view what,
                                 std::chrono::milliseconds timeout = harness::WAIT_LIMIT) {
    std::string why;
    if (t.Wait_For([&] { return (why = mismatch()).empty(); }, timeout)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << ":\n" << why << t.Dump();
}
::testing::AssertionResult Shows(terminal& t, const picture& p, std::string_view what) {
    return Shows(
        t, [&] { return Mismatch(t, p); }, what);
}

const area POPUP_AREA{5, 16, 16, 60, FILL};
const area CALC_AREA{16, 24, 10, 69, CALC_FILL};

// The labels of a page: F1-F9, A-I, J-R, S-Z and "<"; the recall page has none.
std::string Label(int page, int row) {
    if (page == 0) return "F" + std::to_string(row + 1);
    if (page == 4) return "  ";
    const std::string keys = "ABCDEFGHIJKLMNOPQRSTUVWXYZ<";
    return std::string(" ") + keys[static_cast<std::size_t>((page - 1) * 9 + row)];
}

// The pop-up of session n showing page, the status text and the rows' texts
// (row index 0-9, the text, the attribute).
struct row_text {
    int row;
    std::string text;
    int attr;
};
picture Popup_Picture(int session, int page, const std::string& status, const std::vector<row_text>& rows,
                      std::pair<int, int> cursor, bool dirty = false) {
    picture p;
    p.areas.push_back(POPUP_AREA);
    p.texts.push_back({5, 30, "  session " + std::to_string(session) + "  ", TITLE});
    for (int r = 0; r < 9; ++r) p.texts.push_back({6 + r, 17, Label(page, r), FILL});
    for (const auto& r : rows) p.texts.push_back({6 + r.row, 20, r.text, r.attr});
    p.texts.push_back({16, 20, status, STATUS});
    if (dirty) p.texts.push_back({16, 16, "*", STATUS});
    p.cursor = cursor;
    return p;
}

// Page 0 as the names file fills it, no row current, and the typed line.
picture Opening_Picture(int session = 1, const std::string& typed = "") {
    std::vector<row_text> rows = {{0, "echo from-f1^M", OTHER}, {1, "second text", OTHER}};
    if (!typed.empty()) rows.push_back({9, typed, OTHER});
    return Popup_Picture(session, 0, SESSION_STATUS, rows, {16, 20});
}

// Keys as the terminal sends them with the flags the server pushed.
std::string Func_Key(const terminal& t, char final, int number) {
    if (!e2e::Kitty_Events(t)) return harness::legacy_func(final, number);
    return harness::kitty_func(final, number) + harness::kitty_func(final, number, 0, harness::KEY_RELEASE);
}
std::string F1(const terminal& t) { return Func_Key(t, 'P', 1); }
std::string Up(const terminal& t) { return Func_Key(t, 'A', 1); }
// Left Alt held around a key of the main block.
std::string Alt(const terminal& t, char key) {
    if (!e2e::Kitty_Events(t)) return std::string("\x1b") + key;
    const int alt = harness::MOD_ALT;
    return harness::kitty_key(harness::K_LEFT_ALT) + harness::kitty_key(key, alt) +
           harness::kitty_key(key, alt, harness::KEY_RELEASE) +
           harness::kitty_key(harness::K_LEFT_ALT, alt, harness::KEY_RELEASE);
}
// Left Shift held around a letter key.
std::string Shifted(const terminal& t, char letter) {
    const std::string upper(1, static_cast<char>(letter - 'a' + 'A'));
    if (!e2e::Kitty_Events(t)) return upper;
    const int shift = harness::MOD_SHIFT;
    return harness::kitty_key(harness::K_LEFT_SHIFT) + harness::kitty_key(letter, shift, harness::KEY_PRESS, upper) +
           harness::kitty_key(letter, shift, harness::KEY_RELEASE) +
           harness::kitty_key(harness::K_LEFT_SHIFT, shift, harness::KEY_RELEASE);
}
// Alt with the slash and question-mark key.
std::string Alt_Question(const terminal& t) { return Alt(t, '/'); }
// A legacy Esc is told from Alt only by the pause after it: every Esc here is
// followed by a wait for what it does.
void Esc(terminal& t) { Type(t, "\x1b"); }

// A screen full of what a modern shell session shows: true colour, 256
// colours, the 16 colours, bold, reverse, accented letters, box drawing and
// wide characters, some of them cut by the windows' edges.
std::string Paint_Script() {
    std::string s = "printf '\\033[H\\033[2J'\n";
    auto line = [&](const std::string& body) { s += "printf '%s\\033[0m\\n' '" + body + "'\n"; };
    // From column 1 the wide characters cut the windows' left edges (15-16,
    // 9-10) and the calculator's right one (69-70); from column 0 the
    // pop-up's right one (60-61).
    std::string wide;
    for (int i = 0; i < 13; ++i) wide += "漢字か";
    for (int row = 0; row < 23; ++row) {
        switch (row % 6) {
            case 0:
                line("\033[38;2;255;140;0;48;2;20;40;90mtrue colour " + std::string(60, 'T') + " row " +
                     std::to_string(row));
                break;
            case 1: {
                std::string body = "\033[38;5;202;48;5;23m";
                for (int i = 0; i < 4; ++i) body += "äöü ß € ─│┼ ░▒▓ ";
                line(body);
                break;
            }
            case 2:
                line("\033[1;35m" + std::string(row == 8 ? "" : "x") + wide);
                break;
            case 3:
                line("plain \033[7mreverse " + std::string(30, 'r') + "\033[27m \033[4munderlined\033[24m " +
                     std::string(20, 'p'));
                break;
            case 4: {
                std::string body;
                for (int i = 0; i < 8; ++i)
                    body += "\033[" + std::to_string(30 + i) + ";" + std::to_string(47 - i) + "m" + "abcde" + "\033[" +
                            std::to_string(90 + i) + ";" + std::to_string(100 + (7 - i)) + "m" + "ABCD";
                line(body);
                break;
            }
            default:
                line("short line " + std::to_string(row));
        }
    }
    return s;
}

class Popup : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/koru_popup_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream(dir + "/names.txt") << NAMES;
        std::ofstream(dir + "/paint.sh") << Paint_Script();
        t.Set_Kitty_Protocol(GetParam());
        ASSERT_TRUE(t.Start({"/bin/sh", "-c", "cd '" + dir + "' && exec '" + KORU_PATH + "' -3 -Q names.txt"}, ROWS,
                            COLS, Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}})));
        ASSERT_TRUE(e2e::Title_Becomes(t, "Nim Session <1>"));
        ASSERT_TRUE(e2e::At_Prompt(t));
    }
    void TearDown() override {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    std::string Names_File() const { return tests::Read_File(dir + "/names.txt"); }

    // The shell has painted the screen and waits at its prompt on row 23.
    ::testing::AssertionResult Paint() {
        Type_Line(t, "sh paint.sh");
        return t.Screen_Holds(
            [&] { return t.Cursor() == std::make_pair(23, 4) && t.Row_Text(23) == e2e::PROMPT_SHOWN; },
            "the painted screen with the prompt below it");
    }

    void Open() { t.Send(e2e::Ctrl_Lshift_F1(t)); }

    std::string dir;
    terminal t;
};

TEST_P(Popup, OpensOverAColouredScreenAndEscGivesItBackCellForCell) {
    ASSERT_TRUE(Paint());
    const snapshot before = Take(t);
    Open();
    ASSERT_TRUE(Shows(t, Opening_Picture(), "the opened pop-up"));
    EXPECT_TRUE(Shows(
        t, [&] { return Changed(t, before, {POPUP_AREA}); }, "the screen around the pop-up"));
    Esc(t);
    EXPECT_TRUE(Shows(
        t, [&] { return Changed(t, before); }, "the screen after the pop-up"));
    EXPECT_TRUE(t.Cursor_Visible());
}

TEST_P(Popup, AfterTheTerminalGrewTheCloseGivesBackTheWholeScreen) {
    // nima takes the screen's size once, when it starts: its save covers
    // the first 80 x 25 cells of a screen that now has 200 columns.
    t.Resize(50, 200);
    ASSERT_TRUE(Paint());
    const snapshot before = Take(t);
    Open();
    ASSERT_TRUE(Shows(t, Opening_Picture(), "the opened pop-up"));
    t.Send(Alt_Question(t));
    ASSERT_TRUE(t.Screen_Shows(REDURO_TITLE));
    Esc(t);
    ASSERT_TRUE(Shows(t, Opening_Picture(), "the pop-up after the calculator"));
    Esc(t);
    EXPECT_TRUE(Shows(
        t, [&] { return Changed(t, before); }, "the screen after the pop-up"));
}

TEST_P(Popup, OnASmallScreenTheWindowsAreClippedAtItsEdges) {
    // Narrower than the pop-up (61 columns), than the calculator (70), and
    // shorter than both.
    const std::pair<int, int> sizes[] = {{25, 55}, {25, 65}, {13, 46}};
    for (auto [rows, cols] : sizes) {
        SCOPED_TRACE(std::to_string(cols) + "x" + std::to_string(rows));
        t.Resize(rows, cols);
        const std::string mark = "right" + std::to_string(cols);
        Type_Line(t, "clear; echo left; echo \"$(printf '%*s' " + std::to_string(cols - 1) + " " + mark + ")\"");
        ASSERT_TRUE(t.Screen_Holds([&] { return t.Row_Text(1).ends_with(mark) && t.Cursor() == std::make_pair(2, 4); },
                                   "the screen cleared"));
        const snapshot before = Take(t);
        Open();
        picture popup = Opening_Picture();
        if (rows <= 16) popup.cursor.reset();  // the cursor's row is off the screen
        ASSERT_TRUE(Shows(t, popup, "the pop-up, clipped"));
        // Nothing outside the window, no row run on into the next.
        EXPECT_TRUE(Shows(
            t, [&] { return Changed(t, before, {POPUP_AREA}); }, "the screen around the pop-up"));
        // Below 17 rows nothing of the calculator shows: no telling when
        // it has opened or closed.
        if (rows > 16) {
            t.Send(Alt_Question(t));
            picture calc;
            calc.areas = {CALC_AREA};
            calc.texts = {{16, 11, REDURO_TITLE, CALC_TITLE}};
            if (rows > 17) calc.cursor = {17, 11};
            ASSERT_TRUE(Shows(t, calc, "the calculator, clipped"));
            EXPECT_TRUE(Shows(
                t,
                [&] {
                    return Changed(t, before, {POPUP_AREA, CALC_AREA});
                },
                "the screen around them"));
            Esc(t);
            ASSERT_TRUE(Shows(t, popup, "the pop-up after the calculator"));
        }
        Esc(t);
        EXPECT_TRUE(Shows(
            t, [&] { return Changed(t, before); }, "the screen after the pop-up"));
    }
}

TEST_P(Popup, FunctionKeyOnTheSessionRowSelectsItsTextAndEnterTypesIt) {
    Open();
    ASSERT_TRUE(Shows(t, Opening_Picture(), "the opened pop-up"));
    t.Send(F1(t));
    ASSERT_TRUE(Shows(
        t, Popup_Picture(1, 0, ENTRY_STATUS, {{0, "echo from-f1^M", CURRENT}, {1, "second text", OTHER}}, {6, 20}),
        "F1 current"));
    Type(t, "\r");
    // The text arrives as typed keys, its ^M as Enter; a key of the pop-up
    // that reached the shell would spoil the line.
    ASSERT_TRUE(t.Screen_Holds([&] { return e2e::Row_Starting(t, "from-f1") >= 0; }, "the played command's output"));
    int output = e2e::Row_Starting(t, "from-f1");
    EXPECT_EQ(t.Row_Text(output), "from-f1") << t.Dump();
    EXPECT_EQ(t.Row_Text(output - 1), std::string(e2e::PROMPT) + "echo from-f1") << t.Dump();
    ASSERT_TRUE(e2e::At_Prompt(t));

    // The played line was filed as the newest recalled line; the page of
    // recalled lines has no labels and opens on the typed line.
    Open();
    ASSERT_TRUE(Shows(t, Opening_Picture(), "the pop-up again"));
    Type(t, " ");
    EXPECT_TRUE(
        Shows(t, Popup_Picture(1, 4, TYPED_STATUS, {{8, "echo from-f1^M", OTHER}}, {15, 20}), "the recall page"));
    Esc(t);
    EXPECT_TRUE(e2e::At_Prompt(t));
}

TEST_P(Popup, AltNStoresTheTypedLineUnderANameAndKoruWritesTheNamesFile) {
    Type(t, "xyz");
    ASSERT_TRUE(t.Screen_Shows(std::string(e2e::PROMPT) + "xyz"));
    Open();
    ASSERT_TRUE(Shows(t, Opening_Picture(1, "xyz"), "the opened pop-up"));
    t.Send(Up(t));
    ASSERT_TRUE(
        Shows(t,
              Popup_Picture(1, 0, TYPED_STATUS,
                            {{0, "echo from-f1^M", OTHER}, {1, "second text", OTHER}, {9, "xyz", CURRENT}}, {15, 20}),
              "the typed line current"));
    t.Send(Alt(t, 'n'));
    ASSERT_TRUE(
        Shows(t, picture{{}, {{16, 20, TYPED_STATUS, STATUS}, {16, 20, NAME_PROMPT, STATUS}}, {}}, "the name prompt"));
    Type(t, "b");
    // B is row 1 of page 1; the typed line is empty now. A stored name is
    // an unsaved change like any edit, or -Q would lose it.
    ASSERT_TRUE(Shows(t, Popup_Picture(1, 1, ENTRY_STATUS, {{1, "xyz", CURRENT}}, {7, 20}, true), "B holds the line"));
    Esc(t);
    EXPECT_TRUE(t.Screen_Holds([&] { return Names_File() == NAMES + "set  B xyz\n"; }, "the names file written"))
        << "names.txt holds:\n"
        << Names_File();

    // Written, the names are clean again; the pop-up opens on the page it
    // was left on. An edit in place makes them dirty.
    Open();
    ASSERT_TRUE(Shows(t, Popup_Picture(1, 1, SESSION_STATUS, {{1, "xyz", OTHER}}, {16, 20}), "page 1 again"));
    Type(t, "c");
    ASSERT_TRUE(Shows(t, Popup_Picture(1, 1, ENTRY_STATUS, {{1, "xyz", OTHER}}, {8, 20}), "C current"));
    Type(t, "q");
    ASSERT_TRUE(
        Shows(t, Popup_Picture(1, 1, ENTRY_STATUS, {{1, "xyz", OTHER}, {2, "q", CURRENT}}, {8, 21}, true), "C edited"));
    Esc(t);
    EXPECT_TRUE(t.Screen_Holds([&] { return Names_File() == NAMES + "set  B xyz\nset  C q\n"; },
                               "the names file written again"))
        << "names.txt holds:\n"
        << Names_File();
}

TEST_P(Popup, DigitOnTheSessionRowBringsThatSessionToTheFront) {
    for (int n : {3, 2}) {
        Open();
        ASSERT_TRUE(t.Screen_Shows("  session "));
        Type(t, std::to_string(n));
        ASSERT_TRUE(e2e::Title_Becomes(t, "Nim Session <" + std::to_string(n) + ">"));
        ASSERT_TRUE(e2e::At_Prompt(t));
        Type_Line(t, "echo \"s:$SESSION:\"");
        EXPECT_EQ(e2e::Echoed(t, "s"), std::to_string(n)) << t.Dump();
        ASSERT_TRUE(e2e::At_Prompt(t));
    }
    // Each session's pop-up carries its own digit.
    Open();
    EXPECT_TRUE(Shows(t, Opening_Picture(2), "session 2's pop-up"));
    Esc(t);
}

TEST_P(Popup, CalculatorEvaluatesTheViewerLogsKeysAndEverythingIsGivenBack) {
    ASSERT_TRUE(Paint());
    const snapshot before = Take(t);
    Open();
    ASSERT_TRUE(Shows(t, Opening_Picture(), "the opened pop-up"));
    t.Send(Alt_Question(t));
    picture calc;
    calc.areas = {CALC_AREA};
    calc.texts = {{16, 11, REDURO_TITLE, CALC_TITLE}};
    calc.cursor = {17, 11};
    ASSERT_TRUE(Shows(t, calc, "the calculator"));
    // It opens below the pop-up, which stays as it was above it.
    picture popup_above = Opening_Picture();
    popup_above.areas = {{5, 15, 16, 60, FILL}};
    popup_above.texts.pop_back();  // the status line is under the calculator
    popup_above.cursor.reset();
    EXPECT_TRUE(Shows(t, popup_above, "the pop-up above the calculator"));
    EXPECT_TRUE(Shows(
        t,
        [&] {
            return Changed(t, before, {POPUP_AREA, CALC_AREA});
        },
        "the screen around them"));

    Type(t, "0x1F << 2");
    calc.texts.push_back({17, 11, "0x1F << 2", CALC_FILL});
    calc.cursor = {17, 20};
    ASSERT_TRUE(Shows(t, calc, "the expression typed"));
    Type(t, "\r");
    calc.texts.push_back({18, 11, "x7c 124 '|' ", CALC_FILL});
    calc.cursor = {19, 11};
    ASSERT_TRUE(Shows(t, calc, "the value line"));

    // The viewer logs each key press, releases and modifier keys alone
    // none, the grey Up with character 00, and the Esc that ends it.
    t.Send(Alt_Question(t));
    calc.texts[0] = {16, 11, VIEWER_TITLE, CALC_TITLE};
    ASSERT_TRUE(Shows(t, calc, "the key-code viewer"));
    Type(t, "a");
    calc.texts.push_back({19, 11, "Scan-Char = 1e61   DDFlags = 0   Shifts = 0", CALC_FILL});
    calc.cursor = {20, 11};
    ASSERT_TRUE(Shows(t, calc, "the key line of a"));
    t.Send(Shifted(t, 'a'));
    calc.texts.push_back({20, 11, "Scan-Char = 1e41   DDFlags = 0   Shifts = 2", CALC_FILL});
    calc.cursor = {21, 11};
    ASSERT_TRUE(Shows(t, calc, "the key line of left Shift with a"));
    t.Send(Up(t));
    calc.texts.push_back({21, 11, "Scan-Char = 4800   DDFlags = 0   Shifts = 0", CALC_FILL});
    calc.cursor = {22, 11};
    ASSERT_TRUE(Shows(t, calc, "the key line of Up"));
    Esc(t);
    calc.texts[0] = {16, 11, REDURO_TITLE, CALC_TITLE};
    calc.texts.push_back({22, 11, "Scan-Char = 11b   DDFlags = 0   Shifts = 0", CALC_FILL});
    calc.cursor = {23, 11};
    ASSERT_TRUE(Shows(t, calc, "back in the calculator"));

    // Esc: the pop-up draws its own area again; the calculator's rows below
    // it and beside its status line stay until the pop-up closes.
    Esc(t);
    ASSERT_TRUE(Shows(t, Opening_Picture(), "the pop-up after the calculator"));
    picture rest;
    rest.areas = {{16, 16, 10, 15, CALC_FILL}, {16, 16, 61, 69, CALC_FILL}, {17, 24, 10, 69, CALC_FILL}};
    rest.texts.push_back({16, 11, REDURO_TITLE.substr(0, 5), CALC_TITLE});
    for (std::size_t i = 1; i < calc.texts.size(); ++i) rest.texts.push_back(calc.texts[i]);
    EXPECT_TRUE(Shows(t, rest, "the calculator's rows left below the pop-up"));

    Esc(t);
    EXPECT_TRUE(Shows(
        t, [&] { return Changed(t, before); }, "the screen after the pop-up"));
}

// Rows of default-coloured text, the last one the prompt: row r shows
// want[r], nothing else anywhere; the first difference otherwise.
std::string Plain_Rows(const terminal& t, const std::vector<std::string>& want) {
    for (int r = 0; r < ROWS; ++r) {
        std::string w = r < static_cast<int>(want.size()) ? want[static_cast<std::size_t>(r)] : "";
        if (t.Row_Text(r) != w)
            return "row " + std::to_string(r) + " shows \"" + t.Row_Text(r) + "\", wanted \"" + w + "\"\n";
        for (int c = 0; c < COLS; ++c)
            if (t.Cell(r, c).fg != -1 || t.Cell(r, c).bg != -1)
                return "(" + std::to_string(r) + "," + std::to_string(c) + ") is coloured\n";
    }
    return "";
}

TEST_P(Popup, OutputGoesOnUnderTheWindowsAndShowsWhenTheyClose) {
    // Ticks from row 1 down through the windows' rows, then scrolling, until
    // the test says stop.
    Type_Line(t, "i=0; while [ ! -e stop ]; do i=$((i+1)); echo tick$i; sleep 0.02; done; echo stopped");
    ASSERT_TRUE(t.Screen_Shows("tick3"));
    Open();
    ASSERT_TRUE(Shows(t, Opening_Picture(), "the opened pop-up"));
    t.Send(Alt_Question(t));
    picture calc;
    calc.areas = {CALC_AREA};
    calc.texts = {{16, 11, REDURO_TITLE, CALC_TITLE}};
    calc.cursor = {17, 11};
    ASSERT_TRUE(Shows(t, calc, "the calculator"));
    picture popup_above = Opening_Picture();
    popup_above.areas = {{5, 15, 16, 60, FILL}};
    popup_above.texts.pop_back();
    popup_above.cursor.reset();
    // The ticks go on beside the windows (and scroll under them), which stay
    // whole, the cursor in the calculator.
    ASSERT_TRUE(t.Screen_Shows("tick40"));
    EXPECT_EQ(Mismatch(t, popup_above) + Mismatch(t, calc), "") << t.Dump();
    std::ofstream(dir + "/stop") << "";
    ASSERT_TRUE(t.Screen_Shows("stopped"));
    ASSERT_TRUE(t.Screen_Holds([&] { return t.Row_Text(24) == e2e::PROMPT_SHOWN; }, "the prompt below the ticks"));
    EXPECT_EQ(Mismatch(t, popup_above) + Mismatch(t, calc), "") << t.Dump();
    Esc(t);
    ASSERT_TRUE(Shows(t, Opening_Picture(), "the pop-up after the calculator"));
    Esc(t);
    // Every tick printed while the windows were open, in its place, and the
    // cursor after the prompt, as if there had been no window.
    int last = 0;
    ASSERT_TRUE(t.Wait_For([&] {
        std::string row = t.Row_Text(22);
        if (!row.starts_with("tick")) return false;
        last = std::atoi(row.c_str() + 4);
        return true;
    }));
    std::vector<std::string> want;
    for (int r = 0; r < 23; ++r) want.push_back("tick" + std::to_string(last - 22 + r));
    want.push_back("stopped");
    want.push_back(std::string(e2e::PROMPT_SHOWN));
    EXPECT_TRUE(Shows(
        t, [&] { return Plain_Rows(t, want); }, "the ticks printed meanwhile"));
    EXPECT_TRUE(e2e::At_Prompt(t));
}

TEST_P(Popup, OpensAndClosesOverAFlood) {
    Type_Line(t, "yes \"$(printf '\\033[32mgreen\\033[0m flood')\"");
    ASSERT_TRUE(t.Screen_Holds([&] { return t.Row_Text(10) == "green flood"; }, "the flood"));
    Open();
    ASSERT_TRUE(Shows(t, Opening_Picture(), "the pop-up over the flood"));
    Esc(t);
    // The flood shows where the window was.
    ASSERT_TRUE(t.Screen_Holds(
        [&] {
            for (int r = 5; r <= 16; ++r)
                if (t.Row_Text(r) != "green flood") return false;
            return true;
        },
        "the flood where the window was"));
    // Ended from outside: a Ctrl-C may cut the flood's last sequence short.
    for (const auto& p : e2e::Descendants(t.Server_Pid())) {
        std::ifstream comm("/proc/" + std::to_string(p.pid) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "yes") ::kill(p.pid, SIGTERM);
    }
    EXPECT_TRUE(e2e::At_Prompt(t));
}

// What columns [col, col + n) of a row show, in UTF-8: a wide character
// once, an empty cell as a blank.
std::string Shown(const terminal& t, int row, int col, int n) {
    std::string s;
    for (int c = col; c < col + n; ++c) {
        const cell x = t.Cell(row, c);
        if (x.width == 0) continue;
        s += x.chars.empty() ? " " : x.chars;
    }
    return s;
}

// A text pasted into a named text: stored, shown and typed back into the
// shell exactly as pasted, and written to the name file in UTF-8; a line
// with umlauts typed in the shell shows as itself on the recall page.
TEST_P(Popup, APastedTextOfEveryScriptIsStoredShownAndTypedBackExactly) {
    const std::string text =
        "echo ABC-Gr\xC3\xBC\xC3\x9F"
        "e-\xE2\x82\xAC-\xE6\x97\xA5\xE6\x9C\xAC";
    Open();
    ASSERT_TRUE(Shows(t, Opening_Picture(), "the opened pop-up"));
    Type(t, "a");
    ASSERT_TRUE(Shows(t, Popup_Picture(1, 1, ENTRY_STATUS, {}, {6, 20}), "A current"));
    const bool bracketed = t.Dec_Mode(2004) == true;
    ASSERT_TRUE(t.Send(bracketed ? "\x1b[200~" + text + "\x1b[201~" : text));
    // 21 cells: the two wide characters take two each.
    ASSERT_TRUE(t.Screen_Holds([&] { return Shown(t, 6, 20, 41) == text + std::string(20, ' '); }, "the pasted text"))
        << Shown(t, 6, 20, 41);
    EXPECT_EQ(t.Cell(6, 37).width, 2);
    EXPECT_EQ(Attr_Of(t.Cell(6, 37)), CURRENT);
    EXPECT_EQ(Attr_Of(t.Cell(6, 41)), FILL);
    EXPECT_EQ(t.Cursor(), std::make_pair(6, 41));
    Type(t, "\r");
    // Enter typed it: the shell shows the line and, with od, its bytes.
    ASSERT_TRUE(t.Screen_Shows(std::string(e2e::PROMPT) + text)) << t.Dump();
    Type(t, " | od -An -tx1\r");
    EXPECT_TRUE(t.Wait_Text(" 41 42 43 2d 47 72 c3 bc c3 9f 65 2d e2 82 ac 2d")) << t.Dump();
    EXPECT_TRUE(t.Wait_Text(" e6 97 a5 e6 9c ac 0a")) << t.Dump();
    EXPECT_TRUE(t.Screen_Holds([&] { return Names_File() == NAMES + "set  A " + text + "\n"; }, "the names file"))
        << Names_File();

    // Typed in the shell (text no key of a PC keyboard types), then shown
    // on the recall page.
    ASSERT_TRUE(e2e::At_Prompt(t));
    ASSERT_TRUE(t.Send("echo M\xC3\xBCnchen \xC3\xA4\xC3\xB6\r"));
    ASSERT_TRUE(t.Wait_Text("M\xC3\xBCnchen \xC3\xA4\xC3\xB6"));
    ASSERT_TRUE(e2e::At_Prompt(t));
    Open();
    ASSERT_TRUE(t.Wait_Text("Ret Esc ? F1... A... Sp (Pg)U/D 0-3")) << t.Dump();
    Type(t, " ");
    EXPECT_TRUE(t.Screen_Holds(
        [&] { return Shown(t, 14, 20, 40) == "echo M\xC3\xBCnchen \xC3\xA4\xC3\xB6" + std::string(25, ' '); },
        "the recall page"))
        << t.Dump();
    Esc(t);
    EXPECT_TRUE(e2e::At_Prompt(t));
}

INSTANTIATE_TEST_SUITE_P(Protocols, Popup, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return e2e::Protocol_Name(i.param); });

// Keys typed while a session starts, before its nima has joined the chain,
// wait for it: the hot key opens the pop-up instead of reaching the shell.
class PopupAtStart : public testing::TestWithParam<bool> {};

TEST_P(PopupAtStart, HotKeyTypedWhileTheSessionStartsOpensThePopup) {
    terminal t;
    t.Set_Kitty_Protocol(GetParam());
    ASSERT_TRUE(t.Start({KORU_PATH}, ROWS, COLS, Koru_Env(harness::Unique_Instance())));
    // The title comes with the session's selection, right after its start.
    ASSERT_TRUE(e2e::Title_Becomes(t, "Nim Session <1>"));
    t.Send(e2e::Ctrl_Lshift_F1(t));
    ASSERT_TRUE(t.Screen_Shows("Ret Esc ? F1... A... Sp (Pg)U/D 0-1")) << t.Dump();
    Esc(t);
    EXPECT_TRUE(e2e::At_Prompt(t));
}

INSTANTIATE_TEST_SUITE_P(Protocols, PopupAtStart, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return e2e::Protocol_Name(i.param); });

}  // namespace
