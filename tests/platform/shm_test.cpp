// The shared block and its semaphores between real processes.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child.h"
#include "common/shmem_block.h"
#include "platform/doscalls.h"

namespace {

using namespace kernel_test;
using std::chrono::milliseconds;

// Each test gets its own KORU_INSTANCE, so tests run side by side and never
// meet a user's running system. Removes what a failed test left behind.
struct instance {
    // The name the tests expect the block to have in the system, used to look at it or put
    // something in its place.
    std::string posix_name;
    explicit instance(const std::string& suffix = "") {
        static std::atomic<int> counter{0};
        // The process id keeps test programs that run side by side apart, the counter keeps the
        // instances within one apart. With process 120 and user 1000 the first name ends in
        // "kt120-0" and starts with "/koru-1000-".
        const std::string inst = "kt" + std::to_string(getpid()) + "-" + std::to_string(counter++) + suffix;
        // Set before the test forks, so children inherit it and find the same block. There is one
        // variable per process, so two of these objects must not overlap: the later one would take
        // over the name.
        setenv("KORU_INSTANCE", inst.c_str(), 1);
        posix_name = "/koru-" + std::to_string(geteuid()) + "-SHAREMEM-KORU_VT.ZEL-" + inst;
    }
    ~instance() {
        // Usually the name is gone already and this fails, which does not matter.
        shm_unlink(posix_name.c_str());
        unsetenv("KORU_INSTANCE");
    }
    // Linux shows POSIX shared memory objects as files in /dev/shm; posix_name brings its own
    // slash.
    bool Name_Exists() const { return std::filesystem::exists("/dev/shm" + posix_name); }
};

shmem_block* Block(SEL sel) { return static_cast<shmem_block*>(MAKEP(sel, 0)); }

// In a child: attach the block, or end with exit code 90.
shmem_block* Attach_Or_Exit() {
    SEL sel = 0;
    // _exit ends the child without running the exit handlers and stream flushes it inherited from
    // the test program.
    if (DosGetShrSeg(shmem_name, &sel) != NO_ERROR) _exit(90);
    return Block(sel);
}

TEST(DosGetShrSeg, AttachesCreatorsBlockAndSharesWrites) {
    instance inst;
    SEL sel = 0;
    ASSERT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel), NO_ERROR);
    auto* block = Block(sel);
    ASSERT_NE(block, nullptr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(block);
    // A new block reads as zero throughout; this has to run before the test writes its first
    // field.
    for (std::size_t i = 0; i < SHMEM_SIZE; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_EQ(MAKEP(sel, SHMEM_SIZE), nullptr);   // nothing beyond the block

    struct stat st{};
    const int fd = shm_open(inst.posix_name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    // The mask takes in the set-id and sticky bits, so the mode must be exactly read and write for
    // the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, SHMEM_SIZE);

    block->new_session = 7;
    // Data goes both ways: the child must see the 7 written before the fork, and its own writes
    // are read only after Wait_Child, so no semaphore is needed here.
    const pid_t kid = Fork_Child([] {
        auto* b = Attach_Or_Exit();
        if (b->new_session != 7) return 91;
        b->shell_ended = 1;
        b->sess_slots[7].stat = 1;
        return 0;
    });
    ASSERT_EQ(Wait_Child(kid), 0);
    EXPECT_EQ(block->shell_ended, 1);
    EXPECT_EQ(block->sess_slots[7].stat, 1);

    EXPECT_EQ(DosFreeSeg(sel), NO_ERROR);
    EXPECT_EQ(MAKEP(sel, 0), nullptr);
    // The child has ended by now, so freeing the parent's segment is what takes the name away.
    EXPECT_FALSE(inst.Name_Exists());   // we were the last holder
}

TEST(DosGetShrSeg, NoBlockNoAttach) {
    instance inst;
    SEL sel = 0;
    EXPECT_EQ(DosGetShrSeg(shmem_name, &sel), ERROR_FILE_NOT_FOUND);
    // A failed attach must not create the object as a side effect.
    EXPECT_FALSE(inst.Name_Exists());
}

TEST(DosAllocShrSeg, RefusedWhileHolderLives) {
    instance inst;
    // ready tells the parent that the block exists and is filled in; done keeps the child holding
    // it until the parent has finished its checks.
    gate ready, done;
    const pid_t kid = Fork_Child([&] {
        SEL sel = 0;
        if (DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel) != NO_ERROR) return 90;
        Block(sel)->max_session = 5;
        ready.Open();
        done.Wait();
        return 0;
    });
    ASSERT_TRUE(ready.Wait());
    SEL sel = 0;
    // The parent has not attached yet, so it is the other process's hold that refuses this.
    EXPECT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel), ERROR_ALREADY_EXISTS);
    // The live holder's block is untouched.
    ASSERT_EQ(DosGetShrSeg(shmem_name, &sel), NO_ERROR);
    EXPECT_EQ(Block(sel)->max_session, 5);
    // A holder leaving while another stays keeps the name.
    EXPECT_EQ(DosFreeSeg(sel), NO_ERROR);
    EXPECT_TRUE(inst.Name_Exists());
    // Not before the name check above: once the child leaves, no holder would be left to keep the
    // name.
    done.Open();
    EXPECT_EQ(Wait_Child(kid), 0);
}

TEST(DosAllocShrSeg, RefusedToItsOwnHolderToo) {
    instance inst;
    SEL first = 0, second = 0;
    ASSERT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &first), NO_ERROR);
    // The process's own hold counts like another's. The refusal must also leave the first selector
    // usable.
    EXPECT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &second), ERROR_ALREADY_EXISTS);
    EXPECT_NE(MAKEP(first, 0), nullptr);
    EXPECT_EQ(DosFreeSeg(first), NO_ERROR);
}

TEST(DosAllocShrSeg, ReplacesBlockOfKilledHolder) {
    instance inst;
    // never is not opened at all: the child stays blocked, and so a holder, until the kill.
    gate ready, never;
    const pid_t kid = Fork_Child([&] {
        SEL sel = 0;
        if (DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel) != NO_ERROR) return 90;
        Block(sel)->max_session = 5;
        ready.Open();
        never.Wait();
        return 0;
    });
    ASSERT_TRUE(ready.Wait());
    kill(kid, SIGKILL);
    // The child must have died of the signal; an ordinary exit could have removed the name.
    ASSERT_EQ(Wait_Child(kid), 128 + SIGKILL);
    ASSERT_TRUE(inst.Name_Exists());   // a crash leaves the name behind

    SEL sel = 0;
    // The name exists here just as in RefusedWhileHolderLives, yet the call succeeds: a living
    // holder is what refuses it, not the name alone.
    ASSERT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel), NO_ERROR);
    EXPECT_EQ(Block(sel)->max_session, 0);   // a new block, not the stale one
    EXPECT_EQ(DosFreeSeg(sel), NO_ERROR);
}

struct exit_case {
    const char* how;
    // Must end the process. If it returns, the child reports 91 instead of the 0 the test expects.
    void (*leave)();
};
const exit_case exit_cases[] = {
    {"DosExit", [] { DosExit(1, 0); }},
    {"exit", [] { std::exit(0); }},
};

TEST(DosAllocShrSeg, LastHolderRemovesNameAtExit) {
    for (const auto& c : exit_cases) {
        SCOPED_TRACE(c.how);
        // Made anew for each case, so a name left by one way of leaving cannot disturb the next.
        instance inst;
        const pid_t kid = Fork_Child([&] {
            SEL sel = 0;
            if (DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel) != NO_ERROR) return 90;
            c.leave();
            return 91;
        });
        ASSERT_EQ(Wait_Child(kid), 0);
        EXPECT_FALSE(inst.Name_Exists());
        SEL sel = 0;
        EXPECT_EQ(DosGetShrSeg(shmem_name, &sel), ERROR_FILE_NOT_FOUND);
    }
}

TEST(DosAllocShrSeg, ForkedChildDoesNotRemoveParentsBlock) {
    // A forked child shares its parent's lock; its exit must not count as
    // the last holder leaving.
    instance inst;
    SEL sel = 0;
    ASSERT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel), NO_ERROR);
    // This child never attaches by itself; all it has of the block is what the fork handed down.
    const pid_t kid = Fork_Child([] {
        DosExit(1, 0);
        return 91;
    });
    ASSERT_EQ(Wait_Child(kid), 0);
    EXPECT_TRUE(inst.Name_Exists());
    SEL other = 0;
    // The name alone would not prove enough: a block without a holder would be replaced. The
    // refusal shows that the parent's hold outlived the child's exit.
    EXPECT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &other), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(DosFreeSeg(sel), NO_ERROR);
    EXPECT_FALSE(inst.Name_Exists());
}

struct foreign_case {
    const char* what;
    mode_t mode;
    uid_t owner;   // 0: ours
    off_t size;
};

// Each case puts an object in the block's place that differs from a proper one in a single point:
// mode, owner or size. Both calls must refuse it without removing it.
TEST(DosGetShrSeg, RefusesBlockNotOursAlone) {
    const foreign_case cases[] = {
        {"readable by others", 0644, 0, SHMEM_SIZE},
        {"writable by all", 0666, 0, SHMEM_SIZE},
        {"read-only", 0400, 0, SHMEM_SIZE},
        {"set-gid", 02600, 0, SHMEM_SIZE},
        {"another user's", 0600, 4242, SHMEM_SIZE},
        {"larger than a segment", 0600, 0, 1 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Skipped for ordinary users, since fchown would fail there and the case could not be set
        // up.
        if (c.owner != 0 && geteuid() != 0) continue;   // only root can give a file away
        instance inst;
        const int fd = shm_open(inst.posix_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        if (c.owner != 0) {
            ASSERT_EQ(fchown(fd, c.owner, c.owner), 0);
        }
        // Set through fchmod because the mode given to shm_open is cut by the umask, and after
        // fchown because a change of owner can clear set-id bits.
        ASSERT_EQ(fchmod(fd, c.mode), 0);
        close(fd);

        SEL sel = 0;
        EXPECT_EQ(DosGetShrSeg(shmem_name, &sel), ERROR_ACCESS_DENIED);
        // For the oversized object only attaching is checked.
        if (c.size == SHMEM_SIZE) {
            EXPECT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel), ERROR_ACCESS_DENIED);
        }
        EXPECT_TRUE(inst.Name_Exists());   // refused, and left alone
    }
}

TEST(DosGetShrSeg, RefusesFifoInPlaceOfBlock) {
    instance inst;
    ASSERT_EQ(mkfifo(("/dev/shm" + inst.posix_name).c_str(), 0600), 0);
    // Opening a FIFO can block until its other end is opened, so the calls run in a child and not
    // in the test program itself.
    const pid_t kid = Fork_Child([] {
        SEL sel = 0;
        return DosGetShrSeg(shmem_name, &sel) == ERROR_ACCESS_DENIED &&
                       DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel) == ERROR_ACCESS_DENIED
                   ? 0
                   : 1;
    });
    EXPECT_EQ(Wait_Child(kid), 0);
}

TEST(DosAllocShrSeg, ChecksInstanceAndName) {
    struct name_case {
        const char* instance_value;
        const char* name;
        USHORT status;
    };
    // 64 characters is the longest instance name accepted; one more is refused.
    const std::string longest(64, 'a'), too_long(65, 'a');
    const name_case cases[] = {
        {"Aa9._-", shmem_name, NO_ERROR},
        {longest.c_str(), shmem_name, NO_ERROR},
        {too_long.c_str(), shmem_name, ERROR_INVALID_NAME},
        {"../x", shmem_name, ERROR_INVALID_NAME},
        {"a b", shmem_name, ERROR_INVALID_NAME},
        {"a$b", shmem_name, ERROR_INVALID_NAME},
        {"ok", "\\SHAREMEM\\", ERROR_INVALID_NAME},
        {"ok", "KORU_VT.ZEL", ERROR_INVALID_NAME},
        {"ok", "\\SHAREMEM\\..\\x", ERROR_INVALID_NAME},
        {"ok", "\\SHAREMEM\\a/b", ERROR_INVALID_NAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.instance_value) + " " + c.name);
        // Set directly, not through instance, because the value itself is under test.
        setenv("KORU_INSTANCE", c.instance_value, 1);
        SEL sel = 0;
        const USHORT rc = DosAllocShrSeg(SHMEM_SIZE, c.name, &sel);
        EXPECT_EQ(rc, c.status);
        if (rc == NO_ERROR) {
            // Freed at once, so an accepted case leaves no block or name behind.
            EXPECT_EQ(DosFreeSeg(sel), NO_ERROR);
        }
    }
    unsetenv("KORU_INSTANCE");
}

// --- semaphores ---

HSEM Sem(shmem_block* b, bool wake) { return wake ? &b->wake_sem : &b->start_sem; }

TEST(DosSemWait, ClearInOtherProcessReleasesWaiter) {
    for (const bool wake : {true, false}) {
        SCOPED_TRACE(wake ? "wake_sem" : "start_sem");
        instance inst;
        SEL sel = 0;
        ASSERT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel), NO_ERROR);
        auto* block = Block(sel);
        // Set before the fork: a child that found the semaphore clear would return at once and the
        // test would pass without any waiting.
        ASSERT_EQ(DosSemSet(Sem(block, wake)), NO_ERROR);
        const pid_t kid = Fork_Child([wake] {
            auto* b = Attach_Or_Exit();
            return DosSemWait(Sem(b, wake), -1) == NO_ERROR ? 0 : 1;
        });
        // Waits until the child is really asleep, so that the clear below has a waiter to wake.
        ASSERT_TRUE(Wait_Until([&] { return In_Futex_Wait(kid); }));
        int status = 0;
        // With WNOHANG, 0 means the child exists but has not ended; its exit code stays there for
        // Wait_Child.
        EXPECT_EQ(waitpid(kid, &status, WNOHANG), 0);   // still blocked
        ASSERT_EQ(DosSemClear(Sem(block, wake)), NO_ERROR);
        EXPECT_EQ(Wait_Child(kid), 0);
        EXPECT_EQ(DosFreeSeg(sel), NO_ERROR);
    }
}

TEST(DosSemClear, ReleasesEveryWaiter) {
    instance inst;
    SEL sel = 0;
    ASSERT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel), NO_ERROR);
    auto* block = Block(sel);
    DosSemSet(&block->wake_sem);
    pid_t kids[3];
    for (auto& kid : kids) {
        kid = Fork_Child([] { return DosSemWait(&Attach_Or_Exit()->wake_sem, -1) == NO_ERROR ? 0 : 1; });
    }
    // All three must be asleep before the single clear. A late one would find the semaphore clear
    // and pass without having been woken.
    for (const pid_t kid : kids) ASSERT_TRUE(Wait_Until([&] { return In_Futex_Wait(kid); }));
    DosSemClear(&block->wake_sem);
    for (const pid_t kid : kids) EXPECT_EQ(Wait_Child(kid), 0);
    DosFreeSeg(sel);
}

TEST(DosSemWait, WaiterWithLimitReleasedByOtherProcess) {
    // koru's side of the start hand-shake: it waits with a limit, the new
    // nima clears.
    instance inst;
    SEL sel = 0;
    ASSERT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel), NO_ERROR);
    auto* block = Block(sel);
    DosSemSet(&block->start_sem);
    const pid_t parent = getpid();
    const pid_t kid = Fork_Child([parent] {
        auto* b = Attach_Or_Exit();
        // The roles are swapped here: the child holds back its clear until the parent sleeps in
        // DosSemWait.
        if (!Wait_Until([&] { return In_Futex_Wait(parent); })) return 1;
        return DosSemClear(&b->start_sem) == NO_ERROR ? 0 : 2;
    });
    // NO_ERROR tells a release from a wait that ran out, which would give ERROR_SEM_TIMEOUT after
    // 60 seconds.
    EXPECT_EQ(DosSemWait(&block->start_sem, 60000), NO_ERROR);
    EXPECT_EQ(Wait_Child(kid), 0);
    DosFreeSeg(sel);
}

TEST(DosSemWait, TimesOutAfterItsTimeAndKeepsTheCell) {
    instance inst;
    SEL sel = 0;
    ASSERT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel), NO_ERROR);
    auto* block = Block(sel);
    DosSemSet(&block->wake_sem);
    // 0 only polls, 1 is the shortest real wait and 150 is long enough to measure.
    for (const LONG ms : {0, 1, 150}) {
        SCOPED_TRACE(ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(DosSemWait(&block->wake_sem, ms), ERROR_SEM_TIMEOUT);
        // Only too early is an error; on a busy machine the wait may well end late.
        EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(ms));
        std::uint32_t cell = 0;
        // The cell is zero when clear. It must still be set after a timeout, or the next wait in
        // this loop would return at once.
        std::memcpy(&cell, &block->wake_sem, sizeof cell);
        EXPECT_NE(cell, 0u);
    }
    DosFreeSeg(sel);
}

TEST(DosSemWait, ClearSemaphoreReturnsAtOnce) {
    // A zeroed cell counts as clear, and it need not lie in a shared block. The waits with -1 have
    // no limit, so a wrong answer would hang here rather than fail.
    alignas(4) ram_sem sem{};
    EXPECT_EQ(DosSemWait(&sem, -1), NO_ERROR);
    EXPECT_EQ(DosSemSet(&sem), NO_ERROR);
    EXPECT_EQ(DosSemClear(&sem), NO_ERROR);
    EXPECT_EQ(DosSemWait(&sem, -1), NO_ERROR);
    EXPECT_EQ(DosSemWait(&sem, 0), NO_ERROR);
}

TEST(DosSemWait, RefusesMisalignedOrNullCell) {
    alignas(4) unsigned char raw[8] = {};
    // raw is aligned to 4, so one byte further is certain to be misaligned.
    auto* odd = reinterpret_cast<ram_sem*>(raw + 1);
    for (HSEM sem : {odd, static_cast<HSEM>(nullptr)}) {
        EXPECT_EQ(DosSemSet(sem), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(DosSemClear(sem), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(DosSemWait(sem, 0), ERROR_INVALID_PARAMETER);
    }
    // The refusal has to come before any write, so Set and Clear leave every byte as it was.
    for (unsigned char b : raw) EXPECT_EQ(b, 0);
}

}  // namespace
