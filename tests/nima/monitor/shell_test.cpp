// The shell thread: start, lower, record, wait, report, end.
#include "tests/nima/nima_fixture.h"

using namespace nima;
using namespace nima::monitor;

namespace {

class ShellThread : public nima_test::NimaTest {
protected:
    void SetUp() override {
        NimaTest::SetUp();
        shell_pgm = "/bin/sh";
        shell_args = "/bin/sh\0\0";
    }
    // Runs the thread's routine and returns the exit code it ended with.
    static int Run() {
        try {
            Shell_Thread();
        } catch (const fake::exit_called& e) {
            return e.code;
        }
        ADD_FAILURE() << "the shell thread returned";
        return -1;
    }
};

TEST_F(ShellThread, StepsInOrder) {
    auto& b = fake::Block();
    b.new_session = 6;
    Attach_Block();
    b.sess_slots[6].KidPid = 999;  // left from an earlier session in this slot
    b.wake_sem.cell = 1;
    fake::calls.clear();

    std::uint16_t kid_at_exec = 0;
    fake::on_exec = [&](const char* args, RESULTCODES* res, const char* pgm) -> USHORT {
        EXPECT_STREQ(pgm, "/bin/sh");
        EXPECT_EQ(args, shell_args);
        kid_at_exec = fake::Block().sess_slots[6].KidPid;
        res->codeTerminate = 777;
        return NO_ERROR;
    };
    bool waited = false;
    fake::on_cwait = [&](RESULTCODES*) -> USHORT {
        // While the shell runs the slot is live and names the shell.
        const sess_slot s = fake::Block().sess_slots[6];
        EXPECT_EQ(nima_test::Val(s.KidPid), 777);
        EXPECT_EQ(s.stat, 1);
        EXPECT_EQ(nima_test::Val(fake::Block().shell_ended), 0);
        EXPECT_EQ(nima_test::Val(fake::Block().wake_sem.cell), 1u);
        waited = true;
        return NO_ERROR;
    };

    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(waited);
    EXPECT_EQ(kid_at_exec, 999);
    const std::vector<std::string> expected = {
        "DosExecPgm(1,/bin/sh)", "DosSetPrty(1,2,0,777)", "DosCWait(1,0,0)", "DosSemClear(wake_sem)", "DosExit(1,0)",
    };
    EXPECT_EQ(fake::calls, expected);
    const sess_slot s = b.sess_slots[6];
    EXPECT_EQ(s.stat, 0);
    EXPECT_EQ(nima_test::Val(s.KidPid), 777);
    EXPECT_EQ(nima_test::Val(b.shell_ended), 1);
    EXPECT_EQ(nima_test::Val(b.wake_sem.cell), 0u);
}

TEST_F(ShellThread, ShellThatCannotStartEndsTheSession) {
    auto& b = fake::Block();
    b.new_session = 2;
    Attach_Block();
    b.sess_slots[2].KidPid = 55;
    b.wake_sem.cell = 1;
    fake::calls.clear();
    fake::on_exec = [](const char*, RESULTCODES*, const char*) -> USHORT { return ERROR_FILE_NOT_FOUND; };

    EXPECT_EQ(Run(), 1);
    const std::vector<std::string> expected = {"DosExecPgm(1,/bin/sh)", "DosSemClear(wake_sem)", "DosExit(1,1)"};
    EXPECT_EQ(fake::calls, expected);
    const sess_slot s = b.sess_slots[2];
    EXPECT_EQ(s.stat, 0);
    EXPECT_EQ(nima_test::Val(s.KidPid), 55);  // no process identifier to record
    EXPECT_EQ(nima_test::Val(b.shell_ended), 1);
    EXPECT_EQ(nima_test::Val(b.wake_sem.cell), 0u);
}

TEST_F(ShellThread, DetachedReportsNothing) {
    detached = true;
    fake::Block().wake_sem.cell = 1;
    const shmem_block before = fake::Block();
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(std::memcmp(&before, &fake::Block(), sizeof before), 0);
    EXPECT_EQ(fake::Count_Calls("DosSemClear"), 0u);
    EXPECT_EQ(fake::Count_Calls("DosCWait"), 1u);
}

TEST_F(ShellThread, StartedOnItsOwnThread) {
    Start_Shell_Thread();
    EXPECT_EQ(fake::thread_fn, &Shell_Thread);
}

}  // namespace
