// The shared block and its semaphores between real processes.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child.h"
#include "common/shmem_block.h"
#include "platform/api/doscalls.h"
#include "platform/kernel/shm.h"

namespace {

using namespace kernel_test;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// Each test gets its own KORU_INSTANCE and its own runtime directory, so
// tests run side by side and never meet a user's running system.
// An instance inside another puts the outer one's back when it ends.
struct saved_env {
    // The pointer is kept, not the text, so the name must outlive this object; instance passes
    // string literals.
    const char* name;
    // Without a value the variable was unset, which the destructor has to tell apart from one set
    // to an empty string.
    std::optional<std::string> value;
    explicit saved_env(const char* n) : name(n) {
        // The text is copied at once, because a later setenv or unsetenv may invalidate what
        // getenv points to.
        if (const char* v = std::getenv(n)) value = v;
    }
    // Puts back whichever of the two states the constructor met. The 1 makes setenv overwrite;
    // with 0 the test's own value would stay in place.
    ~saved_env() {
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
};

// Both saved_env members are initialised before the constructor body runs, so they record the
// outer values ahead of its setenv calls. Being declared first, they are also destroyed last,
// after the directory object and the strings. Keep them at the top.
struct instance {
    saved_env saved_instance{"KORU_INSTANCE"};
    saved_env saved_runtime{"XDG_RUNTIME_DIR"};
    std::string name;
    temp_dir runtime;
    std::string lock_path;
    explicit instance(const std::string& suffix = "") {
        // One counter serves every instance of the process, and the pid keeps processes apart. In
        // process 1234 the first two names, without a suffix, are kt1234-0 and kt1234-1.
        static std::atomic<int> counter{0};
        name = "kt" + std::to_string(getpid()) + "-" + std::to_string(counter++) + suffix;
        setenv("KORU_INSTANCE", name.c_str(), 1);
        // The directory has to be closed to others: with mode 0755 the lock would go to the
        // directory under /tmp instead, as LockDirectoryIsAPrivateOneOfTheUser checks.
        chmod(runtime.path.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
        // Spelled out by hand, so a change of the lock's place or name shows up as a failure. It
        // holds only while both variables keep the values set above; a test that changes them
        // can't rely on Lock_Exists.
        lock_path = runtime.path + "/koru/KORU_VT.ZEL@" + name + ".lock";
    }
    // symlink_status looks at the entry itself, so even a link that points nowhere would count as
    // a lock left behind.
    bool Lock_Exists() const { return fs::exists(fs::symlink_status(lock_path)); }
};

// The tests expect MAKEP to give a null pointer once the segment is freed, so a result from here
// is good only until DosFreeSeg.
shmem_block* Block(SEL sel) { return static_cast<shmem_block*>(MAKEP(sel, 0)); }

// In a child: attach the block, or end with exit code 90.
shmem_block* Attach_Or_Exit() {
    SEL sel = 0;
    // _exit ends the child without running the exit handlers and static destructors it copied from
    // the test process. Children that create a block return the same 90 when that fails, so a
    // failed set-up differs from a failed check.
    if (DosGetShrSeg(shmem_name, &sel) != NO_ERROR) _exit(90);
    return Block(sel);
}

// Runs the probe program with these arguments; prepare runs in the child
// before the exec (the environment and the descriptors it inherits).
int Run_Probe(const std::vector<std::string>& args, const std::function<void()>& prepare = {}) {
    // Capturing by reference works across the fork because the child has its own copy of this
    // stack frame. What prepare changes in memory or in the environment stays in the child.
    const pid_t kid = Fork_Child([&] {
        if (prepare) prepare();
        std::vector<char*> argv;
        std::string path = SHM_PROBE_PATH;
        argv.push_back(path.data());
        // execv wants writable char pointers while args is const, hence the copy. It must not be
        // changed once argv holds pointers into its strings.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv failed; 127 is the shell's code for a command that can't be run.
        return 127;
    });
    return Wait_Child(kid);
}

// What the session server does for every session's program.
void Hand_Segments_On() {
    const auto h = platform::Shr_Server_Take();
    // Clearing the descriptor flags removes close-on-exec, without which the exec would close the
    // block before the new program could attach it.
    for (const auto& seg : h.segments) fcntl(seg.fd, F_SETFD, 0);
    const std::string env = platform::Shr_Env(h.segments);
    // putenv stores the pointer itself instead of copying, so the text must outlive env. The
    // duplicate is left allocated for that reason, and the exec that follows replaces the whole
    // memory.
    putenv(strdup(env.c_str()));
}

int Seals_Of(SEL sel) {
    // The block's own descriptor: the one memory file of this instance.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        // The error code keeps read_symlink from throwing when an entry can't be read; such an
        // entry is skipped. Linux shows a memory file as /memfd: followed by the name it was
        // created with.
        std::error_code ec;
        const auto target = fs::read_symlink(e.path(), ec).string();
        if (!ec && target.starts_with("/memfd:koru:KORU_VT.ZEL@"))
            return fcntl(std::stoi(e.path().filename()), F_GET_SEALS);
    }
    (void)sel;
    return -1;
}

// Covers a block's whole life in one process: contents, seals, lock file and removal. The checks
// on the lock have to come before DosFreeSeg, which takes the file away.
TEST(DosAllocShrSeg, NewBlockIsZeroedSealedAndLockedInThePrivateDirectory) {
    instance inst;
    SEL sel = 0;
    ASSERT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel), NO_ERROR);
    auto* block = Block(sel);
    ASSERT_NE(block, nullptr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(block);
    // ASSERT stops at the first wrong byte, where EXPECT could print one failure for each byte of
    // the block.
    for (std::size_t i = 0; i < SHMEM_SIZE; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_EQ(MAKEP(sel, SHMEM_SIZE), nullptr);  // nothing beyond the block

    // No process can change its size under the others.
    const int seals = Seals_Of(sel);
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);

    struct stat st {};
    // lstat doesn't follow links, so the regular-file check below is about the entry itself and
    // not about a link's target.
    ASSERT_EQ(lstat(inst.lock_path.c_str(), &st), 0) << inst.lock_path;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 takes in the set-id and sticky bits too, so an extra one of those fails the
    // comparison as well as a wrong permission bit.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat((inst.runtime.path + "/koru").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The lock holds its creator's pid in decimal and a newline, for example "1234\n".
    EXPECT_EQ(Read_File(inst.lock_path), std::to_string(getpid()) + "\n");

    EXPECT_EQ(DosFreeSeg(sel), NO_ERROR);
    EXPECT_EQ(MAKEP(sel, 0), nullptr);
    EXPECT_FALSE(inst.Lock_Exists());  // this process held it alone
}

TEST(DosGetShrSeg, ProgramStartedWithTheBlockAttachesItAndSharesWrites) {
    instance inst;
    SEL sel = 0;
    ASSERT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel), NO_ERROR);
    auto* block = Block(sel);
    // Gives the probe a slot number to find in the block. It must be the index of the sess_slots
    // entry checked below.
    block->new_session = 7;
    // Hand_Segments_On runs in the forked child, so this process keeps its environment and its
    // close-on-exec flags as they were.
    EXPECT_EQ(Run_Probe({"attach"}, Hand_Segments_On), 0)
        << "10 announcement left in the environment, 11 not attached, 12 another block, 13 inheritable";
    // These values were written by the other process. Seeing them through the pointer taken
    // earlier shows that both map the same memory and not a copy.
    EXPECT_EQ(block->shell_ended, 1);
    EXPECT_EQ(block->sess_slots[7].stat, 1);
    EXPECT_EQ(DosFreeSeg(sel), NO_ERROR);
}

TEST(DosGetShrSeg, NoBlockOutsideItsSystem) {
    instance inst;
    SEL sel = 0;
    // Asked before any block exists; the probe below asks again while one does.
    EXPECT_EQ(DosGetShrSeg(shmem_name, &sel), ERROR_FILE_NOT_FOUND);
    // A program started without the block finds none, even while a block
    // of the same user and instance exists.
    ASSERT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel), NO_ERROR);
    // With no prepare step nothing is announced to the probe, so the name alone must not be enough
    // to reach the block.
    EXPECT_EQ(Run_Probe({"refuse"}), 0);
    EXPECT_EQ(DosFreeSeg(sel), NO_ERROR);
}

// Announces one unsuitable descriptor per case and expects the probe neither to attach it nor to
// close it. Most cases differ from a proper block in a single property, so a failure points at the
// check that is missing.
TEST(DosGetShrSeg, AnnouncedDescriptorThatIsNoBlockOfOursIsLeftAlone) {
    struct announce_case {
        const char* what;
        // -1 means the case couldn't be set up and ends the child with 80, while -2 asks for the
        // number of a descriptor that is closed.
        std::function<int()> make;  // in the child: the descriptor announced, -1 none
        const char* key;
    };
    const auto Memory_File = [](off_t size, int seals) {
        // MFD_ALLOW_SEALING is needed because a memory file made without it refuses further seals.
        // MFD_CLOEXEC is left out so that the descriptor survives the exec into the probe.
        const int fd = memfd_create("koru:KORU_VT.ZEL", MFD_ALLOW_SEALING);
        // The size has to be set before the seals, since F_SEAL_GROW would make this ftruncate
        // fail.
        if (fd < 0 || ftruncate(fd, size) != 0) return -1;
        if (seals != 0 && fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
        return fd;
    };
    // The same three seals the first test expects on a real block, so cases using them fail for
    // another reason than sealing.
    constexpr int SEALED = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    temp_dir tmp;
    const std::string plain = tmp / "plain";
    const announce_case cases[] = {
        {"a regular file",
         [&] {
             const int fd = open(plain.c_str(), O_RDWR | O_CREAT, 0600);
             return fd >= 0 && ftruncate(fd, SHMEM_SIZE) == 0 ? fd : -1;
         },
         "KORU_VT.ZEL"},
        {"a memory file whose size may change", [&] { return Memory_File(SHMEM_SIZE, 0); }, "KORU_VT.ZEL"},
        {"a memory file that may still grow", [&] { return Memory_File(SHMEM_SIZE, F_SEAL_SHRINK); }, "KORU_VT.ZEL"},
        {"larger than a segment", [&] { return Memory_File(1 << 20, SEALED); }, "KORU_VT.ZEL"},
        {"empty", [&] { return Memory_File(0, SEALED); }, "KORU_VT.ZEL"},
        {"a pipe",
         [] {
             int p[2];
             return pipe(p) == 0 ? p[0] : -1;
         },
         "KORU_VT.ZEL"},
        {"another user's",
         [&] {
             const int fd = Memory_File(SHMEM_SIZE, SEALED);
             return fd >= 0 && fchown(fd, 4242, 4242) == 0 ? fd : -1;
         },
         "KORU_VT.ZEL"},
        {"under a key that names no segment", [&] { return Memory_File(SHMEM_SIZE, SEALED); }, "../KORU_VT.ZEL"},
        {"a descriptor that is not open", [] { return -2; }, "KORU_VT.ZEL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "another user's" && geteuid() != 0) continue;  // only root gives files away
        instance inst;
        int fd = -1;
        // make is called in the child, so the descriptors it opens never pile up in the test
        // process, and fd stays -1 there.
        const int code = Run_Probe({"refuse"}, [&] {
            fd = c.make();
            if (fd == -1) _exit(80);
            // Makes sure that 250 really is closed, in case the child inherited a descriptor of
            // that number.
            if (fd == -2) close(250);
            const std::string num = fd == -2 ? "250" : std::to_string(fd);
            // Each entry is a descriptor number, a colon and a key, such as "5:KORU_VT.ZEL".
            setenv("KORU_SEGMENTS", (num + ":" + c.key).c_str(), 1);
        });
        EXPECT_EQ(code, 0) << "10 announcement left, 15 attached, 16 descriptor closed, 80 no descriptor made";
    }
    instance inst;
    // The entries are split at the commas: no colon, neither part, no key, no number, and last a
    // well-formed entry whose number is far above any usual descriptor.
    EXPECT_EQ(Run_Probe({"refuse"}, [] { setenv("KORU_SEGMENTS", "x,:,3:,:KORU_VT.ZEL,99999999:A", 1); }), 0)
        << "a malformed announcement";
}

TEST(DosAllocShrSeg, RefusedWhileAnotherSystemRuns) {
    instance inst;
    // Both gates are made before the fork so that parent and child share them. ready tells that
    // the block exists, done lets its holder end.
    gate ready, done;
    const pid_t kid = Fork_Child([&] {
        SEL sel = 0;
        if (DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel) != NO_ERROR) return 90;
        ready.Open();
        done.Wait();
        // DosExit is expected not to return, so a result of 91 means that it did.
        DosExit(1, 0);
        return 91;
    });
    ASSERT_TRUE(ready.Wait());
    SEL sel = 0;
    EXPECT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel), ERROR_ALREADY_EXISTS);
    // The probe ends with 20 when it is refused a block and with 0 when it could create one.
    EXPECT_EQ(Run_Probe({"create"}), 20);
    EXPECT_EQ(DosGetShrSeg(shmem_name, &sel), ERROR_FILE_NOT_FOUND);  // nothing of it can be had
    {
        // Another instance is another system.
        instance other;
        // other has changed KORU_INSTANCE and the runtime directory for this scope only. Its end
        // restores those of inst, which the later probes need to compete for the first lock again.
        EXPECT_EQ(Run_Probe({"create"}), 0);
    }
    done.Open();
    EXPECT_EQ(Wait_Child(kid), 0);
    EXPECT_FALSE(inst.Lock_Exists());
    // With the holder gone the same probe succeeds, and the lock it took must vanish with it.
    EXPECT_EQ(Run_Probe({"create"}), 0);
    EXPECT_FALSE(inst.Lock_Exists());
}

TEST(DosAllocShrSeg, RefusedToItsOwnHolderToo) {
    instance inst;
    SEL first = 0, second = 0;
    ASSERT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &first), NO_ERROR);
    EXPECT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &second), ERROR_ALREADY_EXISTS);
    // The refused second attempt must leave the first block mapped and usable.
    EXPECT_NE(MAKEP(first, 0), nullptr);
    EXPECT_EQ(DosFreeSeg(first), NO_ERROR);
}

TEST(DosAllocShrSeg, LockLeftByAKilledCreatorIsTakenAgain) {
    instance inst;
    // never is not opened by anyone; it only keeps the child alive, holding the block, until the
    // signal comes.
    gate ready, never;
    const pid_t kid = Fork_Child([&] {
        SEL sel = 0;
        if (DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel) != NO_ERROR) return 90;
        // A mark in the old block: if its memory were used again, the check for 0 below would find
        // 5.
        Block(sel)->max_session = 5;
        ready.Open();
        never.Wait();
        return 0;
    });
    ASSERT_TRUE(ready.Wait());
    kill(kid, SIGKILL);
    // Wait_Child reports a death by signal as 128 plus its number, here 128 + 9 = 137. Waiting
    // also matters for the order, as the kernel drops the dead process's hold on the lock while it
    // tears the process down.
    ASSERT_EQ(Wait_Child(kid), 128 + SIGKILL);
    ASSERT_TRUE(inst.Lock_Exists());  // a kill -9 leaves the file, unlocked

    SEL sel = 0;
    ASSERT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel), NO_ERROR);
    EXPECT_EQ(Block(sel)->max_session, 0);  // a new block: the old one is gone with its process
    EXPECT_EQ(DosFreeSeg(sel), NO_ERROR);
    EXPECT_FALSE(inst.Lock_Exists());
}

struct exit_case {
    const char* how;
    // A plain function pointer, so the entries can't capture anything and get the selector as an
    // argument. Each must end the process itself; the DosFreeSeg entry uses _exit so that no exit
    // handler can do the clean-up in its place.
    void (*leave)(SEL sel);
};
const exit_case exit_cases[] = {
    {"DosExit", [](SEL) { DosExit(1, 0); }},
    {"exit", [](SEL) { std::exit(0); }},
    {"DosFreeSeg", [](SEL sel) { _exit(DosFreeSeg(sel) == NO_ERROR ? 0 : 92); }},
};

TEST(DosAllocShrSeg, CreatorRemovesItsLockWhenItEnds) {
    for (const auto& c : exit_cases) {
        SCOPED_TRACE(c.how);
        instance inst;
        const pid_t kid = Fork_Child([&] {
            SEL sel = 0;
            if (DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel) != NO_ERROR) return 90;
            // Falling through to 91 means that the way out returned to its caller.
            c.leave(sel);
            return 91;
        });
        ASSERT_EQ(Wait_Child(kid), 0);
        EXPECT_FALSE(inst.Lock_Exists());
        EXPECT_EQ(Run_Probe({"create"}), 0);
    }
}

TEST(DosAllocShrSeg, ForkedChildDoesNotRemoveParentsLock) {
    // A forked child shares its parent's lock; its end is not the end of
    // the system.
    instance inst;
    SEL sel = 0;
    ASSERT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel), NO_ERROR);
    const pid_t kid = Fork_Child([] {
        DosExit(1, 0);
        return 91;
    });
    ASSERT_EQ(Wait_Child(kid), 0);
    EXPECT_TRUE(inst.Lock_Exists());
    // The file's presence alone would not prove much after a kill; the probe's 20 shows that the
    // lock is still held too.
    EXPECT_EQ(Run_Probe({"create"}), 20);
    EXPECT_EQ(DosFreeSeg(sel), NO_ERROR);
    EXPECT_FALSE(inst.Lock_Exists());
}

TEST(DosAllocShrSeg, ServerKeepsTheLockAfterTheProgramEndsUntilItReleasesIt) {
    // At the server's fork: this process becomes the server, the child goes
    // on as the program.
    instance inst;
    SEL sel = 0;
    ASSERT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel), NO_ERROR);
    const pid_t program = Fork_Child([] {
        // Called before the program ends, so that its DosExit leaves the lock to the server.
        platform::Shr_Locks_Passed();
        DosExit(1, 0);
        return 91;
    });
    // The parent plays the server here and takes over one lock and one segment, those of the
    // single block made above.
    auto taken = platform::Shr_Server_Take();
    ASSERT_EQ(taken.locks.size(), 1u);
    ASSERT_EQ(taken.segments.size(), 1u);
    EXPECT_EQ(taken.segments[0].key, "KORU_VT.ZEL");
    ASSERT_EQ(Wait_Child(program), 0);
    EXPECT_TRUE(inst.Lock_Exists());
    EXPECT_EQ(Run_Probe({"create"}), 20);  // the system still runs: its server does
    // The server's own end of its copy of the block removes nothing.
    EXPECT_EQ(DosFreeSeg(sel), NO_ERROR);
    EXPECT_TRUE(inst.Lock_Exists());
    platform::Shr_Release_Locks(taken.locks);
    EXPECT_FALSE(inst.Lock_Exists());
    EXPECT_EQ(Run_Probe({"create"}), 0);
}

TEST(DosAllocShrSeg, LockDirectoryIsAPrivateOneOfTheUser) {
    const std::string tmp_dir = "/tmp/koru-" + std::to_string(geteuid());
    struct dir_case {
        const char* what;
        // Makes XDG_RUNTIME_DIR's value (or unsets it) in a private base.
        std::function<void(const std::string& base)> arrange;
        // Being a plain function pointer it can't capture tmp_dir, which is why the fallback cases
        // build the /tmp path again.
        std::string (*expected)(const std::string& base);  // the lock directory
    };
    const dir_case cases[] = {
        {"XDG_RUNTIME_DIR private", [](const std::string& b) { setenv("XDG_RUNTIME_DIR", b.c_str(), 1); },
         [](const std::string& b) { return b + "/koru"; }},
        {"XDG_RUNTIME_DIR with a trailing slash",
         [](const std::string& b) { setenv("XDG_RUNTIME_DIR", (b + "/").c_str(), 1); },
         [](const std::string& b) { return b + "/koru"; }},
        {"XDG_RUNTIME_DIR open to others",
         [](const std::string& b) {
             chmod(b.c_str(), 0755);
             setenv("XDG_RUNTIME_DIR", b.c_str(), 1);
         },
         [](const std::string&) { return "/tmp/koru-" + std::to_string(geteuid()); }},
        {"XDG_RUNTIME_DIR relative", [](const std::string&) { setenv("XDG_RUNTIME_DIR", "run", 1); },
         [](const std::string&) { return "/tmp/koru-" + std::to_string(geteuid()); }},
        {"XDG_RUNTIME_DIR unset", [](const std::string&) { unsetenv("XDG_RUNTIME_DIR"); },
         [](const std::string&) { return "/tmp/koru-" + std::to_string(geteuid()); }},
    };
    // Has to be noted before the loop, since the fallback cases may create this directory.
    const bool tmp_dir_was_there = fs::exists(tmp_dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new instance per case undoes what the previous arrange did to XDG_RUNTIME_DIR.
        instance inst;
        c.arrange(inst.runtime.path);
        const std::string lock = c.expected(inst.runtime.path) + "/KORU_VT.ZEL@" + inst.name + ".lock";
        SEL sel = 0;
        ASSERT_EQ(DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel), NO_ERROR);
        EXPECT_TRUE(fs::exists(lock)) << lock;
        EXPECT_EQ(DosFreeSeg(sel), NO_ERROR);
        EXPECT_FALSE(fs::exists(lock));
    }
    // The user's own directory stays (as tmux's does) unless this test made it.
    if (!tmp_dir_was_there) rmdir(tmp_dir.c_str());
}

TEST(DosAllocShrSeg, RefusesALockDirectoryThatIsNotPrivateAndLeavesItAlone) {
    struct planted_case {
        const char* what;
        std::function<bool(const std::string& dir)> plant;  // puts something at dir
        bool needs_root;
    };
    const planted_case cases[] = {
        {"a link to a private directory",
         [](const std::string& d) {
             return mkdir((d + ".real").c_str(), 0700) == 0 && symlink((d + ".real").c_str(), d.c_str()) == 0;
         },
         false},
        {"a regular file",
         [](const std::string& d) {
             Write_File(d, "x");
             return chmod(d.c_str(), 0600) == 0;
         },
         false},
        {"a directory open to others",
         [](const std::string& d) { return mkdir(d.c_str(), 0700) == 0 && chmod(d.c_str(), 0755) == 0; }, false},
        {"a directory group may enter",
         [](const std::string& d) { return mkdir(d.c_str(), 0700) == 0 && chmod(d.c_str(), 0710) == 0; }, false},
        {"another user's directory",
         [](const std::string& d) { return mkdir(d.c_str(), 0700) == 0 && chown(d.c_str(), 4242, 4242) == 0; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0) continue;
        instance inst;
        const std::string dir = inst.runtime / "koru";
        ASSERT_TRUE(c.plant(dir));
        struct stat before {};
        ASSERT_EQ(lstat(dir.c_str(), &before), 0);
        const std::string err = inst.runtime / "stderr";
        // Runs in a child so that standard error can be pointed at a file without touching the
        // test's own output.
        const pid_t kid = Fork_Child([&] {
            const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            SEL sel = 0;
            return DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel) == ERROR_ACCESS_DENIED ? 0 : 1;
        });
        EXPECT_EQ(Wait_Child(kid), 0);
        const std::string said = Read_File(err);
        EXPECT_NE(said.find(dir), std::string::npos) << said;
        // Exactly one line of complaint, and the check above wants the directory named in it.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        struct stat after {};
        ASSERT_EQ(lstat(dir.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        // The same inode shows that the entry wasn't removed and made anew with equal mode and
        // owner.
        EXPECT_EQ(after.st_ino, before.st_ino);
        // Needed because the planted link and file aren't directories, and is_empty on a regular
        // file would look at its size instead.
        if (S_ISDIR(after.st_mode)) {
            EXPECT_TRUE(fs::is_empty(dir));
        }
    }
}

TEST(DosAllocShrSeg, ChecksInstanceAndName) {
    struct name_case {
        const char* instance_value;
        const char* name;
        USHORT status;
    };
    // The two sides of the length limit: 64 characters pass, 65 don't. The strings must outlive
    // cases, which keeps only their c_str pointers.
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
    // One instance for the whole loop: it supplies the directory, and its end restores the
    // KORU_INSTANCE that every case overwrites.
    instance inst;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.instance_value) + " " + c.name);
        setenv("KORU_INSTANCE", c.instance_value, 1);
        SEL sel = 0;
        const USHORT rc = DosAllocShrSeg(SHMEM_SIZE, c.name, &sel);
        EXPECT_EQ(rc, c.status);
        if (rc == NO_ERROR) {
            EXPECT_EQ(DosFreeSeg(sel), NO_ERROR);
        }
    }
    // Nothing may remain: the accepted cases removed their locks again, and the refused ones must
    // not have made any.
    EXPECT_TRUE(fs::is_empty(inst.runtime.path + "/koru"));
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
        // Set before the fork, so that the child finds the semaphore set and has to block.
        ASSERT_EQ(DosSemSet(Sem(block, wake)), NO_ERROR);
        const pid_t kid = Fork_Child([wake] {
            auto* b = Attach_Or_Exit();
            return DosSemWait(Sem(b, wake), -1) == NO_ERROR ? 0 : 1;
        });
        // Without this the clear could come before the wait, and the test would pass though no
        // sleeper was ever woken.
        ASSERT_TRUE(Wait_Until([&] { return In_Futex_Wait(kid); }));
        int status = 0;
        // With WNOHANG a result of 0 means the child hasn't ended. It isn't reaped either, so
        // Wait_Child can still collect it.
        EXPECT_EQ(waitpid(kid, &status, WNOHANG), 0);  // still blocked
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
    // All three have to be asleep before the single clear; a late one would find the semaphore
    // clear and prove nothing about waking.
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
    // Taken before the fork, so the child knows which process to watch.
    const pid_t parent = getpid();
    const pid_t kid = Fork_Child([parent] {
        auto* b = Attach_Or_Exit();
        if (!Wait_Until([&] { return In_Futex_Wait(parent); })) return 1;
        return DosSemClear(&b->start_sem) == NO_ERROR ? 0 : 2;
    });
    // The limit of a minute only keeps a lost wake-up from hanging the test; normally the child
    // clears the semaphore as soon as it sees this process asleep.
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
    for (const LONG ms : {0, 1, 150}) {
        SCOPED_TRACE(ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(DosSemWait(&block->wake_sem, ms), ERROR_SEM_TIMEOUT);
        // Only the lower bound is checked, since a busy machine may return late by any amount.
        EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(ms));
        std::uint32_t cell = 0;
        // Copies the raw 32-bit cell out. Non-zero means still set: running out of time must not
        // clear it for the others.
        std::memcpy(&cell, &block->wake_sem, sizeof cell);
        EXPECT_NE(cell, 0u);
    }
    DosFreeSeg(sel);
}

TEST(DosSemWait, ClearSemaphoreReturnsAtOnce) {
    // A zeroed cell counts as clear, so the first wait returns without any earlier DosSemClear.
    alignas(4) ram_sem sem{};
    EXPECT_EQ(DosSemWait(&sem, -1), NO_ERROR);
    EXPECT_EQ(DosSemSet(&sem), NO_ERROR);
    EXPECT_EQ(DosSemClear(&sem), NO_ERROR);
    EXPECT_EQ(DosSemWait(&sem, -1), NO_ERROR);
    // Even a limit of 0 succeeds on a clear semaphore; on a set one the same call gives
    // ERROR_SEM_TIMEOUT.
    EXPECT_EQ(DosSemWait(&sem, 0), NO_ERROR);
}

TEST(DosSemWait, RefusesMisalignedOrNullCell) {
    // The array starts on a multiple of 4, so raw + 1 is certainly misaligned, and its 8 bytes
    // leave room for a whole 32-bit cell there.
    alignas(4) unsigned char raw[8] = {};
    auto* odd = reinterpret_cast<ram_sem*>(raw + 1);
    for (HSEM sem : {odd, static_cast<HSEM>(nullptr)}) {
        EXPECT_EQ(DosSemSet(sem), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(DosSemClear(sem), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(DosSemWait(sem, 0), ERROR_INVALID_PARAMETER);
    }
    // The refused calls must not have written to the cell before checking its address.
    for (unsigned char b : raw) EXPECT_EQ(b, 0);
}

}  // namespace
