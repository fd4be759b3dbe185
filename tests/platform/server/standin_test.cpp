// The stand-in for a session's monitor that is gone, on a shared block of
// the test's own: the session hot keys at the end of the chain of one of
// koru's sessions without a monitor, the keys typed behind them, and the end
// of such a session.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "common/shmem_block.h"
#include "platform/server/chain.h"
#include "platform/server/input.h"
#include "platform/server/loop.h"
#include "platform/server/server.h"
#include "platform/server/standin.h"
#include "platform/server/tty/tty.h"

namespace {

namespace ss = platform::server;

mon_packet Key(std::uint16_t word, std::uint16_t dd = 0, std::uint16_t fs = 0) {
    mon_packet p = {};
    p.chChar = static_cast<std::uint8_t>(word & 0xFF);
    p.chScan = static_cast<std::uint8_t>(word >> 8);
    p.fbStatus = 0x40;
    p.fsState = fs;
    p.DDFlags = dd;
    return p;
}

constexpr std::int16_t SLOT = 3;

// koru's session 0 and its session 3 (sid 5), started while new_session was
// 3; the block as koru leaves it while it waits: wake_sem set, and start_sem
// set as during the start hand-shake.
struct Standin : ::testing::Test {
    std::unique_ptr<ss::server> sv;  // a fresh one for every case
    int fd = -1;
    shmem_block* b = nullptr;
    ss::session* koru = nullptr;
    ss::session* three = nullptr;

    void SetUp() override {
        sv = std::make_unique<ss::server>();
        ss::tty_state.out_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        sv->passthrough = false;
        fd = ::memfd_create("standin-test", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, SHMEM_SIZE), 0);
        void* base = ::mmap(nullptr, SHMEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(base, MAP_FAILED);
        b = static_cast<shmem_block*>(base);
        // Other segments beside it are not the block.
        ss::Standin_Attach(sv->standin, {{-1, "OTHER"}, {fd, "KORU_VT.ZEL"}});
        koru = Add(0);
        b->new_session = SLOT;
        three = Add(5);
        ss::Standin_Started(sv->standin, *koru, *three);
        b->prev_session = 7;
        b->wake_sem.cell = 1;
        b->start_sem.cell = 1;
        sv->front_sid = three->sid;
    }
    void TearDown() override {
        sv.reset();
        if (b != nullptr) ::munmap(b, SHMEM_SIZE);
        if (fd >= 0) ::close(fd);
        ::close(ss::tty_state.out_fd);
    }
    ss::session* Add(std::uint16_t sid) {
        auto sp = std::make_unique<ss::session>();
        sp->sid = sid;
        ss::Screen_Open(sp->scr, 5, 20);
        sp->scr.answer = [](const char* bytes, std::size_t n, void* u) {
            static_cast<ss::session*>(u)->pty_out.append(bytes, n);
        };
        sp->scr.answer_user = sp.get();
        ss::session* s = sp.get();
        sv->sessions.push_back(std::move(sp));
        return s;
    }
    static void Give_Monitor(ss::session& s) {
        ss::monitor m;
        m.hmon = 1;
        m.registered = true;
        s.monitors.push_back(std::move(m));
    }
};

// What reaching the end of the chain did: a switch posted (its target), and
// whether a special key went on, which tells the keys waiting behind it that
// no switch is coming.
TEST_F(Standin, SessionHotKeysAtTheEndOfAChainWithoutAMonitor) {
    enum class who { three, three_with_monitor, three_never_live, koru, not_koru_s };
    struct key_case {
        const char* what;
        mon_packet rec;
        who where;
        std::optional<std::int16_t> target;  // posted: req_target
        bool went_on;
    };
    const mon_packet print_screen = Key(0x3700, DDF_SPECIAL);
    const key_case cases[] = {
        {"Print Screen: back", print_screen, who::three, 7, false},
        {"SysRq: the next live one", Key(0x5400, DDF_SPECIAL, KBDSTF_ALT), who::three, -1, false},
        {"Ctrl with Print Screen: dropped", Key(0x7200, DDF_SPECIAL, KBDSTF_CONTROL), who::three, std::nullopt, false},
        {"its release", Key(0x3700, DDF_SPECIAL | DDF_RELEASE), who::three, std::nullopt, false},
        {"another special key", Key(0x4600, DDF_SPECIAL), who::three, std::nullopt, true},
        {"a monitor passed it on", print_screen, who::three_with_monitor, std::nullopt, true},
        {"a slot never live: its program is not nima", print_screen, who::three_never_live, std::nullopt, true},
        {"koru's own session", print_screen, who::koru, std::nullopt, true},
        {"a session koru did not start", print_screen, who::not_koru_s, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        b->req_flags = REQ_SAVE_NAMES;
        b->req_target = 9;
        b->sess_slots[SLOT].stat = c.where == who::three_never_live ? 0 : 1;
        ss::session* s = three;
        if (c.where == who::three_with_monitor) Give_Monitor(*three);
        if (c.where == who::koru) s = koru;
        if (c.where == who::not_koru_s) {
            s = Add(6);
            ss::Standin_Started(sv->standin, *three, *s);
        }
        sv->input.holding = true;  // keys wait behind it
        ss::Keybuf_Put(*sv, *s, c.rec);
        EXPECT_EQ(sv->input.switch_passed, c.went_on);
        if (c.target) {
            EXPECT_EQ(b->req_target, *c.target);
            EXPECT_EQ(b->req_flags, REQ_SWITCH) << "a plain store, as nima's";
            EXPECT_EQ(b->wake_sem.cell, 0u);
        } else {
            EXPECT_EQ(b->req_target, 9);
            EXPECT_EQ(b->req_flags, REQ_SAVE_NAMES);
            EXPECT_EQ(b->wake_sem.cell, 1u);
        }
        if (c.where != who::three_never_live) {
            EXPECT_EQ(s->pty_out, "");
        }
        EXPECT_EQ(b->start_sem.cell, 1u);
    }
}

// Alt+PgDn and two keys in one burst: behind a switch the stand-in posts,
// the keys wait for the switch and go to the session it brings, as behind
// a monitor; in a session nobody posts for, they go on at once.
TEST_F(Standin, KeysBehindAPostedSwitchGoToTheSessionItBrings) {
    for (bool numbered : {true, false}) {
        SCOPED_TRACE(numbered ? "one of koru's sessions" : "a session koru did not start");
        TearDown();
        SetUp();
        b->sess_slots[SLOT].stat = 1;
        ss::session* from = three;
        if (!numbered) {
            from = Add(6);
            sv->front_sid = from->sid;
        }
        ss::session* to = Add(8);
        ss::Input_Feed(*sv, "\x1b[6;3~ab", 8);
        ss::Input_Expire(*sv, ss::clock::now());
        if (!numbered) {
            EXPECT_EQ(from->pty_out, "ab");
            EXPECT_FALSE(!sv->input.keys.empty());
            EXPECT_EQ(b->wake_sem.cell, 1u);
            continue;
        }
        EXPECT_EQ(b->req_target, -1);
        EXPECT_EQ(b->wake_sem.cell, 0u);
        EXPECT_TRUE(!sv->input.keys.empty()) << "the keys wait for the switch";
        EXPECT_EQ(from->pty_out, "");
        ss::Loop_Select(*sv, *to);
        ss::Input_Expire(*sv, ss::clock::now());
        EXPECT_FALSE(!sv->input.keys.empty());
        EXPECT_EQ(from->pty_out, "");
        EXPECT_EQ(to->pty_out, "ab");
    }
}

// The end of a session, as its nima's shell thread reports it: a live slot
// marked dead and koru woken, from its start hand-shake too when that is
// this session's.
TEST_F(Standin, SessionEnd) {
    struct end_case {
        const char* what;
        std::function<ss::session*(Standin&)> before;  // which session ends
        std::uint8_t stat;                             // of slot 3 afterwards
        std::int16_t shell_ended;
        bool woken, start_ended;
    };
    const end_case cases[] = {
        {"live, koru waiting for its hand-shake",
         [](Standin& f) {
             f.b->sess_slots[SLOT].stat = 1;
             return f.three;
         },
         0, 1, true, true},
        {"never live (not nima, or refused to start)", [](Standin& f) { return f.three; }, 0, 0, true, true},
        {"live, koru started another since",
         [](Standin& f) {
             f.b->sess_slots[SLOT].stat = 1;
             f.b->new_session = 4;
             ss::Standin_Started(f.sv->standin, *f.koru, *f.Add(6));
             return f.three;
         },
         0, 1, true, false},
        {"live, koru about to start another in its slot",
         [](Standin& f) {
             f.b->sess_slots[SLOT].stat = 1;
             f.b->new_session = 4;
             ss::Standin_Started(f.sv->standin, *f.koru, *f.Add(6));
             f.b->new_session = SLOT;
             return f.three;
         },
         0, 1, true, false},
        {"its slot started anew since",
         [](Standin& f) {
             f.b->sess_slots[SLOT].stat = 1;
             ss::Standin_Started(f.sv->standin, *f.koru, *f.Add(6));
             return f.three;
         },
         1, 0, false, false},
        {"koru's own session",
         [](Standin& f) {
             f.b->sess_slots[SLOT].stat = 1;
             return f.koru;
         },
         1, 0, false, false},
        {"ended before",
         [](Standin& f) {
             ss::Standin_Ended(f.sv->standin, *f.three);
             f.b->sess_slots[SLOT].stat = 1;
             f.b->wake_sem.cell = 1;
             f.b->start_sem.cell = 1;
             return f.three;
         },
         1, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ss::session* ended = c.before(*this);
        ss::Standin_Ended(sv->standin, *ended);
        EXPECT_EQ(+b->sess_slots[SLOT].stat, +c.stat);
        EXPECT_EQ(b->shell_ended, c.shell_ended);
        EXPECT_EQ(b->wake_sem.cell, c.woken ? 0u : 1u);
        EXPECT_EQ(b->start_sem.cell, c.start_ended ? 0u : 1u);
        EXPECT_EQ(b->req_flags, 0) << "no request: koru looks at the slot";
    }
}

// A server that koru did not start has no block: nothing acts.
TEST_F(Standin, WithoutTheBlockNothingActs) {
    ss::Standin_Attach(sv->standin, {{fd, "OTHER"}});
    b->sess_slots[SLOT].stat = 1;
    ss::Standin_Started(sv->standin, *koru, *three);
    sv->input.holding = true;
    ss::Keybuf_Put(*sv, *three, Key(0x3700, DDF_SPECIAL));
    EXPECT_TRUE(sv->input.switch_passed);
    EXPECT_FALSE(ss::Standin_Switches(sv->standin, *three));
    ss::Standin_Ended(sv->standin, *three);
    EXPECT_EQ(+b->sess_slots[SLOT].stat, 1);
    EXPECT_EQ(b->wake_sem.cell, 1u);
    EXPECT_EQ(b->start_sem.cell, 1u);
}

}  // namespace
