// Finding, listing, starting and selecting sessions; the serving loop and the menu.
#include <algorithm>
#include <cstring>
#include <set>

#include "tests/koru/koru_fixture.h"

using namespace koru_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Runs koru's serving loop against the fake platform. A test queues steps in w.wakes, which act on
// the shared block when koru waits on wake_sem, then checks the recorded calls, the block and the
// outcome. MenuTest builds on it, with a live session and queued keys.
class SessionTest : public KoruTest {
protected:
    // Table tests call this again for each row, so it has to bring back the full starting state
    // and not just complete it. The base class goes first, because the values set below would
    // otherwise be at the mercy of its own preparation.
    void SetUp() override {
        KoruTest::SetUp();
        w.Install();
        // A cell of 1 means set, so a wait blocks; 0 means cleared, so a wait ends at once.
        fake::Block().wake_sem.cell = 1;  // as start-up leaves it
        // The directory lives as long as the test object, so a names file written by one row would
        // still be there for the next. In the save test the 'Q' row writes it and the 'q' row then
        // expects none. Removing a file that does not exist is no error.
        std::filesystem::remove(dir / "names.txt");
    }
    // Ends in one of two ways: koru calls DosExit, which gives exit_code, or the queued wake-ups
    // or keys run out, which gives script_ended and leaves exit_code at -1. Target 0 goes to the
    // menu, 1 to 9 to a session.
    outcome Loop(std::int16_t target) {
        return Run_To_End([&] { koru::Control_Loop(target); });
    }
    // Names to write back: -Q with a file in this test's directory.
    void Write_Back(char letter = 'Q') {
        // 'Q' allows writing back; with 'q' the names are read but neither a request nor the menu
        // writes them.
        koru::q_mode = letter;
        koru::set_file = (dir / "names.txt").string();
        // Entry 0 belongs to F1, so the file written from this is "set F1 dir".
        Set_Text(0, "dir");
        // Without this mark the menu offers no "Write", even with 'Q'; a successful write clears
        // it.
        fake::Block().names_dirty = 1;
    }
    // One directory for the whole test, shared by all rows that call SetUp again.
    temp_dir dir;
};

}  // namespace

// The search starts after the current slot, goes up to 9, wraps to 1 and tries the current slot
// last. With 1, 3 and 7 live and 7 current it passes 8 and 9 and finds 1. Any_Live_Session ignores
// the current one and gives the lowest live number; both give 0 when there is none.
TEST_F(SessionTest, NextLiveSessionAndAnyLiveSession) {
    struct live_case {
        std::set<int> live;
        int cur, next, any;
    };
    const live_case cases[] = {
        {{1, 3, 7}, 3, 7, 1}, {{1, 3, 7}, 7, 1, 1}, {{1, 3, 7}, 1, 3, 1}, {{3}, 3, 3, 1},  // the current one comes last
        {{}, 3, 0, 0},        {{0}, 2, 0, 0},                                              // slot 0 is not a session
        {{9}, 9, 9, 1},       {{1}, 9, 1, 1},       {{2, 9}, 1, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("cur " + std::to_string(c.cur));
        // Clears the slots marked by the row before; the loop is not run here, so the full SetUp
        // is not needed.
        fake::Reset();
        for (int n : c.live) fake::Block().sess_slots[n].stat = 1;
        koru::cur_session = static_cast<std::int16_t>(c.cur);
        EXPECT_EQ(koru::Next_Live_Session(), c.next);
        EXPECT_EQ(koru::Any_Live_Session(), c.any);
    }
}

// Unlike the search for a live session, the listing includes slot 0. The numbers are printed in
// hex, padded to four places, so a four-digit KidPid stands right against its label, as in
// "KidPidbeef".
TEST_F(SessionTest, ListSessionsShowsLiveSlotsOnly) {
    shmem_block& b = fake::Block();
    // The values stand in the order Sid, Pid, KidPid, stat, as the expected text shows.
    b.sess_slots[0] = {0x1, 0x2, 0x3, 1};
    b.sess_slots[3] = {0x1234, 0x2a, 0xbeef, 1};
    b.sess_slots[5] = {0x99, 0x98, 0x97, 0};  // not live: nothing
    // The highest slot with the widest values: 0x10000 - 1 is ffff. A stat of ff shows that a slot
    // counts as live with a value other than 1 too.
    b.sess_slots[9] = {0xffff, 0, 0x10000 - 1, 0xff};
    CaptureStdout();
    koru::List_Sessions();
    EXPECT_EQ(GetCapturedStdout(),
              "Sess # 0  Sid    1  Pid    2  KidPid   3  stat 1\n"
              "Sess # 3  Sid 1234  Pid   2a  KidPidbeef  stat 1\n"
              "Sess # 9  Sid ffff  Pid    0  KidPidffff  stat ff\n");
}

// A refused selection must not be followed by DosSetSession, but the record of current and
// previous session changes all the same. Callers therefore have to go by the returned status, not
// by cur_session.
TEST_F(SessionTest, SelectSessionBindsOnlyOnSuccess) {
    struct select_case {
        USHORT status;
        bool bound;
    };
    const select_case cases[] = {{NO_ERROR, true}, {ERROR_ACCESS_DENIED, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        SetUp();
        Make_Live(4, 44);
        fake::select_status = c.status;
        // Differs from the session selected, so that the move of 6 into prev_session can be seen.
        koru::cur_session = 6;
        EXPECT_EQ(koru::Select_Session(4), c.status);
        // Current and previous change whatever the outcome.
        EXPECT_EQ(koru::cur_session, 4);
        // The unary plus hands the test macro a promoted copy of the field instead of a reference
        // into the block, and makes a byte-sized field print as a number.
        EXPECT_EQ(+fake::Block().prev_session, 6);
        EXPECT_EQ(fake::Count_Calls("DosSetSession(44,6,0,1)"), c.bound ? 1u : 0u);
        // A marker value: cur_session is 4 by now, so a second selection of 4 that stored anything
        // would replace the 0 with 4. Keeping prev_session is what lets a switch back still reach
        // the session before.
        fake::Block().prev_session = 0;
        koru::Select_Session(4);
        EXPECT_EQ(+fake::Block().prev_session, 0) << "selecting the current one again keeps prev_session";
    }
}

// One full pass of the loop without a wake-up queued, so the script ends at the first wait on
// wake_sem. start_sem is set before the session is started; set afterwards, it could wipe out the
// signal of a nima that attaches quickly.
TEST_F(SessionTest, FirstTargetStartsSessionOneAndWaits) {
    auto r = Loop(1);
    EXPECT_TRUE(r.script_ended);
    const std::vector<std::string> want = {
        "DosSemSet(start_sem)",        "DosStartSession",         "DosSelectSession(101)", "DosSetSession(101,6,0,1)",
        "DosSemWait(start_sem,10000)", "DosSemWait(wake_sem,-1)",
    };
    EXPECT_EQ(fake::calls, want);
    EXPECT_EQ(+fake::Block().new_session, 1);
    // cur_session is 2 before the first selection, so 2 becomes the previous session although it
    // was not started.
    EXPECT_EQ(+fake::Block().prev_session, 2);
    EXPECT_EQ(+fake::Block().max_session, 1);
    // The fake platform gives the first session started Sid 101 and Pid 201, the second Sid 102,
    // which is how other tests tell new sessions from those of Make_Live.
    EXPECT_EQ(+fake::Block().sess_slots[1].Sid, 101);
    EXPECT_EQ(+fake::Block().sess_slots[1].Pid, 201);
}

// Session 1 is started and current, 7 is live, and one request arrives at the first wake-up. A
// target of 1 to 9 is selected, or started first if it is not live; -1 asks for the next live one;
// 0 and the values outside, such as 10 and -2, lead to the menu.
TEST_F(SessionTest, SwitchRequests) {
    struct switch_case {
        std::int16_t target;
        std::vector<std::string> then;  // the calls right after the wake-up re-arms wake_sem
        bool menu;
    };
    const switch_case cases[] = {
        {3, {"DosSemSet(start_sem)", "DosStartSession", "DosSelectSession(102)"}, false},
        {7, {"DosSelectSession(77)", "DosSetSession(77,6,0,1)"}, false},   // live: selected, not started
        {-1, {"DosSelectSession(77)", "DosSetSession(77,6,0,1)"}, false},  // next live after 1
        {0, {"DosSelectSession(0)"}, true},
        {10, {"DosSelectSession(0)"}, true},
        {-2, {"DosSelectSession(0)"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        SetUp();
        Make_Live(7, 77);
        // The step runs inside Loop, during koru's wait, so holding the row by reference is fine:
        // c outlives the call.
        w.wakes.push_back([&](shmem_block& b) { Post_Switch(b, c.target); });
        // The menu prints its session list to standard output; the prompt goes through the fake
        // terminal and is checked apart from it.
        CaptureStdout();
        auto r = Loop(1);
        const std::string out = GetCapturedStdout();
        EXPECT_TRUE(r.script_ended);
        // After the first wait on wake_sem, the request's effect, in order.
        auto first_wait = std::find(fake::calls.begin(), fake::calls.end(), "DosSemWait(wake_sem,-1)");
        ASSERT_NE(first_wait, fake::calls.end());
        std::vector<std::string> after(first_wait + 1, fake::calls.end());
        // Keeps the range compared below inside the vector: one call that sets wake_sem again,
        // then the calls of the row.
        ASSERT_GE(after.size(), 1 + c.then.size());
        // wake_sem stays cleared after a wake-up. If koru did not set it again, its next wait
        // would return at once and the loop would spin.
        EXPECT_EQ(after[0], "DosSemSet(wake_sem)");
        EXPECT_EQ(std::vector<std::string>(after.begin() + 1, after.begin() + 1 + c.then.size()), c.then);
        if (c.menu) {
            EXPECT_EQ(fake::tty, "Quit Esc Session # ");
            EXPECT_NE(out.find("Sess # 7"), std::string::npos);
            // Entering the menu leaves cur_session alone, so Esc can go back to where the user
            // came from.
            EXPECT_EQ(koru::cur_session, 1);
        } else {
            EXPECT_EQ(fake::tty, "");
            // After serving the request koru sleeps again; no second step is queued, so this wait
            // ends the script.
            EXPECT_EQ(fake::calls.back(), "DosSemWait(wake_sem,-1)");
            EXPECT_EQ(+fake::Block().prev_session, 1);
            // A request is cleared once taken, or the next wake-up would serve it a second time.
            EXPECT_EQ(+fake::Block().req_flags, 0);
        }
    }
}

// After the first start prev_session is 2, which has no live session yet. Switching back to it
// must therefore start it instead of selecting an empty slot.
TEST_F(SessionTest, SwitchBackStartsSessionTwoWhenItIsNotLive) {
    // Reads prev_session when the wake-up happens; at the time the step is queued the loop has not
    // set it yet.
    w.wakes.push_back([](shmem_block& b) { Post_Switch(b, b.prev_session); });
    auto r = Loop(1);
    EXPECT_TRUE(r.script_ended);
    EXPECT_EQ(fake::started.size(), 2u);
    EXPECT_EQ(koru::cur_session, 2);
    EXPECT_EQ(+fake::Block().sess_slots[2].stat, 1);
    EXPECT_EQ(+fake::Block().max_session, 2);
}

// A save without REQ_SWITCH keeps the loop's target, so session 1 is selected a second time but
// not started again. The selection is the same whether or not the names may be written.
TEST_F(SessionTest, SaveOnlyRequestWritesAndSelectsTheSameSessionAgain) {
    struct save_case {
        char q_mode;
        bool written;
    };
    const save_case cases[] = {{'Q', true}, {'q', false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.q_mode);
        SetUp();
        Write_Back(c.q_mode);
        // Sets just the save flag and leaves req_target untouched.
        w.wakes.push_back([](shmem_block& b) { b.req_flags |= REQ_SAVE_NAMES; });
        auto r = Loop(1);
        EXPECT_TRUE(r.script_ended);
        EXPECT_EQ(std::filesystem::exists(dir / "names.txt"), c.written);
        if (c.written) {
            EXPECT_EQ(Read_File(dir / "names.txt"), "set F1 dir\n");
        }
        // With 'q' nothing was written, so the mark stays; clearing it would claim the changes
        // were on disk.
        EXPECT_EQ(+fake::Block().names_dirty, c.written ? 0 : 1);
        EXPECT_EQ(fake::Count_Calls("DosStartSession"), 1u);
        EXPECT_EQ(fake::Count_Calls("DosSelectSession(101)"), 2u);
    }
}

TEST_F(SessionTest, FailedSaveKeepsNamesDirty) {
    Write_Back();
    // The directory "missing" is not created, so the file cannot be opened for writing.
    koru::set_file = (dir / "missing" / "names.txt").string();
    w.wakes.push_back([](shmem_block& b) {
        // The save comes together with a switch to the session that is already current. The names
        // have to stay marked as changed, so that a later save can try again.
        b.req_flags |= REQ_SAVE_NAMES | REQ_SWITCH;
        b.req_target = 1;
    });
    Loop(1);
    EXPECT_EQ(+fake::Block().names_dirty, 1);
    EXPECT_EQ(fake::tty, "");  // no message for a save by request
}

// The first wake-up finds session 1 dead and moves to 5, the next live one. The second finds no
// session live, so koru goes to the menu, which ends it with code 0.
TEST_F(SessionTest, CurrentShellEndingMovesToTheNextLiveOneThenEnds) {
    Make_Live(5, 55);
    w.wakes.push_back([](shmem_block& b) {
        b.sess_slots[1].stat = 0;
        b.shell_ended = 1;
    });
    // Runs at the second wait on wake_sem, when session 5 is current.
    w.wakes.push_back([](shmem_block& b) {
        b.sess_slots[5].stat = 0;
        b.shell_ended = 1;
    });
    CaptureStdout();
    auto r = Loop(1);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(fake::Count_Calls("DosSelectSession(55)"), 1u);
    // Stored on the move from 1 to 5; the second ending selects no numbered session and leaves it
    // as it was.
    EXPECT_EQ(+fake::Block().prev_session, 1);
    EXPECT_EQ(fake::calls.back(), "DosExit(1,0)");
    EXPECT_EQ(fake::tty, "");  // the menu ended before its prompt
    EXPECT_EQ(fake::started.size(), 1u);
}

// Slot 5 is cleared while session 1 stays current and live, so koru must go back to waiting
// without selecting anything.
TEST_F(SessionTest, ShellEndingInAnotherSessionChangesNothing) {
    Make_Live(5, 55);
    w.wakes.push_back([](shmem_block& b) { b.sess_slots[5].stat = 0; });
    auto r = Loop(1);
    EXPECT_TRUE(r.script_ended);
    // A name without arguments counts the calls that begin with it, whatever their arguments: here
    // the one selection of session 1.
    EXPECT_EQ(fake::Count_Calls("DosSelectSession"), 1u);
    EXPECT_EQ(fake::Count_Calls("DosSemWait(wake_sem,-1)"), 2u);
}

// koru sleeps until it is woken: every wait on wake_sem is without a limit,
// and nothing is asked of the platform meanwhile (no session looked at).
// A wake-up that brings no request and leaves the current session live
// (another session's end, a request wiped out by the loop's reset) is
// answered by waiting again; one that finds the current slot dead, however
// it came to be marked, moves on as after a shell's end.
TEST_F(SessionTest, WakeWithoutARequest) {
    struct wake_case {
        const char* what;
        std::function<void(shmem_block&)> step;
        int exit_code;         // -1: koru waits on
        const char* selected;  // the selection after session 1's, nullptr none
    };
    // None of these steps sets req_flags or shell_ended, so the loop has to decide by the state of
    // the slots. A req_target without its flag is not a request, which the third row shows with
    // target 5. With no session live, koru selects its own session 0 for the menu and ends with
    // code 0.
    const wake_case cases[] = {
        {"nothing changed", [](shmem_block&) {}, -1, nullptr},
        {"another session ended", [](shmem_block& b) { b.sess_slots[5].stat = 0; }, -1, nullptr},
        {"a request already taken", [](shmem_block& b) { b.req_target = 5; }, -1, nullptr},
        {"the current one ended, another live", [](shmem_block& b) { b.sess_slots[1].stat = 0; }, -1,
         "DosSelectSession(55)"},
        {"the current and the other ended",
         [](shmem_block& b) {
             b.sess_slots[1].stat = 0;
             b.sess_slots[5].stat = 0;
         },
         0, "DosSelectSession(0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Make_Live(5, 55);
        w.wakes.push_back(c.step);
        CaptureStdout();
        auto r = Loop(1);
        // The text does not matter here, but the capture has to be closed: the test library allows
        // one at a time, and the next row opens another.
        GetCapturedStdout();
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.script_ended, c.exit_code == -1);
        auto selects = Calls_Starting("DosSelectSession");
        ASSERT_GE(selects.size(), 1u);
        // A missing second selection is compared as an empty string, so rows with and without one
        // share this check.
        EXPECT_EQ(selects.size() > 1 ? selects[1] : "", c.selected ? c.selected : "") << "the first was session 1's";
        if (!c.selected) {
            EXPECT_EQ(selects.size(), 1u);
            // The first wait is ended by the row's step, the second by the end of the script.
            EXPECT_EQ(fake::Count_Calls("DosSemWait(wake_sem,-1)"), 2u) << "waits again";
        }
        EXPECT_EQ(fake::started.size(), 1u) << "nothing is started anew";
        for (const auto& call : Calls_Starting("DosSemWait(wake_sem")) EXPECT_EQ(call, "DosSemWait(wake_sem,-1)");
        for (const auto& call : Calls_Starting("DosSetSession"))
            EXPECT_TRUE(call.ends_with(",6,0,1)")) << call << ": only bindings, nothing looked at";
    }
}

// A session that ends before its nima attaches (a nima that refused to
// start, a program that is not nima) is reported by the platform as its
// nima would have: the start hand-shake and koru's wait end at once.
TEST_F(SessionTest, SessionEndingBeforeItsNimaAttachesEndsTheStartWait) {
    // The started session neither marks its slot live nor clears start_sem by itself.
    w.attach = false;
    // The capture copies the handler in place before the new one replaces it. Calling
    // fake::on_sem_wait from inside would call this handler again without end.
    fake::on_sem_wait = [inner = fake::on_sem_wait](HSEM sem, LONG ms) {
        shmem_block& b = fake::Block();
        if (sem == &b.start_sem) {
            // Both cells are cleared during the start wait: start_sem ends the hand-shake, and
            // wake_sem makes the following wait return at once. Slot 1 is still not live, so koru
            // finds its current session gone.
            b.wake_sem.cell = 0;
            b.start_sem.cell = 0;
        }
        inner(sem, ms);
    };
    CaptureStdout();
    auto r = Loop(1);
    GetCapturedStdout();
    EXPECT_EQ(fake::Count_Calls("DosSemWait(start_sem,10000)"), 1u);
    EXPECT_EQ(r.exit_code, 0) << "no session live: the menu ends koru";
    EXPECT_EQ(fake::started.size(), 1u);
}

TEST_F(SessionTest, SessionThatRunsWithoutGoingLiveIsWaitedFor) {
    // A program that is not nima never attaches: koru waits the hand-shake
    // out and then sleeps, without taking the session for ended.
    w.attach = false;
    auto r = Loop(1);
    EXPECT_TRUE(r.script_ended);
    const std::vector<std::string> waits = {"DosSemWait(start_sem,10000)", "DosSemWait(wake_sem,-1)"};
    EXPECT_EQ(Calls_Starting("DosSemWait"), waits);
    // The one selection shows that the missing hand-shake neither starts the session again nor
    // sends koru to the menu.
    EXPECT_EQ(Calls_Starting("DosSelectSession"), std::vector<std::string>{"DosSelectSession(101)"});
    // max_session is raised by a successful start, not by a nima attaching.
    EXPECT_EQ(+fake::Block().max_session, 1);
}

// Slot 3 still looks live, but the platform no longer knows its Sid. The failed selection of 33
// makes koru start the session again under the same number, and the new Sid 102 replaces 33 in the
// slot.
TEST_F(SessionTest, GoneSessionIsStartedAnew) {
    Make_Live(3, 33);
    fake::gone_sids.insert(33);
    w.wakes.push_back([](shmem_block& b) { Post_Switch(b, 3); });
    Loop(1);
    const auto selects = Calls_Starting("DosSelectSession");
    const std::vector<std::string> want = {"DosSelectSession(101)", "DosSelectSession(33)", "DosSelectSession(102)"};
    EXPECT_EQ(selects, want);
    EXPECT_EQ(+fake::Block().sess_slots[3].Sid, 102);
    // No binding may be tried on a session that could not be selected.
    EXPECT_EQ(fake::Count_Calls("DosSetSession(33"), 0u);
}

// With nothing live to fall back on, a failed start ends koru. The exact list shows that no
// session is selected and no semaphore waited on after the failure, and that the message stays for
// a second before the exit.
TEST_F(SessionTest, StartFailureWithNoLiveSessionEndsWithCodeThree) {
    fake::on_start_session = [](const STARTDATA&, USHORT*, USHORT*) -> USHORT { return ERROR_FILE_NOT_FOUND; };
    auto r = Loop(1);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(fake::tty, "Make_Session error! ");
    const std::vector<std::string> want = {"DosSemSet(start_sem)", "DosStartSession", "VioWrtTTY(Make_Session error! )",
                                           "DosSleep(1000)", "DosExit(1,3)"};
    EXPECT_EQ(fake::calls, want);
    EXPECT_EQ(+fake::Block().max_session, 0);
}

// A live session keeps koru running after a failed start. It shows the message, sleeps, waits, and
// at the next wake-up tries target 1 again; so two tries give two messages and two pauses.
TEST_F(SessionTest, StartFailureWithALiveSessionRetriesOnTheNextWake) {
    Make_Live(2, 42);  // the current session, so a wake-up without REQ_SWITCH keeps the target
    int tries = 0;
    fake::on_start_session = [&](const STARTDATA&, USHORT*, USHORT*) -> USHORT {
        ++tries;
        return ERROR_FILE_NOT_FOUND;
    };
    w.wakes.push_back([](shmem_block& b) { b.req_flags |= REQ_SAVE_NAMES; });
    auto r = Loop(1);
    EXPECT_TRUE(r.script_ended);
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(fake::tty, "Make_Session error! Make_Session error! ");
    EXPECT_EQ(fake::Count_Calls("DosSleep(1000)"), 2u);
}

// The platform's status is returned unchanged. new_session is stored even when the start fails,
// hence 6, while max_session moves on success alone and stays at 4.
TEST_F(SessionTest, MakeSessionResult) {
    EXPECT_EQ(koru::Make_Session(4), NO_ERROR);
    fake::on_start_session = [](const STARTDATA&, USHORT*, USHORT*) -> USHORT { return 8; };
    EXPECT_EQ(koru::Make_Session(6), 8);
    EXPECT_EQ(+fake::Block().max_session, 4);
    EXPECT_EQ(+fake::Block().new_session, 6);
}

// The menu, entered with session 2 live and current.
class MenuTest : public SessionTest {
protected:
    // The base SetUp has to come first, since it would undo the live slot and the current session
    // set here.
    void SetUp() override {
        SessionTest::SetUp();
        Make_Live(2, 42);
        koru::cur_session = 2;
    }
    // Queues the keys behind any already pushed and enters the menu through target 0. It captures
    // standard output itself, so a test must not have a capture open when it calls this.
    outcome Menu_With(const std::string& keys) {
        fake::Push_Chars(keys);
        CaptureStdout();
        auto r = Loop(0);
        out = GetCapturedStdout();
        return r;
    }
    // What koru printed in the last Menu_With: the session list, line ends and messages, but not
    // the prompts, which are in fake::tty.
    std::string out;
};

// Neither key means anything to the menu, so each gives a line end and a new prompt, without a new
// list. The third prompt finds no key left and ends the script. Sid 2a is 42 in hex.
TEST_F(MenuTest, EntryListsOnceAndShowsOwnSession) {
    auto r = Menu_With("xz");
    EXPECT_TRUE(r.script_ended);
    EXPECT_EQ(out, "Sess # 2  Sid   2a  Pid    0  KidPid   0  stat 1\n\n\n");
    EXPECT_EQ(fake::tty, "Quit Esc Session # Quit Esc Session # Quit Esc Session # ");
    EXPECT_EQ(Calls_Starting("DosSelectSession"), std::vector<std::string>{"DosSelectSession(0)"});
}

// The check for a live session comes before the prompt, so the queued "1" does not start a
// session.
TEST_F(MenuTest, NoLiveSessionEndsAtOnce) {
    fake::Block().sess_slots[2].stat = 0;
    auto r = Menu_With("1");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(fake::tty, "");
}

TEST_F(MenuTest, Keys) {
    struct key_case {
        const char* what;
        std::string keys;
        int exit_code;  // -1: the script ran out
        const char* tty;
        const char* selected;  // a DosSelectSession after the menu's own, or nullptr
    };
    // Session 2 is live with Sid 42 and is the current one, so Esc selects 42. Session 5 is not
    // live, so the digit starts it and it gets Sid 101. Letters count in either case, and a quit
    // needs a second key to confirm it.
    const key_case cases[] = {
        {"Esc goes back to the current session", "\x1b", -1, "Quit Esc Session # ", "DosSelectSession(42)"},
        {"a digit picks a session", "5", -1, "Quit Esc Session # ", "DosSelectSession(101)"},
        {"0 is not a session", "0", -1, "Quit Esc Session # Quit Esc Session # ", nullptr},
        {"q then n asks again", "qn", -1, "Quit Esc Session # Quit Esc Session # ", nullptr},
        {"Q then Y ends", "QY", 0, "Quit Esc Session # ", nullptr},
        {"q then y ends", "qy", 0, "Quit Esc Session # ", nullptr},
        {"w does nothing without names to write", "w", -1, "Quit Esc Session # Quit Esc Session # ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        auto r = Menu_With(c.keys);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.script_ended, c.exit_code == -1);
        EXPECT_EQ(fake::tty, c.tty);
        auto selects = Calls_Starting("DosSelectSession");
        ASSERT_GE(selects.size(), 1u);
        EXPECT_EQ(selects[0], "DosSelectSession(0)");
        if (c.selected) {
            // Stops the test here if there is no second selection to look at below.
            ASSERT_EQ(selects.size(), 2u);
            EXPECT_EQ(selects[1], c.selected);
        } else {
            EXPECT_EQ(selects.size(), 1u);
        }
        // Clearing bit 0x20 turns a lower-case letter into upper case: 'q' 0x71 becomes 'Q' 0x51.
        // The question must appear for these rows and for no other.
        const bool asked = (c.keys[0] & 0xDF) == 'Q';
        EXPECT_EQ(out.find("Do you want to quit?\n") != std::string::npos, asked);
    }
}

// Going back to a session that is not live starts it again under its old number. Session 2 stays
// live here so that the menu does not end koru before the key is read.
TEST_F(MenuTest, EscStartsTheCurrentSessionAgainWhenItsShellEnded) {
    koru::cur_session = 3;  // its shell has ended; session 2 is still live
    auto r = Menu_With("\x1b");
    EXPECT_TRUE(r.script_ended);
    EXPECT_EQ(fake::started.size(), 1u);
    EXPECT_EQ(+fake::Block().sess_slots[3].stat, 1);
    EXPECT_EQ(+fake::Block().new_session, 3);
}

TEST_F(MenuTest, WriteWithThePrefixShown) {
    Write_Back();
    auto r = Menu_With("W");
    EXPECT_TRUE(r.script_ended);
    // The prefix is worked out anew for each prompt: the write cleared names_dirty, so the second
    // one comes without it.
    EXPECT_EQ(fake::tty, "Write Quit Esc Session # Quit Esc Session # ");
    EXPECT_EQ(Read_File(dir / "names.txt"), "set F1 dir\n");
    EXPECT_EQ(+fake::Block().names_dirty, 0);
}

// The names are changed but 'q' does not allow writing, so there is no prefix and "w" counts as an
// unknown key.
TEST_F(MenuTest, WriteIgnoredWithoutWriteBack) {
    Write_Back('q');
    auto r = Menu_With("w");
    EXPECT_TRUE(r.script_ended);
    EXPECT_EQ(fake::tty, "Quit Esc Session # Quit Esc Session # ");
    EXPECT_FALSE(std::filesystem::exists(dir / "names.txt"));
    EXPECT_EQ(+fake::Block().names_dirty, 1);
}

// In the menu a failed write is reported, unlike one made by request. The names stay marked, so
// the prefix returns and the user can try again.
TEST_F(MenuTest, WriteFailureIsShownAndNamesStayDirty) {
    Write_Back();
    koru::set_file = (dir / "missing" / "names.txt").string();
    auto r = Menu_With("w");
    EXPECT_TRUE(r.script_ended);
    EXPECT_EQ(out, "Sess # 2  Sid   2a  Pid    0  KidPid   0  stat 1\n\nWrite failed\n");
    EXPECT_EQ(fake::tty, "Write Quit Esc Session # Write Quit Esc Session # ");
    EXPECT_EQ(+fake::Block().names_dirty, 1);
}

// An extended key is two characters: 0 or 0xE0, then its scan code, each
// handled as a key of its own.
TEST_F(MenuTest, ExtendedKeysArriveAsTwoCharacters) {
    struct extended_case {
        const char* what;
        std::uint8_t lead, scan;
        const char* tty;
        bool asked;
        const char* selected;
        std::size_t kbd_reads;  // the scan code comes without a read of its own
    };
    // Traced for the first row: 0 is an unknown key and brings the second prompt, then 0x51 is
    // read as 'Q' and asks the question. The answer needs a second keyboard read, which finds
    // nothing. In the last row 0x31 is the digit '1', so session 1 is started after a single read.
    const extended_case cases[] = {
        {"PgDn is 0, Q", 0x00, 0x51, "Quit Esc Session # Quit Esc Session # ", true, nullptr, 2},
        {"grey PgDn is E0, Q", 0xE0, 0x51, "Quit Esc Session # Quit Esc Session # ", true, nullptr, 2},
        {"Alt-N is 0, 1", 0x00, 0x31, "Quit Esc Session # Quit Esc Session # ", false, "DosSelectSession(101)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // The key is queued first; Menu_With then adds none of its own.
        Push_Extended(c.lead, c.scan);
        auto r = Menu_With("");
        EXPECT_TRUE(r.script_ended);
        EXPECT_EQ(fake::tty, c.tty);
        EXPECT_EQ(out.find("Do you want to quit?\n") != std::string::npos, c.asked);
        auto selects = Calls_Starting("DosSelectSession");
        EXPECT_EQ(selects.size(), c.selected ? 2u : 1u);
        if (c.selected && selects.size() == 2) {
            EXPECT_EQ(selects[1], c.selected);
        }
        EXPECT_EQ(fake::Count_Calls("KbdCharIn"), c.kbd_reads);
    }
}

// Takes three prompts: 'Q' at the first, with 0 as an answer that is not yes; 0x15 as an unknown
// key at the second; and the third, where the keys run out.
TEST_F(MenuTest, QuitAnsweredWithAnExtendedKeyDoesNotQuit) {
    fake::Push_Chars("Q");
    Push_Extended(0x00, 0x15);  // Alt-Y: 0, then the Y key's scan code
    auto r = Menu_With("");
    EXPECT_TRUE(r.script_ended);
    // The 0 answers the question; the pending 0x15 is read as the next key.
    EXPECT_EQ(fake::tty, "Quit Esc Session # Quit Esc Session # Quit Esc Session # ");
}

// A request posted while the session comes to the front (its nima's pop-up
// closing at once) is served, not wiped out by the loop's reset.
TEST_F(SessionTest, RequestPostedWhileTheSessionComesToTheFrontIsServed) {
    Make_Live(3, 33);
    // Replaces the fixture's start handler, so it has to supply the Sid and Pid itself. It posts
    // the switch to 3 while DosStartSession is still running, before koru has waited on wake_sem
    // at all.
    fake::on_start_session = [](const STARTDATA&, USHORT* sid, USHORT* pid) {
        *sid = 101;
        *pid = 201;
        Post_Switch(fake::Block(), 3);
        return USHORT{NO_ERROR};
    };
    auto r = Loop(1);
    EXPECT_TRUE(r.script_ended);
    auto first_wake_wait = std::find(fake::calls.begin(), fake::calls.end(), "DosSemWait(wake_sem,-1)");
    auto select_3 = std::find(fake::calls.begin(), fake::calls.end(), "DosSelectSession(33)");
    ASSERT_NE(select_3, fake::calls.end()) << "the request for session 3 was lost";
    // Both are positions in the same call list. Session 3 must be selected before koru first
    // sleeps, otherwise the request would sit there until some other wake-up.
    EXPECT_LT(select_3, first_wake_wait);
    EXPECT_EQ(koru::cur_session, 3);
}
