// Another user can neither attach nor open the user's shared block. Needs a
// second uid, so it runs only as root (CI does) and says so when skipped.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/doscalls.h"
#include "tests/platform/child.h"

namespace {

using kernel_test::Fork_Child;
using kernel_test::gate;
using kernel_test::Wait_Child;

constexpr uid_t OTHER_UID = 65534;   // "nobody"

TEST(DosGetShrSeg, AnotherUserCannotAttachOrOpenTheBlock) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user; skipped";
    const std::string instance = "acc" + std::to_string(getpid());
    setenv("KORU_INSTANCE", instance.c_str(), 1);
    const std::string posix_name = "/koru-0-SHAREMEM-KORU_VT.ZEL-" + instance;

    gate created, done;
    pid_t holder = Fork_Child([&] {
        SEL sel;
        if (DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel) != NO_ERROR) return 1;
        created.Open();
        return done.Wait() ? 0 : 2;
    });
    ASSERT_TRUE(created.Wait());

    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm" + posix_name).c_str(), &st), 0) << posix_name;
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    // As the other user: the per-user name is a different one, and the
    // root's name cannot be opened at all.
    pid_t other = Fork_Child([&] {
        if (setgid(OTHER_UID) != 0 || setuid(OTHER_UID) != 0) return 10;
        SEL sel;
        if (DosGetShrSeg(shmem_name, &sel) == NO_ERROR) return 11;
        int fd = shm_open(posix_name.c_str(), O_RDWR, 0);
        if (fd >= 0) return 12;
        if (errno != EACCES) return 13;
        fd = shm_open(posix_name.c_str(), O_RDONLY, 0);
        return fd >= 0 ? 14 : 0;
    });
    EXPECT_EQ(Wait_Child(other), 0) << "10 setuid failed, 11 attached, 12/14 opened, 13 wrong error";

    done.Open();
    EXPECT_EQ(Wait_Child(holder), 0);
    unsetenv("KORU_INSTANCE");
}

}  // namespace
