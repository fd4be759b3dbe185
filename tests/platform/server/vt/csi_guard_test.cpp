// The guard in front of libvterm: control sequences with more parameters
// than libvterm can hold lose the excess separators, in any chunking; a
// mode list becomes a sequence a mode; UTF-8 reaches libvterm only in
// whole, well-formed characters; everything else passes unchanged but for
// the canonical form of held parameters; libvterm survives what crashed it.
#include <vterm.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/server/vt/csi_guard.h"

namespace {

namespace ss = platform::server;

// Runs the input through one guard in pieces of at most chunk bytes, so the guard's state has to
// carry over from call to call, and joins what each call wrote. A chunk of 0 would never end, as
// the index would not move.
std::string Filter(const std::string& in, std::size_t chunk) {
    ss::csi_guard g;
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += chunk) {
        std::string piece = in.substr(i, chunk);
        // Exactly the room promised: a write past it is a heap overflow.
        std::vector<char> buf(piece.size() * ss::CSI_GUARD_GROWTH + ss::CSI_GUARD_SLACK);
        const std::size_t n = ss::Csi_Guard_Filter(g, piece.data(), piece.size(), buf.data());
        EXPECT_LE(n, buf.size());
        // EXPECT_LE does not stop the test, so the length is capped here too: a count that is too
        // large is reported without reading past the buffer.
        out.append(buf.data(), std::min(n, buf.size()));
    }
    return out;
}

// Params(3, ';') gives "0;1;2": n parameters have n - 1 separators. Each parameter is its own
// index, so the expected strings show which ones were joined.
std::string Params(int n, char sep) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? std::string(1, sep) : "") + std::to_string(i);
    return s;
}

// U+FFFD in UTF-8, n times over.
std::string Replacements(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xef\xbf\xbd";
    return s;
}

struct guard_case {
    const char* what;
    std::string in, out;
};

TEST(CsiGuardFilter, DropsOnlySeparatorsPastTheFifteenth) {
    // Fifteen separators are kept and later ones vanish, so the digits around them run together.
    // With 17 parameters, 15 and 16 become 1516; with 20, the last is 1516171819 and is clamped to
    // 65535. A list with colons is passed on as it comes, so 151617 is not clamped there. The
    // number 04294968296 is 2^32 + 1000: arithmetic that wrapped at 32 bits would turn it into
    // 1000. Literals are split where a hex digit follows a hex escape, since the escape would
    // otherwise take that digit in.
    const guard_case cases[] = {
        {"plain text", "hello; world:", "hello; world:"},
        {"sixteen parameters pass", "\x1b[" + Params(16, ';') + "m", "\x1b[" + Params(16, ';') + "m"},
        {"twenty lose four separators (the last parameter clamped)", "\x1b[" + Params(20, ';') + "m",
         "\x1b[" + Params(15, ';') + ";65535m"},
        {"seventeen lose one", "\x1b[" + Params(17, ';') + "m", "\x1b[" + Params(16, ';') + "16m"},
        {"colons count too", "\x1b[" + Params(18, ':') + "m", "\x1b[" + Params(16, ':') + "1617m"},
        {"a new sequence counts afresh", "\x1b[" + Params(17, ';') + "m\x1b[1;2H",
         "\x1b[" + Params(16, ';') + "16m\x1b[1;2H"},
        {"ESC abandons the sequence", "\x1b[1;2\x1b[" + Params(16, ';') + "m",
         "\x1b[1;2\x1b[" + Params(16, ';') + "m"},
        {"CAN ends it", "\x1b[1\x18;;;;;;;;;;;;;;;;;;", "\x1b[1\x18;;;;;;;;;;;;;;;;;;"},
        {"OSC is not a sequence of parameters", "\x1b]0;" + Params(30, ';') + "\x07",
         "\x1b]0;" + Params(30, ';') + "\x07"},
        {"high bytes after ESC are skipped, as libvterm does", "a\x1b\x87\xc2[3b", "a\x1b[3b"},
        {"intermediates before the bracket are dropped", "\x1b&[" + Params(18, ':') + "m", "\x1b[" + Params(16, ':') + "1617m"},
        {"and before the start of a string", "\x1b!]0;t\x07\x1b((Pq\x1b\\", "\x1b]0;t\x07\x1bPq\x1b\\"},
        {"intermediates of an escape sequence stay", "\x1b(B\x1b#8", "\x1b(B\x1b#8"},
        {"a control between ESC and the bracket", "\x1b\r[" + Params(17, ';') + "m",
         "\x1b\r[" + Params(16, ';') + "16m"},
        {"DEL inside does not end it (it goes before the parameters held)", "\x1b[;\x7f" + Params(16, ';') + "m",
         "\x1b[\x7f;" + Params(15, ';') + "15m"},
        {"a high byte abandons a sequence, as CAN does", "\x1b[1\x87;;m", "\x1b[1\x18;;m"},
        {"APC, PM and SOS strings are dropped", "a\x1b_Gf=24;AAAA\x1b\\b\x1b^pm\x07" "c\x1bXsos\x1b\\d",
         "a\x1b\\b\x1b\\c\x1b\\d"},
        {"another escape ends such a string", "\x1b_junk\x1b[1mx", "\x1b\\\x1b[1mx"},
        {"UTF-8 passes whole", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z"},
        {"a control inside a character goes out first", "\xe2\x82\r\xac", "\r\xe2\x82\xac"},
        {"a C1 control in UTF-8 is dropped", "a\xc2\x9b" "0b\xc2\x00\x88<", "a0b\x00<"},
        {"a broken character becomes U+FFFD", "\xe2\x82x\xc3\x1b[m", "\xef\xbf\xbdx\xef\xbf\xbd\x1b[m"},
        {"so do bytes that start no character", "\x9c\xa9\xc0\x80\xf5\xff", Replacements(6)},
        {"and forms UTF-8 does not allow", "\xe0\x82\x9c\xed\xa0\x80\xf4\x90\x80\x80", Replacements(10)},
        {"DEL and controls stay inside", "\xc2\x7f\x0e\x9c" "a\xc3\x7f\xa9", "\x7f\x0e" "a\x7f\xc3\xa9"},
        {"controls inside stay inside, before the parameters held", "\x1b[" + Params(8, ';') + "\r\n;" + Params(9, ';') + "m",
         "\x1b[\r\n" + Params(8, ';') + ";" + Params(7, ';') + ";78m"},
        {"and where they stand when nothing is held", "\x1b[>1\r;2\x7fm", "\x1b[>1\r;2\x7fm"},
        {"parameters held are canonical", "\x1b[007;0;;00m\x1b[?04294968296$p\x1b[99999999999;1H",
         "\x1b[7;0;;0m\x1b[?65535$p\x1b[65535;1H"},
        {"the rest streams as it came", "\x1b[0038:2::1:2:3m\x1b[>0004;1m", "\x1b[38:2::1:2:3m\x1b[>0004;1m"},
    };
    for (const auto& c : cases) {
        // One byte a call puts a boundary at every place a sequence can be cut; 1000 is longer
        // than any input here, so each goes in whole. The output must be the same for all.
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
TEST(CsiGuardFilter, MakesAModeListASequenceAMode) {
    // The final byte decides what a list means, so nothing past the first mode can go out before
    // it arrives: h or l makes one sequence a mode, $p leaves the list whole. In "?;1000;;1006;h"
    // the three empty parameters are skipped and two sequences remain. The limit of 32 counts
    // modes, not separators, and is separate from libvterm's sixteen parameters.
    const guard_case cases[] = {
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
        {"an abandoned list sets nothing", "\x1b[?1;2\x1b[?3;4h\x1b[?5;6\x18", "\x1b[?1;2\x1b[?3h\x1b[?4h\x1b[?5;6\x18"},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{1000}}) {
            SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk));
            EXPECT_EQ(Filter(c.in, chunk), c.out);
        }
    }
}

// A mode list grows in the guard (a separator becomes ESC [ ? and a final
// byte); however it is cut into writes, it stays within the room promised.
TEST(CsiGuardFilter, ModeListsStayWithinTheRoomPromised) {
    // The first list has 41 modes of one digit, of which 32 survive; the second has exactly 32 of
    // five digits. In pieces of one byte, the call that gets the final l must write at least 31 *
    // 9 + 1 = 280 bytes, so the room for a call cannot rest on growth per byte alone.
    const std::string worst = Repeat("\x1b[?" + Repeat("1;", 40) + "1h", 30) + Repeat("\x1b[?" + Repeat("65535;", 31) + "65535l", 30);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{61}, std::size_t{81},
                              std::size_t{100000}}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const std::string out = Filter(worst, chunk);
        // ESC [ ? 1 h is 5 bytes and ESC [ ? 65535 l is 9, each 32 times a list, so the whole is
        // 30 * 160 + 30 * 288 = 13440 bytes for every chunk size.
        EXPECT_EQ(out.size(), 30 * (3 + 32 * 5 - 3) + 30 * (3 + 32 * 9 - 3));
    }
}

TEST(CsiGuardFilter, LibvtermSurvivesGuardedFloodsOfParameters) {
    VTerm* vt = vterm_new(25, 80);
    vterm_set_utf8(vt, 1);
    // The screen has to exist before any input is written, as it records the cells while libvterm
    // parses. It belongs to the VTerm and goes with it in vterm_free.
    vterm_screen_reset(vterm_obtain_screen(vt), 1);
    for (char sep : {';', ':'}) {
        std::string seq = "\x1b[" + Params(5000, sep) + "m" + "\x1b[>" + Params(40, sep) + "x";
        std::string out = Filter(seq, 7);
        vterm_input_write(vt, out.data(), out.size());
    }
    vterm_input_write(vt, "ok", 2);
    VTermScreenCell cell;
    vterm_screen_get_cell(vterm_obtain_screen(vt), VTermPos{0, 0}, &cell);
    // Neither flood prints or moves the cursor, so the o must land in the top left cell. Had a
    // tail of the parameters leaked out as text, that cell would hold something else.
    EXPECT_EQ(cell.chars[0], U'o');
    vterm_free(vt);
}

}  // namespace
