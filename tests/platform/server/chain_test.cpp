// A session's keyboard chain, driven through its control channel as its
// program would drive it: monitors front to back, queues that keep every
// record, monitors that leave with their queues passed on, the key buffer
// for a Kbd reader and the encoder for a shell.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/api/moncalls.h"
#include "platform/api/status.h"
#include "platform/server/chain.h"
#include "platform/server/input.h"
#include "platform/server/loop.h"
#include "platform/server/requests.h"
#include "platform/server/server.h"
#include "platform/server/tty/tty.h"
#include "platform/wire/protocol.h"

namespace {

namespace ss = platform::server;
namespace pr = platform::proto;

mon_packet Key(std::uint16_t word, std::uint16_t dd = 0, std::uint16_t fs = 0) {
    mon_packet p = {};
    p.chChar = static_cast<std::uint8_t>(word & 0xFF);
    p.chScan = static_cast<std::uint8_t>(word >> 8);
    p.fbStatus = 0x40;
    p.fsState = fs;
    p.DDFlags = dd;
    return p;
}

template <class T>
T Req(std::uint16_t type) {
    T r = {};
    r.h.version = pr::VERSION;
    r.h.type = type;
    r.h.seq = 11;
    return r;
}

struct ChainSend : ::testing::Test {
    ss::server sv;           // a fresh one for every test
    int peer[2] = {-1, -1};  // the program's ends: calls, waits
    ss::session* s = nullptr;

    void SetUp() override {
        ss::tty_state.out_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        auto sp = std::make_unique<ss::session>();
        for (int i = 0; i < 2; ++i) {
            int ends[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
            sp->chan[i].fd.reset(ends[0]);
            peer[i] = ends[1];
        }
        ss::Screen_Open(sp->scr, 5, 20);
        sp->scr.answer = [](const char* b, std::size_t n, void* u) {
            static_cast<ss::session*>(u)->pty_out.append(b, n);
        };
        sp->scr.answer_user = sp.get();
        s = sp.get();
        sv.sessions.push_back(std::move(sp));
        sv.passthrough = false;
    }
    void TearDown() override {
        for (int fd : peer) ::close(fd);
        ::close(ss::tty_state.out_fd);
    }

    template <class T>
    void Serve(int which, const T& rq, const void* tail = nullptr, std::size_t tail_len = 0) {
        std::vector<std::uint8_t> msg(sizeof rq + tail_len);
        std::memcpy(msg.data(), &rq, sizeof rq);
        if (tail_len) std::memcpy(msg.data() + sizeof rq, tail, tail_len);
        ss::Requests_Serve(sv, *s, s->chan[which], msg.data(), msg.size());
    }
    std::vector<std::uint8_t> Answer(int which) {
        std::vector<std::uint8_t> ans(256);
        ssize_t n = ::recv(peer[which], ans.data(), ans.size(), MSG_DONTWAIT);
        ans.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return ans;
    }
    static std::uint16_t Status(const std::vector<std::uint8_t>& ans) {
        pr::ans_header h = {};
        if (ans.size() < sizeof h) return 0xFFFF;
        std::memcpy(&h, ans.data(), sizeof h);
        return h.status;
    }

    std::uint16_t Open_Monitor(std::uint16_t position) {
        auto op = Req<pr::req_mon_open>(pr::REQ_MON_OPEN);
        op.name_len = 4;
        Serve(0, op, "kbd$", 4);
        auto ans = Answer(0);
        EXPECT_EQ(Status(ans), NO_ERROR);
        pr::ans_mon_open oa = {};
        std::memcpy(&oa, ans.data(), std::min(ans.size(), sizeof oa));
        auto reg = Req<pr::req_mon_reg>(pr::REQ_MON_REG);
        reg.hmon = oa.hmon;
        reg.position = position;
        reg.index = -1;
        Serve(0, reg);
        EXPECT_EQ(Status(Answer(0)), NO_ERROR);
        return oa.hmon;
    }
    // DosMonRead without waiting: the record, or nothing when none is queued.
    std::optional<mon_packet> Read(std::uint16_t hmon) {
        auto rd = Req<pr::req_mon_read>(pr::REQ_MON_READ);
        rd.hmon = hmon;
        rd.wait = 1;
        rd.max = 1;
        Serve(0, rd);
        auto ans = Answer(0);
        if (Status(ans) != NO_ERROR) return std::nullopt;
        pr::ans_mon_read a;
        std::memcpy(&a, ans.data(), sizeof a);
        mon_packet p;
        std::memcpy(&p, a.record, sizeof p);
        return p;
    }
    void Write(std::uint16_t hmon, const mon_packet& p) {
        auto wr = Req<pr::req_mon_write>(pr::REQ_MON_WRITE);
        wr.hmon = hmon;
        std::memcpy(wr.record, &p, sizeof p);
        Serve(0, wr);
        EXPECT_EQ(Status(Answer(0)), NO_ERROR);
    }
    // DosMonRead without waiting, room for max records: the batch answered.
    std::vector<mon_packet> Fetch(std::uint16_t hmon, std::uint16_t max) {
        auto rd = Req<pr::req_mon_read>(pr::REQ_MON_READ);
        rd.hmon = hmon;
        rd.wait = 1;
        rd.max = max;
        Serve(0, rd);
        std::vector<std::uint8_t> ans(pr::MAX_MESSAGE);
        ssize_t n = ::recv(peer[0], ans.data(), ans.size(), MSG_DONTWAIT);
        std::vector<mon_packet> recs;
        pr::ans_mon_read a = {};
        if (n < static_cast<ssize_t>(sizeof a)) return recs;
        std::memcpy(&a, ans.data(), sizeof a);
        if (a.h.status != NO_ERROR) return recs;
        EXPECT_GE(a.count, 1);
        EXPECT_EQ(static_cast<std::size_t>(n), sizeof a + (a.count - 1u) * sizeof a.record);
        for (std::size_t k = 0; k < a.count; ++k) {
            mon_packet p;
            std::memcpy(&p, ans.data() + sizeof a - sizeof a.record + k * sizeof a.record, sizeof p);
            recs.push_back(p);
        }
        return recs;
    }
    pr::req_mon_pass Taken(std::uint16_t hmon, std::uint16_t count) {
        auto t = Req<pr::req_mon_pass>(pr::REQ_MON_PASS);
        t.h.flags = pr::REQF_NO_ANSWER;
        t.hmon = hmon;
        t.taken = count;
        return t;
    }
    // REQ_MON_PASS: taken records reported, then records written on.
    std::vector<std::uint8_t> Pass_Msg(std::uint16_t hmon, std::uint16_t taken, const std::vector<mon_packet>& recs,
                                       std::uint16_t flags = 0) {
        auto t = Taken(hmon, taken);
        t.passed = static_cast<std::uint16_t>(recs.size());
        t.pass_flags = flags;
        std::vector<std::uint8_t> msg(sizeof t + recs.size() * sizeof(mon_packet));
        std::memcpy(msg.data(), &t, sizeof t);
        if (!recs.empty()) std::memcpy(msg.data() + sizeof t, recs.data(), recs.size() * sizeof(mon_packet));
        return msg;
    }
    void Pass(std::uint16_t hmon, std::uint16_t taken, const std::vector<mon_packet>& recs) {
        auto msg = Pass_Msg(hmon, taken, recs);
        ss::Requests_Serve(sv, *s, s->chan[1], msg.data(), msg.size());
        EXPECT_TRUE(Answer(1).empty());
    }
    void Take(std::uint16_t hmon, std::uint16_t count) {
        Serve(1, Taken(hmon, count));
        EXPECT_TRUE(Answer(1).empty());
    }
    std::vector<std::uint16_t> Drain(std::uint16_t hmon) {
        std::vector<std::uint16_t> words;
        while (auto p = Read(hmon)) words.push_back(Key_Word(*p));
        return words;
    }
};

TEST_F(ChainSend, RecordsGoFrontToBackAndNeverBackToTheWriter) {
    std::uint16_t a = Open_Monitor(1);
    std::uint16_t b = Open_Monitor(1);  // in front of a
    std::uint16_t c = Open_Monitor(2);  // behind a
    ss::Chain_Send(sv, *s, Key(0x1E61));
    EXPECT_FALSE(Read(a));
    EXPECT_FALSE(Read(c));
    auto got = Read(b);
    ASSERT_TRUE(got);
    EXPECT_EQ(Key_Word(*got), 0x1E61);

    Write(b, Key(0x3062));
    EXPECT_FALSE(Read(b));
    EXPECT_EQ(Drain(a), std::vector<std::uint16_t>{0x3062});
    Write(a, Key(0x2E63));
    EXPECT_FALSE(Read(a));
    EXPECT_EQ(Drain(c), std::vector<std::uint16_t>{0x2E63});
    EXPECT_EQ(s->pty_out, "");
    Write(c, Key(0x2064));
    EXPECT_FALSE(Read(c));
    EXPECT_EQ(s->pty_out, "d");
}

TEST_F(ChainSend, AWaitingReadIsAnsweredByTheNextRecord) {
    std::uint16_t h = Open_Monitor(1);
    auto rd = Req<pr::req_mon_read>(pr::REQ_MON_READ);
    rd.hmon = h;
    rd.wait = 0;
    rd.max = pr::MON_READ_BATCH;
    Serve(1, rd);
    EXPECT_TRUE(Answer(1).empty());
    EXPECT_EQ(s->chan[1].wait.type, pr::REQ_MON_READ);
    // The call channel is free meanwhile.
    ss::Chain_Send(sv, *s, Key(0x011B));
    auto ans = Answer(1);
    ASSERT_EQ(ans.size(), sizeof(pr::ans_mon_read));
    EXPECT_EQ(Status(ans), NO_ERROR);
    pr::ans_mon_read a;
    std::memcpy(&a, ans.data(), sizeof a);
    EXPECT_EQ(a.h.seq, 11u);
    EXPECT_EQ(a.record[2], 0x1B);
    EXPECT_EQ(a.record[3], 0x01);
    EXPECT_EQ(s->chan[1].wait.type, 0);
}

TEST_F(ChainSend, AMonitorThatLeavesPassesItsQueueOnInOrder) {
    std::uint16_t back = Open_Monitor(1);
    std::uint16_t front = Open_Monitor(1);
    for (std::uint16_t w : {0x1E61, 0x3062, 0x2E63}) ss::Chain_Send(sv, *s, Key(w));
    auto cl = Req<pr::req_mon_close>(pr::REQ_MON_CLOSE);
    cl.hmon = front;
    Serve(0, cl);
    EXPECT_EQ(Status(Answer(0)), NO_ERROR);
    EXPECT_EQ(Drain(back), (std::vector<std::uint16_t>{0x1E61, 0x3062, 0x2E63}));
    auto rd = Req<pr::req_mon_read>(pr::REQ_MON_READ);
    rd.hmon = front;
    rd.wait = 1;
    rd.max = 1;
    Serve(0, rd);
    EXPECT_EQ(Status(Answer(0)), ERROR_MON_INVALID_HANDLE);
}

TEST_F(ChainSend, WhenTheProgramGoesItsKeysReachThePtyNoneLost) {
    std::uint16_t h = Open_Monitor(1);
    auto rd = Req<pr::req_mon_read>(pr::REQ_MON_READ);
    rd.hmon = h;
    rd.max = pr::MON_READ_BATCH;
    Serve(1, rd);
    // The program dies with its read pending; the server has not seen the
    // hang-up yet when the next keys come.
    ::close(peer[1]);
    peer[1] = -1;
    for (std::uint16_t w : {0x2368, 0x1769}) ss::Chain_Send(sv, *s, Key(w));
    EXPECT_EQ(s->pty_out, "");
    ss::Loop_Close_Channels(sv, *s);
    EXPECT_TRUE(s->monitors.empty());
    EXPECT_EQ(s->pty_out, "hi");
    ss::Chain_Send(sv, *s, Key(0x246A));
    EXPECT_EQ(s->pty_out, "hij");
}

// A full queue takes nothing more from the terminal: what comes meanwhile
// waits in the server, and goes on, in order, as the monitor reads.
TEST_F(ChainSend, AQueueKeepsEveryRecordAndAFullOneTakesNoMoreFromTheTerminal) {
    std::uint16_t h = Open_Monitor(1);
    for (std::size_t i = 0; i < ss::KEY_BACKLOG_MAX; ++i) {
        EXPECT_FALSE(ss::Input_Chain_Full(*s)) << i;
        ss::Chain_Send(sv, *s, Key(static_cast<std::uint16_t>(0x2000 | (i & 0xFF))));
    }
    EXPECT_TRUE(ss::Input_Chain_Full(*s));
    // Three more keys from the terminal (the bytes of the next three after
    // those sent): they wait.
    std::string more;
    for (std::size_t i = ss::KEY_BACKLOG_MAX; i < ss::KEY_BACKLOG_MAX + 3; ++i) more += static_cast<char>(0x61 + i % 3);
    ss::Input_Feed(sv, more.data(), more.size());
    EXPECT_EQ(s->monitors.front().queue.size(), ss::KEY_BACKLOG_MAX);
    EXPECT_EQ(sv.input.keys.size(), 3u);
    std::size_t n = 0;
    bool in_order = true;
    while (auto p = Read(h)) {
        const auto want = static_cast<std::uint8_t>(n < ss::KEY_BACKLOG_MAX ? (n & 0xFF) : 0x61 + n % 3);
        in_order = in_order && p->chChar == want;
        ++n;
        EXPECT_FALSE(ss::Input_Chain_Full(*s));
        ss::Input_Expire(sv, ss::clock::now());  // the loop's turn: room again
    }
    EXPECT_EQ(n, ss::KEY_BACKLOG_MAX + 3);
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(sv.input.keys.empty());
}

std::uint16_t Nth(std::size_t i) { return static_cast<std::uint16_t>(0x2000 | (i & 0xFF)); }

TEST_F(ChainSend, AReadTakesWhatIsQueuedUpToItsRoom) {
    struct batch_case {
        const char* what;
        std::size_t queued;
        std::uint16_t room;
        std::size_t answered;
    };
    const batch_case cases[] = {
        {"a lone record", 1, pr::MON_READ_BATCH, 1},
        {"all of a few", 5, pr::MON_READ_BATCH, 5},
        {"a full batch of many", pr::MON_READ_BATCH + 100u, pr::MON_READ_BATCH, pr::MON_READ_BATCH},
        {"no more than the room", 600, 10, 10},
        {"one when there is room for one", 5, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint16_t h = Open_Monitor(1);
        for (std::size_t i = 0; i < c.queued; ++i) ss::Chain_Send(sv, *s, Key(Nth(i)));
        auto got = Fetch(h, c.room);
        ASSERT_EQ(got.size(), c.answered);
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(Key_Word(got[i]), Nth(i)) << i;
        // The first is the program's at once; the rest stay queued until taken.
        EXPECT_EQ(s->monitors.front().queue.size(), c.queued - 1);
        EXPECT_EQ(ss::Chain_In_Flight(sv, *s, h), c.answered - 1);
        auto cl = Req<pr::req_mon_close>(pr::REQ_MON_CLOSE);
        cl.hmon = h;
        Serve(0, cl);
        EXPECT_EQ(Status(Answer(0)), NO_ERROR);
        s->pty_out.clear();
    }
}

TEST_F(ChainSend, BatchesKeepTheOrderOfEveryRecord) {
    std::uint16_t h = Open_Monitor(1);
    const std::size_t total = 3 * pr::MON_READ_BATCH;
    std::size_t sent = 0;
    std::vector<std::uint16_t> words;
    std::vector<std::size_t> sizes;
    // Records keep coming while batches are out.
    while (words.size() < total) {
        for (std::size_t k = 0; k < pr::MON_READ_BATCH + 300u && sent < total; ++k)
            ss::Chain_Send(sv, *s, Key(Nth(sent++)));
        auto got = Fetch(h, pr::MON_READ_BATCH);
        ASSERT_FALSE(got.empty());
        sizes.push_back(got.size());
        // A second read before the first batch is taken gets what follows it.
        auto more = Fetch(h, 3);
        for (const auto& p : got) words.push_back(Key_Word(p));
        for (const auto& p : more) words.push_back(Key_Word(p));
        Take(h, static_cast<std::uint16_t>(got.size() - 1));
        if (!more.empty()) Take(h, static_cast<std::uint16_t>(more.size() - 1));
        EXPECT_EQ(ss::Chain_In_Flight(sv, *s, h), 0u);
    }
    ASSERT_EQ(words.size(), total);
    for (std::size_t i = 0; i < total; ++i) ASSERT_EQ(words[i], Nth(i)) << i;
    EXPECT_EQ(sizes.front(), pr::MON_READ_BATCH);
    EXPECT_TRUE(s->monitors.front().queue.empty());
    // Taking more than is in flight takes nothing that was not fetched.
    ss::Chain_Send(sv, *s, Key(0x1E61));
    Take(h, 5);
    EXPECT_EQ(s->monitors.front().queue.size(), 1u);
}

TEST_F(ChainSend, AWaitingReadBehindFetchedRecordsGetsTheNextAtOnce) {
    std::uint16_t h = Open_Monitor(1);
    for (std::size_t i = 0; i < 4; ++i) ss::Chain_Send(sv, *s, Key(Nth(i)));
    ASSERT_EQ(Fetch(h, pr::MON_READ_BATCH).size(), 4u);
    auto rd = Req<pr::req_mon_read>(pr::REQ_MON_READ);
    rd.hmon = h;
    rd.max = pr::MON_READ_BATCH;
    Serve(1, rd);
    EXPECT_TRUE(Answer(1).empty());
    ss::Chain_Send(sv, *s, Key(Nth(4)));
    auto ans = Answer(1);
    ASSERT_EQ(ans.size(), sizeof(pr::ans_mon_read));
    pr::ans_mon_read a;
    std::memcpy(&a, ans.data(), sizeof a);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.record[2], Nth(4) & 0xFF);
    EXPECT_EQ(ss::Chain_In_Flight(sv, *s, h), 3u);
}

TEST_F(ChainSend, FetchedRecordsTheProgramDidNotTakeGoOnWhenItDies) {
    std::uint16_t h = Open_Monitor(1);
    for (char c : std::string("abcdefgh")) ss::Chain_Send(sv, *s, Key(static_cast<std::uint8_t>(c)));
    ASSERT_EQ(Fetch(h, pr::MON_READ_BATCH).size(), 8u);  // 'a' in the program's hands
    // It takes 'b' and 'c', reports them on the wait channel with 'c'
    // passed on, and dies; the server sees the call channel's end first.
    auto first = Pass_Msg(h, 1, {});
    auto second = Pass_Msg(h, 1, {Key('c')});
    for (const auto& m : {first, second})
        ASSERT_EQ(::send(peer[1], m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
    for (int& fd : peer) {
        ::close(fd);
        fd = -1;
    }
    ss::Requests_Read(sv, *s, 0);
    EXPECT_TRUE(s->monitors.empty());
    EXPECT_EQ(s->pty_out, "cdefgh");
}

TEST_F(ChainSend, FetchedRecordsStillFillTheQueue) {
    std::uint16_t h = Open_Monitor(1);
    const std::size_t total = ss::KEY_BACKLOG_MAX + 2;
    for (std::size_t i = 0; i < total; ++i) ss::Chain_Send(sv, *s, Key(Nth(i)));
    EXPECT_TRUE(ss::Input_Chain_Full(*s));
    std::size_t n = 0;
    bool in_order = true;
    for (;;) {
        auto got = Fetch(h, pr::MON_READ_BATCH);
        if (got.empty()) break;
        for (const auto& p : got) in_order = in_order && Key_Word(p) == Nth(n++);
        if (n == got.size()) {
            // Only the first left the queue: the program may die with the rest.
            EXPECT_TRUE(ss::Input_Chain_Full(*s));
        }
        Take(h, static_cast<std::uint16_t>(got.size() - 1));
        EXPECT_FALSE(ss::Input_Chain_Full(*s));
    }
    EXPECT_EQ(n, total);
    EXPECT_TRUE(in_order);
}

TEST_F(ChainSend, AKbdReaderGetsEveryPressQueuedBetweenItsReads) {
    s->kbd_reader = true;
    ss::Chain_Send(sv, *s, Key(0x1E61));
    ss::Chain_Send(sv, *s, Key(0x1E61, DDF_RELEASE));
    ss::Chain_Send(sv, *s, Key(0x5400, DDF_SPECIAL, KBDSTF_ALT));  // SysRq is not a key to read
    ss::Chain_Send(sv, *s, Key(0x48E0));
    ss::Chain_Send(sv, *s, Key(0x3B00));
    ss::Chain_Send(sv, *s, Key(0x011B));
    struct expect {
        std::uint8_t ch, scan;
    };
    for (expect e : {expect{0x61, 0x1E}, expect{0xE0, 0x48}, expect{0x00, 0x3B}, expect{0x1B, 0x01}}) {
        auto kbd = Req<pr::req_kbd_char_in>(pr::REQ_KBD_CHAR_IN);
        kbd.wait = 1;
        Serve(0, kbd);
        auto ans = Answer(0);
        ASSERT_EQ(Status(ans), NO_ERROR);
        pr::ans_kbd_char_in a;
        std::memcpy(&a, ans.data(), sizeof a);
        EXPECT_EQ(a.chChar, e.ch);
        EXPECT_EQ(a.chScan, e.scan);
    }
    auto kbd = Req<pr::req_kbd_char_in>(pr::REQ_KBD_CHAR_IN);
    kbd.wait = 1;
    Serve(0, kbd);
    EXPECT_EQ(Status(Answer(0)), ERROR_KBD_NO_KEY);
    EXPECT_EQ(s->pty_out, "");
}

TEST_F(ChainSend, WhatAMonitorHandsOnGoesBeforeItsNextReadIsServed) {
    std::uint16_t front = Open_Monitor(1);
    std::uint16_t back = Open_Monitor(2);
    for (char c : std::string("abc")) ss::Chain_Send(sv, *s, Key(static_cast<std::uint8_t>(c)));
    ASSERT_EQ(Fetch(front, pr::MON_READ_BATCH).size(), 3u);
    // 'b' taken and handed on with 'a' (and a record of its own between), in one message.
    Pass(front, 1, {Key('a'), Key('x'), Key('b')});
    EXPECT_EQ(ss::Chain_In_Flight(sv, *s, front), 1u);
    // The pass-on of 'c' and the next read: one message.
    auto rd = Req<pr::req_mon_read>(pr::REQ_MON_READ);
    rd.hmon = front;
    rd.wait = 1;
    rd.max = pr::MON_READ_BATCH;
    rd.taken = 1;
    rd.passed = 1;
    rd.pass_flags = pr::PASS_RESUMED;
    mon_packet c = Key('c');
    Serve(0, rd, &c, sizeof c);
    EXPECT_EQ(Status(Answer(0)), ERROR_KBD_NO_KEY);
    EXPECT_EQ(ss::Chain_In_Flight(sv, *s, front), 0u);
    EXPECT_TRUE(s->monitors.front().queue.empty());
    EXPECT_EQ(Drain(back), (std::vector<std::uint16_t>{'a', 'x', 'b', 'c'}));
    // A report that does not hold what it says is refused and does nothing.
    auto bad = Pass_Msg(front, 0, {Key('z')});
    bad.pop_back();
    ss::Requests_Serve(sv, *s, s->chan[0], bad.data(), bad.size());
    EXPECT_EQ(Drain(back), std::vector<std::uint16_t>{});
}

// Pasted text: the paste markers around it exactly when the program asked
// for bracketed paste (libvterm's encoder writes them), a key ending a paste
// whose end no monitor passed on, and none of it for a program reading keys.
TEST_F(ChainSend, APasteIsTypedInsideTheMarkersTheProgramAskedFor) {
    const auto Text = [](char c, bool last = false) {
        mon_packet p = Key(static_cast<std::uint8_t>(c));
        p.mon_flags = MONF_TEXT | (last ? MONF_TEXT_END : 0);
        return p;
    };
    struct paste_case {
        const char* what;
        bool bracketed;
        std::vector<mon_packet> recs;
        std::string bytes;
    };
    const paste_case cases[] = {
        {"asked for", true, {Text('a'), Text('\r'), Text('b', true), Key(0x1E61)}, "\x1b[200~a\rb\x1b[201~a"},
        {"not asked for", false, {Text('a'), Text('\r'), Text('b', true), Key(0x1E61)}, "a\rba"},
        {"two pastes", true, {Text('a', true), Text('b', true)}, "\x1b[200~a\x1b[201~\x1b[200~b\x1b[201~"},
        {"its end not passed on", true, {Text('a'), Key(0x48E0)}, "\x1b[200~a\x1b[201~\x1b[A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ss::Vt_Feed(s->scr, c.bracketed ? "\x1b[?2004h" : "\x1b[?2004l", 8);
        s->pty_out.clear();
        for (const auto& r : c.recs) ss::Chain_Send(sv, *s, r);
        EXPECT_EQ(s->pty_out, c.bytes);
        EXPECT_FALSE(s->pasting);
    }
    s->kbd_reader = true;
    ss::Chain_Send(sv, *s, Text('3', true));
    EXPECT_TRUE(s->key_buffer.empty());
}

// The bound of a paste waiting for a program, as KORU_PASTE gives it.
TEST(PasteBound, KoruPasteSaysItInBytesWithKOrM) {
    struct bound_case {
        const char* text;
        std::size_t bytes;
        bool ok;
    };
    const bound_case cases[] = {
        {nullptr, ss::PASTE_DEFAULT, true},
        {"64M", std::size_t{64} << 20, true},
        {"2m", std::size_t{2} << 20, true},
        {"512K", 512u << 10, true},
        {"65536", 65536, true},
        {"1G", ss::PASTE_DEFAULT, false},  // no G
        {"1024M", std::size_t{1} << 30, true},
        {"1025M", ss::PASTE_DEFAULT, false},
        {"63K", ss::PASTE_DEFAULT, false},  // too little to hold a paste
        {"0", ss::PASTE_DEFAULT, false},
        {"", ss::PASTE_DEFAULT, false},
        {"-1M", ss::PASTE_DEFAULT, false},
        {"M", ss::PASTE_DEFAULT, false},
        {"12MB", ss::PASTE_DEFAULT, false},
        {"99999999999999999999", ss::PASTE_DEFAULT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        bool ok = !c.ok;
        EXPECT_EQ(ss::Input_Paste_Max_From(c.text, ok), c.bytes);
        EXPECT_EQ(ok, c.ok);
    }
}

// A paste as the terminal sends it, bracketed.
std::string Bracketed(const std::string& text) { return "\x1b[200~" + text + "\x1b[201~"; }

// Bytes from the terminal, a read at a time.
void Feed(ss::server& sv, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += 4096)
        ss::Input_Feed(sv, bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at));
}

std::string Text_Of(std::size_t n) {
    std::string t(n, ' ');
    for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<char>('a' + i % 26);
    return t;
}

// What a program does not read waits for it up to the bound; past that the
// paste ends where the bound was reached (the program gets the end marker
// it asked for), the rest of it is dropped, the session's top row says so
// until a key is typed there, and the keys after it arrive.
TEST_F(ChainSend, APasteBeyondTheBoundIsCutAndTheKeysAfterItArrive) {
    const std::size_t bound = 64 * 1024;
    ss::Input_Set_Paste_Max(sv, bound);
    ss::Vt_Feed(s->scr, "\x1b[?2004h", 8);
    const std::string text = Text_Of(3 * bound);
    const std::string paste = Bracketed(text);
    Feed(sv, paste);
    EXPECT_EQ(s->notice, ss::NOTICE_PASTE_CUT);
    EXPECT_NE(ss::Input_Notice_Text(sv, *s).find("paste cut: 64K unread"), std::string::npos)
        << ss::Input_Notice_Text(sv, *s);
    // Keys after a pause (right after the end marker they might still be
    // the paste's).
    ss::Input_Expire(sv, ss::clock::now() + std::chrono::milliseconds(100));
    ss::Input_Feed(sv, "xy", 2);
    EXPECT_EQ(s->notice, 0) << "a key typed in the session";
    const std::string got = s->pty_out.str();
    ASSERT_TRUE(got.starts_with("\x1b[200~"));
    ASSERT_TRUE(got.ends_with("\x1b[201~xy"));
    const std::size_t kept = got.size() - 6 - 8;
    EXPECT_GE(kept, bound);
    EXPECT_LE(kept, bound + ss::PASTE_SLACK);
    EXPECT_EQ(got.substr(6, kept), text.substr(0, kept));
    EXPECT_TRUE(sv.input.keys.empty());
    EXPECT_FALSE(sv.input.cutting);

    // A paste that reaches the pty past the bound (from a monitor, say) is
    // cut there: the first byte ends it.
    s->pty_out.clear();
    s->pty_out.append(std::string(bound + ss::PASTE_SLACK, '.'));
    for (std::size_t i = 0; i < 100; ++i) {
        mon_packet t = Key(static_cast<std::uint8_t>('A' + i % 26));
        t.mon_flags = static_cast<std::uint16_t>(MONF_TEXT | (i == 99 ? MONF_TEXT_END : 0));
        ss::Encode_To_Pty(sv, *s, t);
    }
    ss::Encode_To_Pty(sv, *s, Key(0x1E61));
    EXPECT_EQ(s->pty_out.str().substr(bound + ss::PASTE_SLACK), "\x1b[200~A\x1b[201~a");
    EXPECT_EQ(s->notice, ss::NOTICE_PASTE_CUT);

    // Keys have a margin beyond the bound, and are dropped past it.
    s->notice = 0;
    s->pty_out.append(std::string(ss::INPUT_MARGIN, '.'));
    const std::size_t full = s->pty_out.size();
    ss::Encode_To_Pty(sv, *s, Key(0x1E61));
    EXPECT_EQ(s->pty_out.size(), full);
    EXPECT_EQ(s->notice, ss::NOTICE_KEYS_DROPPED);
    EXPECT_NE(ss::Input_Notice_Text(sv, *s).find("keys dropped"), std::string::npos);
}

// While a monitor's queue is full, what comes from the terminal waits in
// the server's queue: a paste as its bytes, up to the bound, and keys up to
// KEYS_WAITING_MAX; everything in order.
TEST_F(ChainSend, WhatAFullChainCannotTakeWaitsWithinItsBound) {
    const std::size_t bound = 64 * 1024;
    ss::Input_Set_Paste_Max(sv, bound);
    std::uint16_t h = Open_Monitor(1);
    for (std::size_t i = 0; i < ss::KEY_BACKLOG_MAX; ++i) ss::Chain_Send(sv, *s, Key(Nth(i)));
    const std::string text = Text_Of(4 * bound);
    const std::string paste = Bracketed(text);
    Feed(sv, paste);
    const std::size_t kept = sv.input.keys.text();
    EXPECT_GE(kept, bound);
    EXPECT_LE(kept, bound + ss::PASTE_SLACK);
    EXPECT_EQ(s->notice, ss::NOTICE_PASTE_CUT);
    EXPECT_FALSE(sv.input.cutting);
    // Keys after it (after a pause), more than may wait.
    ss::Input_Expire(sv, ss::clock::now() + std::chrono::milliseconds(100));
    const std::string keys(ss::KEYS_WAITING_MAX + 10, 'k');
    ss::Input_Feed(sv, keys.data(), keys.size());
    EXPECT_EQ(sv.input.keys.size(), kept + ss::KEYS_WAITING_MAX);
    EXPECT_EQ(s->notice, ss::NOTICE_PASTE_CUT | ss::NOTICE_KEYS_DROPPED);
    // The monitor reads: the records it had, then the paste's, then the keys.
    std::size_t n = 0, text_seen = 0, keys_seen = 0;
    bool in_order = true, ended = false;
    for (;;) {
        auto got = Fetch(h, pr::MON_READ_BATCH);
        if (got.empty()) break;
        for (const auto& p : got) {
            if (n < ss::KEY_BACKLOG_MAX) {
                in_order = in_order && Key_Word(p) == Nth(n);
            } else if (text_seen < kept) {
                in_order =
                    in_order && (p.mon_flags & MONF_TEXT) && p.chChar == static_cast<std::uint8_t>(text[text_seen]);
                ended = (p.mon_flags & MONF_TEXT_END) != 0;
                ++text_seen;
            } else {
                in_order = in_order && !(p.mon_flags & MONF_TEXT) && p.chChar == 'k';
                ++keys_seen;
            }
            ++n;
        }
        Take(h, static_cast<std::uint16_t>(got.size() - 1));
        ss::Input_Expire(sv, ss::clock::now());
    }
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(ended) << "the paste's last byte kept ends it";
    EXPECT_EQ(text_seen, kept);
    EXPECT_EQ(keys_seen, ss::KEYS_WAITING_MAX);
    EXPECT_TRUE(sv.input.keys.empty());
}

// Keys after a session-switch key that a monitor may take wait for the
// switch: they go to the session then in front; when the key comes out of
// the chain's end, or after HOLD_MS, no switch is coming and they go on.
TEST_F(ChainSend, KeysAfterASwitchKeyWaitForTheSwitch) {
    enum class then { switched, passed_on, timed_out };
    for (then how : {then::switched, then::passed_on, then::timed_out}) {
        SCOPED_TRACE(static_cast<int>(how));
        auto other = std::make_unique<ss::session>();
        other->sid = 7;
        ss::Screen_Open(other->scr, 5, 20);
        other->scr.answer = [](const char* b, std::size_t n, void* u) {
            static_cast<ss::session*>(u)->pty_out.append(b, n);
        };
        other->scr.answer_user = other.get();
        ss::session& two = *other;
        sv.sessions.push_back(std::move(other));
        std::uint16_t h = Open_Monitor(1);
        ss::Input_Feed(sv, "\x1b[6;3~ab", 8);  // Alt+PgDn: SysRq, then two keys
        ASSERT_EQ(Drain(h), std::vector<std::uint16_t>{0x5400});
        EXPECT_TRUE(sv.input.holding);
        ss::Input_Expire(sv, ss::clock::now());
        EXPECT_EQ(s->pty_out, "");
        if (how == then::switched) sv.front_sid = 7;
        if (how == then::passed_on) Write(h, Key(0x5400, DDF_SPECIAL, KBDSTF_ALT));
        ss::Input_Expire(sv, ss::clock::now() + (how == then::timed_out ? ss::HOLD_MS : std::chrono::milliseconds(0)));
        EXPECT_FALSE(sv.input.holding);
        const std::vector<std::uint16_t> to_one =
            how == then::switched ? std::vector<std::uint16_t>() : std::vector<std::uint16_t>{0x1E61, 0x3062};
        EXPECT_EQ(Drain(h), to_one);
        EXPECT_EQ(two.pty_out, how == then::switched ? "ab" : "");
        sv.front_sid = 0;
        sv.sessions.pop_back();
        auto cl = Req<pr::req_mon_close>(pr::REQ_MON_CLOSE);
        cl.hmon = h;
        Serve(0, cl);
        EXPECT_EQ(Status(Answer(0)), NO_ERROR);
    }
}

// The fast path: a monitor that declared what it would take (here what
// nima's loop takes: a press with Ctrl and left Shift, the special keys).
struct FastPath : ChainSend {
    std::uint16_t h = 0;
    void SetUp() override {
        ChainSend::SetUp();
        h = Open_Fast();
    }
    std::uint16_t Open_Fast() {
        std::uint16_t hmon = Open_Monitor(1);
        const pr::mon_rule rules[] = {{0x000F, 0x0006, DDF_RELEASE, 0, 0, 0}, {0, 0, DDF_KIND_MASK, DDF_SPECIAL, 0, 0}};
        auto rq = Req<pr::req_mon_rules>(pr::REQ_MON_RULES);
        rq.hmon = hmon;
        rq.count = 2;
        Serve(0, rq, rules, sizeof rules);
        EXPECT_EQ(Status(Answer(0)), NO_ERROR);
        return hmon;
    }
    // What the monitor fetched: its characters, '*' after a copy.
    std::string Fetched() {
        std::string v;
        for (const auto& p : Fetch(h, pr::MON_READ_BATCH)) v += Shown(p);
        return v;
    }
    static std::string Shown(const mon_packet& p) {
        std::string v(1, static_cast<char>(p.chChar ? p.chChar : '#'));
        if (p.mon_flags & pr::MONF_COPY) v += '*';
        return v;
    }
    // The answer to a read served already: as Fetched(), "" for none.
    std::string Fetched_Answer() {
        std::vector<std::uint8_t> ans(pr::MAX_MESSAGE);
        ssize_t n = ::recv(peer[0], ans.data(), ans.size(), MSG_DONTWAIT);
        pr::ans_mon_read a = {};
        if (n < static_cast<ssize_t>(sizeof a)) return "(no answer)";
        std::memcpy(&a, ans.data(), sizeof a);
        if (a.h.status != NO_ERROR) return "";
        std::string v;
        for (std::size_t k = 0; k < a.count; ++k) {
            mon_packet p;
            std::memcpy(&p, ans.data() + sizeof a - sizeof a.record + k * sizeof a.record, sizeof p);
            v += Shown(p);
        }
        return v;
    }
    // The monitor passes on the record it read last, which it is back to.
    void Pass_On(char c) {
        auto msg = Pass_Msg(h, 0, {Key(static_cast<std::uint8_t>(c))}, pr::PASS_RESUMED);
        ss::Requests_Serve(sv, *s, s->chan[1], msg.data(), msg.size());
    }
};

const mon_packet HOT = Key(0x3B00, 0, KBDSTF_CONTROL | KBDSTF_LEFTSHIFT | KBDSTF_LEFTCONTROL);  // Ctrl+left Shift+F1

TEST_F(FastPath, RecordsGoOnAtOnceAndTheMonitorReadsThemInOrder) {
    for (char c : std::string("ab")) ss::Chain_Send(sv, *s, Key(static_cast<std::uint8_t>(c)));
    EXPECT_EQ(s->pty_out, "ab");  // before any read
    EXPECT_EQ(Fetched(), "a*b*");
    EXPECT_TRUE(s->monitors.front().queue.empty());  // copies are not in flight
    // The hot key holds everything after it until the monitor has read it.
    ss::Chain_Send(sv, *s, HOT);
    ss::Chain_Send(sv, *s, Key('c'));
    ss::Chain_Send(sv, *s, Key('e', DDF_RELEASE));
    ss::Chain_Send(sv, *s, Key('d'));
    EXPECT_EQ(s->pty_out, "ab");
    EXPECT_EQ(Fetched(),
              "#c"
              "e"
              "d");
    Take(h, 3);
    // It took the hot key, 'c' and a release (a pop-up reading keys), typed
    // "xy" (a text played), then passed on 'd', which it read last: passing
    // again, what waited goes on.
    Pass(h, 0, {Key('x'), Key('y')});
    EXPECT_EQ(s->pty_out, "abxy");
    Pass_On('d');
    EXPECT_EQ(s->pty_out, "abxyd");
    ss::Chain_Send(sv, *s, Key('f'));
    EXPECT_EQ(s->pty_out, "abxydf");
    EXPECT_EQ(Fetched(), "f*");
}

TEST_F(FastPath, WhatWaitedGoesOnUpToTheNextRecordTheMonitorMayTake) {
    const mon_packet sysrq = Key(0x5400, DDF_SPECIAL, KBDSTF_ALT);
    for (const auto& r : {sysrq, Key('a'), Key('b'), HOT, Key('c')}) ss::Chain_Send(sv, *s, r);
    EXPECT_EQ(s->pty_out, "");
    // The monitor reads SysRq (takes it) and 'a', and passes 'a' on: 'b'
    // goes on with it, the hot key holds 'c'.
    EXPECT_EQ(Fetched(), "#ab#c");
    Take(h, 1);
    Pass(h, 0, {});
    auto msg = Pass_Msg(h, 1, {Key('a')}, pr::PASS_RESUMED);
    ss::Requests_Serve(sv, *s, s->chan[1], msg.data(), msg.size());
    // Not while fetched records are in flight: 'b', the hot key and 'c'.
    EXPECT_EQ(s->pty_out, "a");
    Take(h, 1);
    Pass_On('b');
    EXPECT_EQ(s->pty_out, "ab");
    Take(h, 2);
    Pass_On('c');
    EXPECT_EQ(s->pty_out, "abc");
    // A waiting read gets the next copy once the pty has its record.
    auto rd = Req<pr::req_mon_read>(pr::REQ_MON_READ);
    rd.hmon = h;
    rd.max = pr::MON_READ_BATCH;
    Serve(1, rd);
    ss::Chain_Send(sv, *s, Key('d'));
    EXPECT_EQ(s->pty_out, "abcd");
    EXPECT_TRUE(Answer(1).empty());
    ss::Chain_Deliver(sv, *s);
    auto ans = Answer(1);
    ASSERT_EQ(ans.size(), sizeof(pr::ans_mon_read));
    pr::ans_mon_read a;
    std::memcpy(&a, ans.data(), sizeof a);
    EXPECT_EQ(a.record[2], 'd');
    mon_packet got;
    std::memcpy(&got, a.record, sizeof got);
    EXPECT_TRUE(got.mon_flags & pr::MONF_COPY);
}

TEST_F(FastPath, AMonitorDyingMidBatchLosesNothingAndRepeatsNothing) {
    for (char c : std::string("ab")) ss::Chain_Send(sv, *s, Key(static_cast<std::uint8_t>(c)));
    ss::Chain_Send(sv, *s, HOT);
    for (char c : std::string("cd")) ss::Chain_Send(sv, *s, Key(static_cast<std::uint8_t>(c)));
    // It fetched everything, had taken the hot key (and said so), and dies.
    EXPECT_EQ(Fetched(), "a*b*#cd");
    Take(h, 1);
    ss::Loop_Close_Channels(sv, *s);
    EXPECT_TRUE(s->monitors.empty());
    EXPECT_EQ(s->pty_out, "abcd");
    s->pty_out.clear();
    ss::Chain_Send(sv, *s, Key('e'));
    EXPECT_EQ(s->pty_out, "e");
}

// Records in the notation of the cases below: '#' the hot key, a lower case
// letter a key, an upper case one a byte of pasted text.
mon_packet Rec(char c) {
    if (c == '#') return HOT;
    mon_packet p = Key(static_cast<std::uint8_t>(c));
    if (c >= 'A' && c <= 'Z') p.mon_flags = MONF_TEXT;
    return p;
}
std::vector<mon_packet> Recs(const std::string& cs) {
    std::vector<mon_packet> v;
    for (char c : cs) v.push_back(Rec(c));
    return v;
}

// Every way the monitor's messages combine what it did: records taken, then
// records passed on, and the mark that it passed on the record it read last
// (the client's message; the server does not take the mark on trust). What
// the monitor may take holds everything after it until that record's own
// pass-on, whatever else a message reports with it; what follows reaches the
// pty in order, and what waits is the monitor's to read.
TEST_F(FastPath, EveryCombinationOfAMessageKeepsTheOrderAndHoldsWhatFollowsATakenRecord) {
    enum kind { send, report, read };
    struct step {
        kind what;
        std::string recs;          // send: from the terminal; report, read: passed on
        std::uint16_t taken = 0;   // report, read
        bool resumed = false;      // report, read
        std::string fetched = "";  // read: what the monitor gets, '*' after a copy
    };
    struct message_case {
        const char* what;
        std::vector<step> steps;
        std::string pty;      // what reached the session at the end
        std::string waiting;  // what the monitor reads next
    };
    const message_case cases[] = {
        {"the hot key read last, taken in the message that passes on the key before it",
         {{send, "#a#"}, {read, "", 0, false, "#a#"}, {report, "", 1}, {report, "a", 1, true}, {send, "zq"}},
         "a",
         "zq"},
        {"a key taken in the message that passes on the one before it",
         {{send, "#ab"},
          {read, "", 0, false, "#ab"},
          {report, "", 1},
          {report, "a", 1, true},
          {send, "c"},
          {report, "b", 0, true}},
         "abc",
         "c*"},
        {"the same taken in the fresh read that passes on the key before it",
         {{send, "#a#"}, {read, "", 0, false, "#a#"}, {report, "", 1}, {read, "a", 1, true, ""}, {send, "zq"}},
         "a",
         "zq"},
        {"the pass-on of the record read last with the next read",
         {{send, "#a"}, {read, "", 0, false, "#a"}, {report, "", 1}, {read, "a", 0, true, ""}, {send, "b"}},
         "ab",
         "b*"},
        {"a record taken and passed on in one message",
         {{send, "#a"}, {read, "", 0, false, "#a"}, {report, "a", 1, true}, {send, "b"}},
         "ab",
         "b*"},
        {"a paste: many taken, many passed on, in one message",
         {{send, "#ABC"}, {read, "", 0, false, "#ABC"}, {report, "ABC", 3, true}, {send, "d"}},
         "ABCd",
         "d*"},
        {"a paste with the key after it taken in the same message",
         {{send, "#ABc"}, {read, "", 0, false, "#ABc"}, {report, "AB", 3, true}, {send, "d"}},
         "AB",
         "d"},
        {"the key after a paste passed on",
         {{send, "#ABc"}, {read, "", 0, false, "#ABc"}, {report, "AB", 3, true}, {send, "d"}, {report, "c", 0, true}},
         "ABcd",
         "d*"},
        {"the mark with nothing passed on",
         {{send, "#a"}, {read, "", 0, false, "#a"}, {report, "", 1, true}, {send, "b"}},
         "",
         "b"},
        {"the mark with another record than the one read last",
         {{send, "#a"}, {read, "", 0, false, "#a"}, {report, "", 1}, {report, "x", 0, true}, {send, "b"}},
         "x",
         "b"},
        {"copies ahead of the hot key in one batch",
         {{send, "ab#c"},
          {read, "", 0, false, "a*b*#c"},
          {report, "", 2},
          {send, "d"},
          {read, "", 0, false, "d"},
          {report, "d", 0, true},
          {send, "e"}},
         "abde",
         "e*"},
        {"a copy read last",
         {{send, "#a"},
          {read, "", 0, false, "#a"},
          {report, "", 1},
          {report, "a", 0, true},
          {send, "b"},
          {read, "", 0, false, "b*"},
          {send, "c"}},
         "abc",
         "c*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& st : c.steps) {
            const std::uint16_t flags = st.resumed ? pr::PASS_RESUMED : 0;
            if (st.what == send) {
                for (const auto& r : Recs(st.recs)) ss::Chain_Send(sv, *s, r);
            } else if (st.what == report) {
                auto msg = Pass_Msg(h, st.taken, Recs(st.recs), flags);
                ss::Requests_Serve(sv, *s, s->chan[1], msg.data(), msg.size());
                EXPECT_TRUE(Answer(1).empty());
            } else {
                auto rd = Req<pr::req_mon_read>(pr::REQ_MON_READ);
                rd.hmon = h;
                rd.wait = 1;
                rd.max = pr::MON_READ_BATCH;
                rd.taken = st.taken;
                rd.passed = static_cast<std::uint16_t>(st.recs.size());
                rd.pass_flags = flags;
                const auto tail = Recs(st.recs);
                Serve(0, rd, tail.data(), tail.size() * sizeof(mon_packet));
                EXPECT_EQ(Fetched_Answer(), st.fetched) << "read after " << st.recs;
            }
            ss::Chain_Deliver(sv, *s);
        }
        EXPECT_EQ(s->pty_out, c.pty);
        EXPECT_EQ(Fetched(), c.waiting);
        auto cl = Req<pr::req_mon_close>(pr::REQ_MON_CLOSE);
        cl.hmon = h;
        Serve(0, cl);
        EXPECT_EQ(Status(Answer(0)), NO_ERROR);
        s->pty_out.clear();
        h = Open_Fast();
    }
}

TEST_F(FastPath, RulesAreChecked) {
    struct rules_case {
        const char* what;
        std::uint16_t hmon, count;
        std::size_t tail;
        std::uint16_t status;
    };
    const rules_case cases[] = {
        {"more rules than the message holds", h, 2, sizeof(pr::mon_rule), ERROR_INVALID_PARAMETER},
        {"too many rules", h, pr::MON_RULES_MAX + 1, (pr::MON_RULES_MAX + 1) * sizeof(pr::mon_rule),
         ERROR_INVALID_PARAMETER},
        {"an unknown monitor", 77, 1, sizeof(pr::mon_rule), ERROR_MON_INVALID_HANDLE},
        {"none: the fast path ends", h, 0, 0, NO_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto rq = Req<pr::req_mon_rules>(pr::REQ_MON_RULES);
        rq.hmon = c.hmon;
        rq.count = c.count;
        std::vector<std::uint8_t> tail(c.tail);
        Serve(0, rq, tail.data(), tail.size());
        EXPECT_EQ(Status(Answer(0)), c.status);
    }
    ss::Chain_Send(sv, *s, Key('a'));
    EXPECT_EQ(s->pty_out, "");
    EXPECT_EQ(Fetched(), "a");
}

struct encode_case {
    const char* what;
    mon_packet rec;
    bool app_cursor;  // the session's program asked for application cursor keys
    std::string bytes;
};

TEST_F(ChainSend, TheKeyBufferTypesWhatTheSessionsProgramExpects) {
    const encode_case cases[] = {
        {"a letter", Key(0x1E61), false, "a"},
        {"a letter with Ctrl and left Shift held", Key(0x1E01, 0, 0x06), false, "\x01"},
        {"a byte of UTF-8 text", Key(0xFFC3), false, "\xC3"},
        {"Up", Key(0x48E0), false, "\x1b[A"},
        {"Up in application cursor mode", Key(0x48E0), true, "\x1bOA"},
        {"Esc", Key(0x011B), false, "\x1b"},
        {"SysRq", Key(0x5400, DDF_SPECIAL, KBDSTF_ALT), false, ""},
        {"Print Screen", Key(0x3700, DDF_SPECIAL), false, ""},
        {"a release", Key(0x1E61, DDF_RELEASE), false, ""},
    };
    for (const auto& c : cases) {
        ss::Vt_Feed(s->scr, c.app_cursor ? "\x1b[?1h" : "\x1b[?1l", 5);
        s->pty_out.clear();
        ss::Chain_Send(sv, *s, c.rec);
        EXPECT_EQ(s->pty_out, c.bytes) << c.what;
    }
}

}  // namespace
