// Another user can neither attach the user's shared block nor create,
// remove or open its lock, and runs a system of its own beside it. Needs a
// second uid, so it runs only as root (CI does) and says so when skipped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/api/doscalls.h"
#include "tests/platform/kernel/child.h"

namespace {

using kernel_test::Fork_Child;
using kernel_test::gate;
using kernel_test::temp_dir;
using kernel_test::Wait_Child;

constexpr uid_t OTHER_UID = 65534;  // "nobody"

TEST(DosGetShrSeg, AnotherUserCannotAttachOrOpenTheBlock) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user; skipped";
    const std::string instance = "acc" + std::to_string(getpid());
    setenv("KORU_INSTANCE", instance.c_str(), 1);
    temp_dir ours, theirs;
    ASSERT_EQ(chmod(ours.path.c_str(), 0700), 0);
    ASSERT_EQ(chmod(theirs.path.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.path.c_str(), OTHER_UID, OTHER_UID), 0);
    setenv("XDG_RUNTIME_DIR", ours.path.c_str(), 1);
    const std::string dir = ours.path + "/koru";
    const std::string lock = dir + "/KORU_VT.ZEL@" + instance + ".lock";

    gate created, done;
    int memfd = -1;
    pid_t holder = Fork_Child([&] {
        SEL sel;
        if (DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel) != NO_ERROR) return 1;
        created.Open();
        return done.Wait() ? 0 : 2;
    });
    ASSERT_TRUE(created.Wait());
    ASSERT_TRUE(std::filesystem::exists(lock)) << lock;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(holder) + "/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("/memfd:koru:"))
            memfd = std::stoi(e.path().filename().string());
    }
    ASSERT_GE(memfd, 0);
    const std::string memfd_path = "/proc/" + std::to_string(holder) + "/fd/" + std::to_string(memfd);

    pid_t other = Fork_Child([&] {
        if (setgid(OTHER_UID) != 0 || setuid(OTHER_UID) != 0) return 10;
        SEL sel;
        if (DosGetShrSeg(shmem_name, &sel) == NO_ERROR) return 11;
        if (open(memfd_path.c_str(), O_RDWR) >= 0 || open(memfd_path.c_str(), O_RDONLY) >= 0) return 12;
        if (open(lock.c_str(), O_RDONLY) >= 0 || errno != EACCES) return 13;
        if (open((dir + "/planted").c_str(), O_RDWR | O_CREAT, 0600) >= 0) return 14;
        if (unlink(lock.c_str()) == 0) return 15;
        // With a runtime directory of its own, its system is its own.
        setenv("XDG_RUNTIME_DIR", theirs.path.c_str(), 1);
        if (DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel) != NO_ERROR) return 16;
        return DosFreeSeg(sel) == NO_ERROR ? 0 : 17;
    });
    EXPECT_EQ(Wait_Child(other), 0) << "10 setuid failed, 11 attached, 12 opened the block, 13 opened the lock, "
                                       "14 created a file beside it, 15 removed it, 16/17 its own block refused";
    EXPECT_TRUE(std::filesystem::exists(lock));

    done.Open();
    EXPECT_EQ(Wait_Child(holder), 0);
    unsetenv("KORU_INSTANCE");
    unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
