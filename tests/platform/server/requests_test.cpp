// Requests on a control channel: every malformed one gets a failure status
// and leaves the server as it was; video writes are clipped to the screen.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/api/status.h"
#include "platform/server/chain.h"
#include "platform/server/loop.h"
#include "platform/server/requests.h"
#include "platform/server/server.h"
#include "platform/server/tty/tty.h"
#include "platform/wire/protocol.h"

namespace {

namespace ss = platform::server;
namespace pr = platform::proto;

struct RequestsServe : ::testing::Test {
    ss::server sv;  // a fresh one for every test
    int peer = -1;
    ss::session* s = nullptr;

    void SetUp() override {
        ss::tty_state.out_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        peer = ends[1];
        auto sp = std::make_unique<ss::session>();
        sp->chan[0].fd.reset(ends[0]);
        ss::Screen_Open(sp->scr, 5, 20);
        s = sp.get();
        sv.sessions.push_back(std::move(sp));
        sv.passthrough = false;
    }
    void TearDown() override {
        ::close(peer);
        ::close(ss::tty_state.out_fd);
    }

    // Serves the request; the answer, or nothing when none was sent.
    std::vector<std::uint8_t> Serve(const std::vector<std::uint8_t>& msg) {
        ss::Requests_Serve(sv, *s, s->chan[0], msg.data(), msg.size());
        std::vector<std::uint8_t> ans(pr::MAX_MESSAGE);
        ssize_t n = ::recv(peer, ans.data(), ans.size(), MSG_DONTWAIT);
        ans.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return ans;
    }
    static std::uint16_t Status(const std::vector<std::uint8_t>& ans) {
        pr::ans_header h = {};
        if (ans.size() >= sizeof h) std::memcpy(&h, ans.data(), sizeof h);
        return ans.size() >= sizeof h ? h.status : 0xFFFF;
    }
};

template <class T>
std::vector<std::uint8_t> Bytes(const T& rec, std::size_t extra = 0, int trim = 0) {
    std::vector<std::uint8_t> v(sizeof rec + extra);
    std::memcpy(v.data(), &rec, sizeof rec);
    v.resize(static_cast<std::size_t>(static_cast<int>(v.size()) - trim));
    return v;
}

template <class T>
T Req(std::uint16_t type) {
    T r = {};
    r.h.version = pr::VERSION;
    r.h.type = type;
    r.h.seq = 7;
    return r;
}

struct bad_case {
    const char* what;
    std::vector<std::uint8_t> msg;
    std::uint16_t status;
};

std::vector<bad_case> Bad_Cases() {
    std::vector<bad_case> v;
    v.push_back({"shorter than a header", {1, 0, 101}, ERROR_INVALID_PARAMETER});
    auto sel = Req<pr::req_select_session>(pr::REQ_SELECT_SESSION);
    v.push_back({"a select one byte long", Bytes(sel, 1), ERROR_INVALID_PARAMETER});
    v.push_back({"a select one byte short", Bytes(sel, 0, 1), ERROR_INVALID_PARAMETER});
    sel.sid = 77;
    v.push_back({"a session that never was", Bytes(sel), ERROR_SMG_SESSION_NOT_FOUND});
    auto old = sel;
    old.h.version = 99;
    v.push_back({"another version", Bytes(old), ERROR_SMG_INVALID_CALL});
    auto unknown = Req<pr::req_select_session>(999);
    v.push_back({"an unknown type", Bytes(unknown), ERROR_SMG_INVALID_CALL});
    auto start = Req<pr::req_start_session>(pr::REQ_START_SESSION);
    start.name_len = 40;
    v.push_back({"texts longer than the message", Bytes(start, 10), ERROR_INVALID_PARAMETER});
    start.name_len = 0;
    v.push_back({"no program name", Bytes(start), ERROR_FILE_NOT_FOUND});
    auto set = Req<pr::req_set_session>(pr::REQ_SET_SESSION);
    set.length = 6;
    set.bond_ind = 1;
    set.sid = 3;
    v.push_back({"binding a session that is not there", Bytes(set), ERROR_SMG_SESSION_NOT_FOUND});
    set.length = 4;
    v.push_back({"a status record of the wrong length", Bytes(set), ERROR_INVALID_PARAMETER});
    auto kbd = Req<pr::req_kbd_char_in>(pr::REQ_KBD_CHAR_IN);
    kbd.wait = 5;
    v.push_back({"KbdCharIn with an unknown wait", Bytes(kbd), ERROR_INVALID_PARAMETER});
    kbd.wait = 1;
    v.push_back({"KbdCharIn without a key, not waiting", Bytes(kbd), ERROR_KBD_NO_KEY});
    auto mread = Req<pr::req_mon_read>(pr::REQ_MON_READ);
    mread.hmon = 9;
    mread.max = 1;
    v.push_back({"DosMonRead of an unknown handle", Bytes(mread), ERROR_MON_INVALID_HANDLE});
    mread.max = 0;
    v.push_back({"DosMonRead with no room for a record", Bytes(mread), ERROR_INVALID_PARAMETER});
    mread.max = pr::MON_READ_BATCH + 1;
    v.push_back({"DosMonRead with room for more than a batch", Bytes(mread), ERROR_INVALID_PARAMETER});
    mread.max = 1;
    mread.passed = 2;
    v.push_back({"DosMonRead passing on more records than it holds", Bytes(mread, 14), ERROR_INVALID_PARAMETER});
    auto mpass = Req<pr::req_mon_pass>(pr::REQ_MON_PASS);
    mpass.hmon = 9;
    v.push_back({"records passed by an unknown handle", Bytes(mpass), ERROR_MON_INVALID_HANDLE});
    mpass.passed = pr::MON_READ_BATCH + 1;
    v.push_back(
        {"more records passed than a batch", Bytes(mpass, (pr::MON_READ_BATCH + 1) * 14), ERROR_INVALID_PARAMETER});
    auto mopen = Req<pr::req_mon_open>(pr::REQ_MON_OPEN);
    mopen.name_len = 4;
    auto mo = Bytes(mopen, 4);
    std::memcpy(mo.data() + sizeof mopen, "COM1", 4);
    v.push_back({"a monitor on another device", mo, ERROR_INVALID_NAME});
    auto mreg = Req<pr::req_mon_reg>(pr::REQ_MON_REG);
    mreg.hmon = 1;
    mreg.index = 4;
    v.push_back({"a monitor on another session", Bytes(mreg), ERROR_INVALID_PARAMETER});
    auto cur = Req<pr::req_set_cur_pos>(pr::REQ_VIO_SET_CUR_POS);
    cur.row = 5;
    v.push_back({"a cursor below the screen", Bytes(cur), ERROR_VIO_ROW});
    cur.row = 0;
    cur.col = 20;
    v.push_back({"a cursor right of the screen", Bytes(cur), ERROR_VIO_COL});
    auto rd = Req<pr::req_read_cells>(pr::REQ_VIO_READ_CELL_STR);
    rd.len = pr::CELL_CHUNK + 2;
    v.push_back({"a read longer than a chunk", Bytes(rd), ERROR_INVALID_PARAMETER});
    auto wc = Req<pr::req_write_cells>(pr::REQ_VIO_WRT_CELL_STR);
    wc.len = 100;
    v.push_back({"cells shorter than announced", Bytes(wc, 10), ERROR_INVALID_PARAMETER});
    wc.len = 0xFFFFFFF0u;
    v.push_back({"a length that overflows", Bytes(wc, 16), ERROR_INVALID_PARAMETER});
    auto ws = Req<pr::req_write_chars>(pr::REQ_VIO_WRT_CHAR_STR_ATT);
    ws.row = 9;
    ws.len = 2;
    v.push_back({"characters below the screen", Bytes(ws, 2), ERROR_VIO_ROW});
    auto mode = Req<pr::req_set_cur_pos>(pr::REQ_VIO_GET_MODE);
    v.push_back({"VioGetMode with a tail", Bytes(mode), ERROR_INVALID_PARAMETER});
    return v;
}

TEST_F(RequestsServe, MalformedRequestsFail) {
    for (const auto& c : Bad_Cases()) {
        SCOPED_TRACE(c.what);
        auto ans = Serve(c.msg);
        EXPECT_EQ(Status(ans), c.status);
        EXPECT_EQ(s->scr.overlay_count, 0u);
        EXPECT_EQ(s->chan[0].wait.type, 0);
    }
}

TEST_F(RequestsServe, RandomBytesNeverHarmTheServer) {
    std::mt19937 rng(12345);
    const std::uint16_t types[] = {
        pr::REQ_START_SESSION,     pr::REQ_SELECT_SESSION,   pr::REQ_SET_SESSION,      pr::REQ_MON_OPEN,
        pr::REQ_MON_REG,           pr::REQ_MON_WRITE,        pr::REQ_MON_CLOSE,        pr::REQ_MON_PASS,
        pr::REQ_MON_READ,          pr::REQ_VIO_GET_MODE,     pr::REQ_VIO_GET_CUR_POS,  pr::REQ_VIO_SET_CUR_POS,
        pr::REQ_VIO_READ_CELL_STR, pr::REQ_VIO_WRT_CELL_STR, pr::REQ_VIO_WRT_CHAR_STR, pr::REQ_VIO_WRT_CHAR_STR_ATT,
        pr::REQ_VIO_WRT_N_CELL,    pr::REQ_VIO_WRT_N_CHAR};
    for (int i = 0; i < 3000; ++i) {
        std::vector<std::uint8_t> msg(rng() % 64);
        for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
        if (msg.size() >= sizeof(pr::req_header)) {
            pr::req_header h = {pr::VERSION, types[rng() % std::size(types)], 1, 0, 0};
            std::memcpy(msg.data(), &h, sizeof h);
        }
        auto ans = Serve(msg);
        ASSERT_GE(ans.size(), sizeof(pr::ans_header)) << i;
    }
    EXPECT_EQ(sv.sessions.size(), 1u);
}

TEST_F(RequestsServe, WindowWritesStopAtTheRowsEnd) {
    // 25 cells from column 18 of a 20-column screen: 2 fit on row 3, none
    // runs on into row 4, whichever call draws them.
    auto chars = Req<pr::req_write_chars>(pr::REQ_VIO_WRT_CHAR_STR_ATT);
    chars.row = 3;
    chars.col = 18;
    chars.len = 25;
    chars.attr = 0x1F;
    auto keep = chars;
    keep.h.type = pr::REQ_VIO_WRT_CHAR_STR;
    auto ncell = Req<pr::req_write_n>(pr::REQ_VIO_WRT_N_CELL);
    ncell.row = 3;
    ncell.col = 18;
    ncell.times = 25;
    ncell.ch = 'W';
    ncell.attr = 0x1F;
    auto nchar = ncell;
    nchar.h.type = pr::REQ_VIO_WRT_N_CHAR;
    struct write_case {
        const char* what;
        std::vector<std::uint8_t> msg;
    };
    auto with_text = [](std::vector<std::uint8_t> m) {
        std::memset(m.data() + sizeof(pr::req_write_chars), 'W', 25);
        return m;
    };
    std::vector<write_case> cases = {{"VioWrtCharStrAtt", with_text(Bytes(chars, 25))},
                                     {"VioWrtCharStr", with_text(Bytes(keep, 25))},
                                     {"VioWrtNCell", Bytes(ncell)},
                                     {"VioWrtNChar", Bytes(nchar)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ss::Screen_Drop_Overlay(s->scr);
        ASSERT_EQ(Status(Serve(c.msg)), NO_ERROR);
        EXPECT_EQ(s->scr.overlay_count, 2u);
        EXPECT_EQ(ss::Screen_Read(s->scr, 3, 19).ch, 'W');
        EXPECT_EQ(ss::Screen_Read(s->scr, 4, 0).ch, ' ');
    }
}

// A string marked UTF-8 (code page 1208) takes the cells its characters'
// widths give, clipped at the row's end; unmarked, the same bytes are PC
// bytes, a cell each.
TEST_F(RequestsServe, Utf8StringsTakeCellsByCharacter) {
    const std::string text =
        "Gr\xC3\xBC\xC3\x9F"
        "e\xE6\x97\xA5x\xE6\x9C\xAC";
    auto chars = Req<pr::req_write_chars>(pr::REQ_VIO_WRT_CHAR_STR_ATT);
    chars.row = 2;
    chars.col = 11;
    chars.len = static_cast<std::uint16_t>(text.size());
    chars.attr = 0x1F;
    struct utf8_case {
        const char* what;
        std::uint16_t flags;
        std::vector<std::uint8_t> cells;  // what columns 11-19 read back as
    };
    const utf8_case cases[] = {
        {"UTF-8", pr::REQF_UTF8, {'G', 'r', 0x81, 0xE1, 'e', '?', ' ', 'x', ' '}},
        {"PC bytes", 0, {'G', 'r', 0xC3, 0xBC, 0xC3, 0x9F, 'e', 0xE6, 0x97}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ss::Screen_Drop_Overlay(s->scr);
        chars.h.flags = c.flags;
        auto msg = Bytes(chars, text.size());
        std::memcpy(msg.data() + sizeof chars, text.data(), text.size());
        ASSERT_EQ(Status(Serve(msg)), NO_ERROR);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(ss::Screen_Read(s->scr, 2, 11 + i).ch, c.cells[static_cast<std::size_t>(i)]) << i;
        EXPECT_EQ(ss::Screen_Read(s->scr, 3, 0).ch, ' ') << "nothing runs on into the next row";
    }
    // The wide character without room at column 19 is a blank; the one
    // before it shows whole.
    chars.h.flags = pr::REQF_UTF8;
    auto msg = Bytes(chars, text.size());
    std::memcpy(msg.data() + sizeof chars, text.data(), text.size());
    ASSERT_EQ(Status(Serve(msg)), NO_ERROR);
    EXPECT_EQ(ss::Screen_Cell(s->scr, 2, 13).chars[0], U'\u00FC');
    EXPECT_EQ(ss::Screen_Cell(s->scr, 2, 16).chars[0], U'\u65E5');
    EXPECT_EQ(ss::Screen_Cell(s->scr, 2, 16).width, 2);
    EXPECT_EQ(ss::Screen_Cell(s->scr, 2, 17).width, 0);
    EXPECT_EQ(ss::Screen_Cell(s->scr, 2, 19).chars[0], U' ');
    EXPECT_EQ(ss::Screen_Cell(s->scr, 2, 19).width, 1);
}

TEST_F(RequestsServe, CellStringsRunOnFromRowToRowAndStopAtTheEnd) {
    // The whole screen is read and written back as one run of cells.
    auto wc = Req<pr::req_write_cells>(pr::REQ_VIO_WRT_CELL_STR);
    wc.row = 3;
    wc.col = 18;
    wc.len = 50;
    auto msg = Bytes(wc, 50);
    for (std::size_t i = 0; i < 25; ++i) {
        msg[sizeof wc + 2 * i] = 'W';
        msg[sizeof wc + 2 * i + 1] = 0x1F;
    }
    ASSERT_EQ(Status(Serve(msg)), NO_ERROR);
    // 2 cells on row 3, all 20 of row 4, and nothing past the screen.
    EXPECT_EQ(s->scr.overlay_count, 22u);
    EXPECT_EQ(ss::Screen_Read(s->scr, 3, 17).ch, ' ');
    EXPECT_EQ(ss::Screen_Read(s->scr, 4, 0), (ss::pc_cell{'W', 0x1F}));

    auto rd = Req<pr::req_read_cells>(pr::REQ_VIO_READ_CELL_STR);
    rd.row = 4;
    rd.col = 10;
    rd.len = 1000;
    auto ans = Serve(Bytes(rd));
    ASSERT_EQ(Status(ans), NO_ERROR);
    pr::ans_read_cells a;
    std::memcpy(&a, ans.data(), sizeof a);
    EXPECT_EQ(a.len, 20u);
    EXPECT_EQ(ans.size(), sizeof a + 20);
    EXPECT_EQ(ans[sizeof a], 'W');
    EXPECT_EQ(ans[sizeof a + 1], 0x1F);
}

TEST_F(RequestsServe, NoAnswerWhenTheCallerDoesNotWait) {
    auto n = Req<pr::req_write_n>(pr::REQ_VIO_WRT_N_CELL);
    n.h.flags = pr::REQF_NO_ANSWER;
    n.times = 3;
    n.ch = 'n';
    n.attr = 0x2E;
    EXPECT_TRUE(Serve(Bytes(n)).empty());
    EXPECT_EQ(s->scr.overlay_count, 3u);
}

TEST_F(RequestsServe, KbdCharInWaitsForAKeyWithoutSpinning) {
    auto kbd = Req<pr::req_kbd_char_in>(pr::REQ_KBD_CHAR_IN);
    kbd.wait = 0;
    EXPECT_TRUE(Serve(Bytes(kbd)).empty());
    EXPECT_EQ(s->chan[0].wait.type, pr::REQ_KBD_CHAR_IN);
    // A second request on a channel with a pending wait is refused.
    auto cur = Req<pr::req_set_cur_pos>(pr::REQ_VIO_GET_CUR_POS);
    EXPECT_EQ(Status(Serve(Bytes(cur, 0, 4))), ERROR_SMG_INVALID_CALL);
    mon_packet rec = {};
    rec.chChar = 'k';
    rec.chScan = 0x25;
    ss::Keybuf_Put(sv, *s, rec);
    std::vector<std::uint8_t> ans(64);
    ssize_t got = ::recv(peer, ans.data(), ans.size(), MSG_DONTWAIT);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof(pr::ans_kbd_char_in)));
    pr::ans_kbd_char_in a;
    std::memcpy(&a, ans.data(), sizeof a);
    EXPECT_EQ(a.h.seq, 7u);
    EXPECT_EQ(a.chChar, 'k');
    EXPECT_EQ(a.chScan, 0x25);
    EXPECT_EQ(s->chan[0].wait.type, 0);
}

}  // namespace
