// The scanner in front of libvterm: control sequences with more parameters
// than libvterm can hold lose the excess separators, in any chunking; a
// mode list becomes a sequence a mode; UTF-8 reaches libvterm only in
// whole, well-formed characters; everything else passes unchanged but for
// the canonical form of held parameters; libvterm survives what crashed it.
// What it knows of the stream it gives on: the modes that give plain text a
// meaning, what REP may repeat, and the lines of plain text in it.
#include <vterm.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/server/vt/scanner.h"

namespace {

namespace ss = platform::server;

// Gives the whole output of a stream cut every chunk bytes. One scanner serves all the pieces, so
// what it holds back in one call has to come out in a later one. The plain lines it finds are
// ignored here; Plain_Lines checks those. A chunk of 0 would loop for ever.
std::string Filter(const std::string& in, std::size_t chunk) {
    ss::output_scanner g;
    std::vector<ss::plain_line> lines;
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += chunk) {
        std::string piece = in.substr(i, chunk);
        // Exactly the room promised: a write past it is a heap overflow.
        std::vector<char> buf(piece.size() * ss::SCAN_GROWTH + ss::SCAN_SLACK);
        const std::size_t n = ss::Scan_Output(g, piece.data(), piece.size(), buf.data(), lines);
        EXPECT_LE(n, buf.size());
        // The cap keeps the append inside the buffer when the check above has already failed, as
        // EXPECT_LE lets the test run on.
        out.append(buf.data(), std::min(n, buf.size()));
    }
    return out;
}

// Parameters count up from 0, so Params(4, ':') is "0:1:2:3", with one separator fewer than
// parameters.
std::string Params(int n, char sep) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? std::string(1, sep) : "") + std::to_string(i);
    return s;
}

std::string Replacements(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xef\xbf\xbd";
    return s;
}

struct scan_case {
    const char* what;
    std::string in, out;
};

TEST(ScanOutput, DropsOnlySeparatorsPastTheFifteenth) {
    // Parameters held back are written anew at the final byte: zeros in front go, and values stop
    // at 65535. That is also why a control inside comes out ahead of them. With 8 parameters, a
    // control and 9 more there are 16 separators; the last is dropped and 7 and 8 join to 78. A
    // colon or a leader such as > ends the holding, so only the 0038 before the first colon is
    // rewritten. A cut-off but valid start of a character gives one U+FFFD, while bytes that could
    // never form one give one each.
    const scan_case cases[] = {
        {"plain text", "hello; world:", "hello; world:"},
        {"sixteen parameters pass", "\x1b[" + Params(16, ';') + "m", "\x1b[" + Params(16, ';') + "m"},
        {"twenty lose four separators (the last parameter clamped)", "\x1b[" + Params(20, ';') + "m",
         "\x1b[" + Params(15, ';') + ";65535m"},
        {"seventeen lose one", "\x1b[" + Params(17, ';') + "m", "\x1b[" + Params(16, ';') + "16m"},
        {"colons count too", "\x1b[" + Params(18, ':') + "m", "\x1b[" + Params(16, ':') + "1617m"},
        {"a new sequence counts afresh", "\x1b[" + Params(17, ';') + "m\x1b[1;2H",
         "\x1b[" + Params(16, ';') + "16m\x1b[1;2H"},
        {"ESC abandons the sequence", "\x1b[1;2\x1b[" + Params(16, ';') + "m", "\x1b[1;2\x1b[" + Params(16, ';') + "m"},
        {"CAN ends it", "\x1b[1\x18;;;;;;;;;;;;;;;;;;", "\x1b[1\x18;;;;;;;;;;;;;;;;;;"},
        {"OSC is not a sequence of parameters", "\x1b]0;" + Params(30, ';') + "\x07",
         "\x1b]0;" + Params(30, ';') + "\x07"},
        {"high bytes after ESC are skipped, as libvterm does", "a\x1b\x87\xc2[3b", "a\x1b[3b"},
        {"intermediates before the bracket are dropped", "\x1b&[" + Params(18, ':') + "m",
         "\x1b[" + Params(16, ':') + "1617m"},
        {"and before the start of a string", "\x1b!]0;t\x07\x1b((Pq\x1b\\", "\x1b]0;t\x07\x1bPq\x1b\\"},
        {"intermediates of an escape sequence stay", "\x1b(B\x1b#8", "\x1b(B\x1b#8"},
        {"a control between ESC and the bracket", "\x1b\r[" + Params(17, ';') + "m",
         "\x1b\r[" + Params(16, ';') + "16m"},
        {"DEL inside does not end it (it goes before the parameters held)", "\x1b[;\x7f" + Params(16, ';') + "m",
         "\x1b[\x7f;" + Params(15, ';') + "15m"},
        {"a high byte abandons a sequence, as CAN does", "\x1b[1\x87;;m", "\x1b[1\x18;;m"},
        {"APC, PM and SOS strings are dropped",
         "a\x1b_Gf=24;AAAA\x1b\\b\x1b^pm\x07"
         "c\x1bXsos\x1b\\d",
         "a\x1b\\b\x1b\\c\x1b\\d"},
        {"another escape ends such a string", "\x1b_junk\x1b[1mx", "\x1b\\\x1b[1mx"},
        {"UTF-8 passes whole", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z"},
        {"a control inside a character goes out first", "\xe2\x82\r\xac", "\r\xe2\x82\xac"},
        {"a C1 control in UTF-8 is dropped",
         "a\xc2\x9b"
         "0b\xc2\x00\x88<",
         "a0b\x00<"},
        {"a broken character becomes U+FFFD", "\xe2\x82x\xc3\x1b[m", "\xef\xbf\xbdx\xef\xbf\xbd\x1b[m"},
        {"so do bytes that start no character", "\x9c\xa9\xc0\x80\xf5\xff", Replacements(6)},
        {"and forms UTF-8 does not allow", "\xe0\x82\x9c\xed\xa0\x80\xf4\x90\x80\x80", Replacements(10)},
        {"DEL and controls stay inside",
         "\xc2\x7f\x0e\x9c"
         "a\xc3\x7f\xa9",
         "\x7f\x0e"
         "a\x7f\xc3\xa9"},
        {"controls inside stay inside, before the parameters held",
         "\x1b[" + Params(8, ';') + "\r\n;" + Params(9, ';') + "m",
         "\x1b[\r\n" + Params(8, ';') + ";" + Params(7, ';') + ";78m"},
        {"and where they stand when nothing is held", "\x1b[>1\r;2\x7fm", "\x1b[>1\r;2\x7fm"},
        {"parameters held are canonical", "\x1b[007;0;;00m\x1b[?04294968296$p\x1b[99999999999;1H",
         "\x1b[7;0;;0m\x1b[?65535$p\x1b[65535;1H"},
        {"the rest streams as it came", "\x1b[0038:2::1:2:3m\x1b[>0004;1m", "\x1b[38:2::1:2:3m\x1b[>0004;1m"},
    };
    for (const auto& c : cases) {
        // With 1 every byte is a call of its own, with 3 the cuts fall at varying places, and with
        // 1000 each input is one call. Any difference means state was lost between calls.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
            SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk));
            EXPECT_EQ(Filter(c.in, chunk), c.out);
        }
    }
}

std::string Repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// libvterm sets only the first mode of a list: it gets one sequence a mode.
TEST(ScanOutput, MakesAModeListASequenceAMode) {
    // An abandoned list shows what holding means: when ESC or CAN comes instead of a final byte,
    // the parameters go out unsplit, "1;2" as it was, and no mode is set by them. A list with
    // nothing but empty parameters still gives one sequence, without a number. A colon, an
    // intermediate or a leader other than a single ? keeps the sequence from being split at all.
    const scan_case cases[] = {
        {"ncurses' mouse on", "\x1b[?1006;1000h", "\x1b[?1006h\x1b[?1000h"},
        {"and off", "\x1b[?1006;1000l", "\x1b[?1006l\x1b[?1000l"},
        {"three modes", "\x1b[?1000;1002;1006h", "\x1b[?1000h\x1b[?1002h\x1b[?1006h"},
        {"ANSI modes", "a\x1b[4;20hb", "a\x1b[4h\x1b[20hb"},
        {"one mode stays as it is", "\x1b[?25l\x1b[4h", "\x1b[?25l\x1b[4h"},
        {"empty parameters name no mode", "\x1b[?;1000;;1006;h", "\x1b[?1000h\x1b[?1006h"},
        {"a list of none sets none", "\x1b[?;h\x1b[l", "\x1b[?h\x1b[l"},
        {"canonical numbers", "\x1b[?001000;04294968296h", "\x1b[?1000h\x1b[?65535h"},
        {"twenty modes, past libvterm's sixteen parameters", "\x1b[?" + Repeat("25;", 19) + "1000h",
         Repeat("\x1b[?25h", 19) + "\x1b[?1000h"},
        {"past 32 modes the rest are dropped", "\x1b[?" + Repeat("25;", 32) + "1000;1006l", Repeat("\x1b[?25l", 32)},
        {"a control inside goes out first", "\x1b[?1006;\r1000h", "\x1b[?\r1006h\x1b[?1000h"},
        {"the leader after a control", "\x1b[\n?1;2h", "\x1b[\n?1h\x1b[?2h"},
        {"a request for a list stays one request", "\x1b[?1000;1006$p", "\x1b[?1000;1006$p"},
        {"sub-parameters make no list", "\x1b[?1000:1006h", "\x1b[?1000:1006h"},
        {"nor do intermediates", "\x1b[?1 ;2h", "\x1b[?1 ;2h"},
        {"nor other leaders", "\x1b[>1;2h\x1b[??1;2h", "\x1b[>1;2h\x1b[??1;2h"},
        {"an abandoned list sets nothing", "\x1b[?1;2\x1b[?3;4h\x1b[?5;6\x18",
         "\x1b[?1;2\x1b[?3h\x1b[?4h\x1b[?5;6\x18"},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{1000}}) {
            SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk));
            EXPECT_EQ(Filter(c.in, chunk), c.out);
        }
    }
}

// A mode list grows in the scanner (a separator becomes ESC [ ? and a final
// byte); however it is cut into writes, it stays within the room promised.
TEST(ScanOutput, ModeListsStayWithinTheRoomPromised) {
    // Both lists reach the limit of 32 modes, one with the shortest numbers and one with the
    // longest. Their output is released by the final byte, so the smallest pieces ask the most of
    // the fixed part of the room: one byte in, at least 280 out.
    const std::string worst =
        Repeat("\x1b[?" + Repeat("1;", 40) + "1h", 30) + Repeat("\x1b[?" + Repeat("65535;", 31) + "65535l", 30);
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{61}, std::size_t{81}, std::size_t{100000}}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const std::string out = Filter(worst, chunk);
        // The 3 added and the 3 taken away cancel out, leaving 32 sequences of 5 or of 9 bytes for
        // each list: 160 and 288.
        EXPECT_EQ(out.size(), 30 * (3 + 32 * 5 - 3) + 30 * (3 + 32 * 9 - 3));
    }
}

TEST(ScanOutput, LibvtermSurvivesGuardedFloodsOfParameters) {
    VTerm* vt = vterm_new(25, 80);
    vterm_set_utf8(vt, 1);
    // Obtaining the screen here, ahead of the first write, is what makes libvterm keep cells that
    // can be read back below.
    vterm_screen_reset(vterm_obtain_screen(vt), 1);
    for (char sep : {';', ':'}) {
        // The flood with > in front is a second path: parameters after that leader are not held,
        // so the limit on separators has to work on those passed straight on as well. Pieces of 7
        // bytes cut both sequences many times.
        std::string seq = "\x1b[" + Params(5000, sep) + "m" + "\x1b[>" + Params(40, sep) + "x";
        std::string out = Filter(seq, 7);
        vterm_input_write(vt, out.data(), out.size());
    }
    vterm_input_write(vt, "ok", 2);
    VTermScreenCell cell;
    vterm_screen_get_cell(vterm_obtain_screen(vt), VTermPos{0, 0}, &cell);
    // The cursor has not moved from the top left, so this holds only if both floods were taken as
    // control sequences to their last byte.
    EXPECT_EQ(cell.chars[0], U'o');
    vterm_free(vt);
}

// Modes the scanner knows from what it gives libvterm, whatever the
// chunking: plain text means only itself (Scanner_Plain) after each.
struct plain_case {
    const char* what;
    std::string bytes;
    bool plain;
};

TEST(ScanOutput, KnowsTheModesThatGivePlainTextAMeaning) {
    // When the effect on libvterm is in doubt, the answer must be not plain. So ?1:7l counts as
    // autowrap off, but ?1:7h does not count as on again, and a shift out inside a title does not
    // undo the shift in. An unfinished sequence or title is not plain either, because the next
    // text would belong to it. A dropped string is different: libvterm has been given its end
    // already, so text after it would be read as text.
    const plain_case cases[] = {
        {"nothing", "", true},
        {"colours, a cursor move, a scroll region", "\x1b[1;31m\x1b[5;1H\x1b[2;4r", true},
        {"DEC graphics in G0", "\x1b(0", false},
        {"and ASCII again", "\x1b(0\x1b(B", true},
        {"a 96-character set is never ASCII", "\x1b)0\x1b-B\x0e", false},
        {"ASCII with an intermediate too many is none", "\x1b((B", false},
        {"G1 shifted in", "\x1b)0\x0e", false},
        {"and out again", "\x1b)0\x0e\x0f", true},
        {"shifted out inside a string: only the worse counts", "\x1b)0\x0e\x1b]0;t\x0f\x07", false},
        {"shifted out after the string", "\x1b)0\x0e\x1b]0;t\x07\x0f", true},
        {"G2 locked in", "\x1b*0\x1bn", false},
        {"a single shift", "\x1b*0\x1bN", false},
        {"a single shift spent on a character", "\x1b*0\x1bNx", true},
        {"spent on a character held over a control", "\x1bN\xe6\x97\r\xa5", true},
        {"insert mode", "\x1b[4h", false},
        {"insert mode in a list", "\x1b[20;4h", false},
        {"reset second in a list", "\x1b[4h\x1b[20;4l", true},
        {"autowrap off", "\x1b[?7l", false},
        {"off second in a list", "\x1b[?1;7l", false},
        {"off as the sixteenth mode of a list", "\x1b[?" + Repeat("1;", 15) + "7l", false},
        {"off with a sub-parameter (libvterm reads the first only)", "\x1b[?1:7l", false},
        {"on again only when first", "\x1b[?7l\x1b[?1:7h", false},
        {"on again first", "\x1b[?7l\x1b[?7:1h", true},
        {"a mode with an intermediate: the worst", "\x1b[?7 h", false},
        {"left and right margins", "\x1b[?69h", false},
        {"and off again", "\x1b[?69h\x1b[?1;69l", true},
        {"a private 'r' may restore modes", "\x1b[?r", false},
        {"protected characters", "\x1b[1\"q", false},
        {"and not again", "\x1b[1\"q\x1b[2\"q", true},
        {"a soft reset, which libvterm ignores", "\x1b[4h\x1b[!p", false},
        {"a full reset",
         "\x1b(0\x1b[4h\x1b[?7l\x1b[1\"q\x1b"
         "c",
         true},
        {"a control sequence unfinished", "\x1b[3", false},
        {"an escape unfinished", "\x1b(", false},
        {"a title unfinished", "\x1b]0;title", false},
        {"a title ended by BEL", "\x1b]0;title\x07", true},
        {"a device control string ended by ST", "\x1bPq#0\x1b\\", true},
        {"a dropped string unfinished: libvterm saw ESC \\ only", "\x1b_payload", true},
        {"the mode set after a dropped string", "\x1b_x\x1b[4h", false},
        {"half a UTF-8 character", "\xe6\x97", true},
        {"a high byte after ESC is no final byte", "\x1b\x87(0", false},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
            SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk));
            ss::output_scanner s;
            std::vector<ss::plain_line> lines;
            // Does not run at all for the case without bytes, which thus checks a fresh scanner.
            for (std::size_t at = 0; at < c.bytes.size(); at += chunk) {
                const std::string piece = c.bytes.substr(at, chunk);
                std::vector<char> out(piece.size() * ss::SCAN_GROWTH + ss::SCAN_SLACK);
                ss::Scan_Output(s, piece.data(), piece.size(), out.data(), lines);
            }
            // Asked once all bytes are in, so a case tells only of the state at the end, not of
            // those on the way.
            EXPECT_EQ(ss::Scanner_Plain(s), c.plain);
        }
    }
}

// REP loops for ever in libvterm 0.1.4 when the last character printed has
// no width: only a repeat of an ASCII character reaches it.
TEST(ScanOutput, RepeatsOnlyAnAsciiCharacter) {
    // A repeat that may not pass keeps its parameters and gets ~ in place of b, so the stream
    // keeps its length. What counts is the last character printed, not the last byte seen: an A in
    // a title or in a dropped string changes nothing, and a combining mark after an A makes the
    // repeat unfit. ESC c forgets the character, as if nothing had been printed. With a leader or
    // an intermediate the b is another sequence and stays.
    const scan_case cases[] = {
        {"nothing printed yet", "\x1b[3b", "\x1b[3~"},
        {"an ASCII character", "A\x1b[3b", "A\x1b[3b"},
        {"in a run of text", "Hello, world\x1b[b", "Hello, world\x1b[b"},
        {"a character of two bytes", "\xc3\xa9\x1b[2b", "\xc3\xa9\x1b[2~"},
        {"a combining character", "A\xcc\x81\x1b[2b", "A\xcc\x81\x1b[2~"},
        {"a replacement character", "\xff\x1b[b", "\xef\xbf\xbd\x1b[~"},
        {"controls in between change nothing", "A\r\n\x1b[b", "A\r\n\x1b[b"},
        {"text in a title is no character", "\x1b]0;A\x07\x1b[b", "\x1b]0;A\x07\x1b[~"},
        {"nor text in a dropped string", "\xc3\xa9\x1b_A\x1b\\\x1b[b", "\xc3\xa9\x1b\\\x1b[~"},
        {"a full reset forgets the character",
         "A\x1b"
         "c\x1b[b",
         "A\x1b"
         "c\x1b[~"},
        {"a private sequence is no REP", "\x1b[?5b\x1b[3 b", "\x1b[?5b\x1b[3 b"},
    };
    for (const auto& c : cases) {
        // In pieces of one byte the character and the repeat come in different calls, so the last
        // character has to be remembered by the scanner.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{1000}}) {
            SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk));
            EXPECT_EQ(Filter(c.in, chunk), c.out);
        }
    }
}

// The lines of plain text in one call's output, as their text from start
// to line feed and the offset of the last character in it.
struct found_line {
    std::string text;
    std::size_t last;
    // Lets EXPECT_EQ compare whole vectors of lines.
    bool operator==(const found_line&) const = default;
};

// Makes exactly one call, as lines are reported per call. The scanner is the caller's, so a second
// use goes on from the state the first one left.
std::vector<found_line> Plain_Lines(ss::output_scanner& s, const std::string& in) {
    std::vector<char> out(in.size() * ss::SCAN_GROWTH + ss::SCAN_SLACK);
    std::vector<ss::plain_line> lines;
    const std::size_t n = ss::Scan_Output(s, in.data(), in.size(), out.data(), lines);
    std::vector<found_line> found;
    for (const auto& l : lines) {
        // The order start <= last < nl < n is what a user of these offsets relies on. It is
        // checked before the text is read, and the break keeps a bad offset from reading past the
        // output.
        EXPECT_LE(l.start, l.last);
        EXPECT_LT(l.last, l.nl);
        EXPECT_LT(l.nl, n);
        if (l.nl >= n) break;
        // The offsets point into the output, not the input, so the text is copied from out before
        // that buffer goes. The last one is made relative to the start of the line.
        found.push_back({std::string(out.data() + l.start, l.nl + 1 - l.start), l.last - l.start});
    }
    return found;
}

struct lines_case {
    const char* what;
    std::string before;  // a call of its own, ahead
    std::string bytes;
    std::vector<found_line> lines;
};

TEST(ScanOutput, FindsTheLinesOfPlainText) {
    // A line counts when it starts right after a line feed or at the start of the stream, holds at
    // least one character, has nothing but ASCII text, colour sequences and carriage returns, and
    // has a carriage return between its last character and the line feed. In "ESC[1;31mred" the
    // sequence takes bytes 0 to 6, so the d is at 9. ESC[0031:2m is passed on as ESC[31:2m, which
    // puts the x at 7 in the output rather than 9.
    const lines_case cases[] = {
        {"a line", "", "abc\r\n", {{"abc\r\n", 2}}},
        {"lines", "", "ab\r\ncd\r\n", {{"ab\r\n", 1}, {"cd\r\n", 1}}},
        {"a long line, the rest whole", "", std::string(100, 'x') + "\r\nyz", {{std::string(100, 'x') + "\r\n", 99}}},
        {"colours", "", "\x1b[1;31mred\x1b[m\r\n", {{"\x1b[1;31mred\x1b[m\r\n", 9}}},
        {"colours as libvterm gets them", "", "\x1b[0031:2mx\r\n", {{"\x1b[31:2mx\r\n", 7}}},
        {"intermediates libvterm forgets", "", "\x1b&[1mx\r\n", {{"\x1b[1mx\r\n", 4}}},
        {"carriage returns within", "", "abc\rX\r\r\n", {{"abc\rX\r\r\n", 4}}},
        {"no carriage return after the last character", "", "ab\rcd\n", {}},
        {"a line feed alone", "", "abc\n", {}},
        {"no character", "", "\r\n\x1b[31m\r\n", {}},
        {"a tab", "", "a\tb\r\n", {}},
        {"a character past ASCII", "", "caf\xc3\xa9\r\n", {}},
        {"a control sequence other than SGR", "", "a\x1b[Kb\r\n", {}},
        {"a private SGR", "", "\x1b[?1mx\r\n", {}},
        {"an SGR with an intermediate", "", "\x1b[1 mx\r\n", {}},
        {"a control inside the SGR", "", "\x1b[3\r1mx\r\n", {}},
        {"a control inside the escape", "", "\x1b\r[1mx\r\n", {}},
        {"an escape sequence",
         "",
         "\x1b"
         "7x\r\n",
         {}},
        {"a dropped string", "", "a\x1b_x\x1b\\b\r\n", {}},
        {"not inside a title nor after it",
         "",
         "\x1b]0;ab\r\n\x07"
         "cd\r\nef\r\n",
         {{"ef\r\n", 1}}},
        {"only from the start of a line", "", "x\x1b[Hab\r\ncd\r\n", {{"cd\r\n", 1}}},
        {"after a line that was none", "", "a\tb\r\nok\r\n", {{"ok\r\n", 1}}},
        {"not while a mode gives text a meaning", "", "\x1b[4h\r\nab\r\n\x1b[4l\r\ncd\r\n", {{"cd\r\n", 1}}},
        {"from the start of a call after a line feed", "x\r\n", "ab\r\n", {{"ab\r\n", 1}}},
        {"not in the middle of a line begun before", "x", "ab\r\ncd\r\n", {{"cd\r\n", 1}}},
        {"not after a line feed inside a sequence", "\x1b[\n", "1mab\r\ncd\r\n", {{"cd\r\n", 1}}},
        {"not a line begun before", "a", "b\r\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ss::output_scanner s;
        // Only the state this leaves in the scanner matters; the lines it finds are dropped. A
        // line begun in that call is not reported in the next one, even if it ends there.
        Plain_Lines(s, c.before);
        EXPECT_EQ(Plain_Lines(s, c.bytes), c.lines);
    }
}

// However a stream is cut into calls, libvterm is given the same bytes and
// the scanner ends knowing the same.
TEST(ScanOutput, AnyChunkingGivesTheSameStreamAndModes) {
    // Bits of sequences and single bytes of characters, so that random joins give whole sequences,
    // broken ones and strings never ended, in mixes the tables do not list.
    static const char* const atoms[] = {
        "text", "\r\n", "\x1b", "[",    "]",    "P",    "_",    "?",    ";",    ":",    "1",    "4",
        "7",    "69",   "h",    "l",    "m",    "b",    "r",    "s",    "q",    "\"",   " ",    "(",
        ")",    "0",    "B",    "N",    "c",    "\x0e", "\x0f", "\x07", "\x18", "\x7f", "\xc2", "\x9b",
        "\xe6", "\x97", "\xa5", "\xf0", "\x9f", "\x98", "\x80", "\xff", "\\",
    };
    // A fixed seed: a run that fails can be repeated, and its number in the trace tells which
    // stream it was.
    std::mt19937 rng(20);
    for (int run = 0; run < 400; ++run) {
        std::string stream;
        for (int k = 0; k < 200; ++k) stream += atoms[rng() % std::size(atoms)];
        ss::output_scanner whole;
        std::vector<ss::plain_line> lines;
        std::vector<char> buf(stream.size() * ss::SCAN_GROWTH + ss::SCAN_SLACK);
        // The scan runs while the arguments are worked out and the string copies the buffer only
        // after that, so it gets the finished output. The copy is needed because the cut runs
        // below write over the same buffer.
        const std::string expected(buf.data(), ss::Scan_Output(whole, stream.data(), stream.size(), buf.data(), lines));
        ss::output_scanner cut;
        std::string got;
        for (std::size_t at = 0; at < stream.size();) {
            // From 1 to 9 bytes, but no more than are left, so the loop moves on every time and
            // ends exactly at the end of the stream.
            const std::size_t n = std::min<std::size_t>(1 + rng() % 9, stream.size() - at);
            // The buffer has room for the whole stream, far more than a piece is promised, so this
            // test says nothing of the room; Filter checks that. The lines are not compared, since
            // they depend on where the calls are cut.
            got.append(buf.data(), ss::Scan_Output(cut, stream.data() + at, n, buf.data(), lines));
            at += n;
        }
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_EQ(got, expected);
        // Equal output so far does not prove equal scanners: one could still treat the next bytes
        // differently. So the state that carries over into the next call is compared as well.
        EXPECT_EQ(ss::Scanner_Plain(cut), ss::Scanner_Plain(whole));
        EXPECT_EQ(cut.rep_safe, whole.rep_safe);
        EXPECT_EQ(cut.line_start, whole.line_start);
        EXPECT_EQ(cut.region_set, whole.region_set);
        EXPECT_EQ(cut.lr_set, whole.lr_set);
    }
}

}  // namespace
