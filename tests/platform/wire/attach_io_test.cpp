// The attach socket's messages as the server reads them from a peer it
// cannot trust to be well-formed: short, long, of another version, or with
// more descriptors than asked for. Nothing malformed gets through, and no
// descriptor that came with it is left open. And the test both ends make
// of the other's user.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/wire/attach_io.h"

namespace {

using namespace platform::attach;

struct pair_fixture : ::testing::Test {
    int fd[2] = {-1, -1};
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fd), 0); }
    void TearDown() override {
        for (int f : fd) ::close(f);
    }
};

// A descriptor that is still open in this process.
bool Open(int f) { return ::fcntl(f, F_GETFD) >= 0; }

// Three descriptors of /dev/null to send along.
struct nulls {
    int fd[3];
    nulls() {
        for (int& f : fd) f = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    ~nulls() {
        for (int f : fd) ::close(f);
    }
};

using AttachIo = pair_fixture;

TEST_F(AttachIo, AMessageAndItsDescriptorsArrive) {
    nulls n;
    message m = Make(MSG_ATTACH, 7);
    ASSERT_TRUE(Attach_Send(fd[0], m, n.fd, 2));
    message got;
    int fds[2] = {-1, -1};
    int count = 0;
    ASSERT_EQ(Attach_Recv(fd[1], got, fds, 2, &count), 1);
    EXPECT_EQ(got.kind, MSG_ATTACH);
    EXPECT_EQ(got.code, 7);
    ASSERT_EQ(count, 2);
    for (int f : fds) {
        EXPECT_TRUE(Open(f));
        EXPECT_EQ(::fcntl(f, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        ::close(f);
    }
    // Nothing more waits; the end of the connection is told apart.
    EXPECT_EQ(Attach_Recv(fd[1], got, fds, 2, &count), -2);
    ::close(fd[0]);
    fd[0] = -1;
    EXPECT_EQ(Attach_Recv(fd[1], got, fds, 2, &count), 0);
}

// Sends raw bytes with three descriptors, as a hostile peer could.
void Send_Raw(int to, const void* bytes, std::size_t len, const int* fds, int nfds) {
    iovec iov = {const_cast<void*>(bytes), len};
    msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char ctl[CMSG_SPACE(3 * sizeof(int))] = {};
    mh.msg_control = ctl;
    mh.msg_controllen = CMSG_SPACE(static_cast<std::size_t>(nfds) * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(static_cast<std::size_t>(nfds) * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, static_cast<std::size_t>(nfds) * sizeof(int));
    ASSERT_EQ(::sendmsg(to, &mh, 0), static_cast<ssize_t>(len));
}

TEST_F(AttachIo, MalformedMessagesAreRefusedAndTheirDescriptorsClosed) {
    message good = Make(MSG_STATUS);
    message old = good;
    old.version = VERSION + 1;
    std::string longer(sizeof good + 10, 'x');
    std::memcpy(longer.data(), &good, sizeof good);
    struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"too short", std::string(reinterpret_cast<const char*>(&good), sizeof good - 1)},
        {"too long", longer},
        {"another version", std::string(reinterpret_cast<const char*>(&old), sizeof old)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nulls n;
        Send_Raw(fd[0], c.bytes.data(), c.bytes.size(), n.fd, 3);
        // Every descriptor that arrived is closed again: the lowest free
        // number afterwards is what it was before.
        int before = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(before);
        message got;
        int fds[2] = {-1, -1};
        int count = 5;
        EXPECT_EQ(Attach_Recv(fd[1], got, fds, 2, &count), -1);
        EXPECT_EQ(count, 0);
        int after = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(after, before);
        ::close(after);
    }
}

TEST_F(AttachIo, DescriptorsBeyondThoseAskedForAreClosed) {
    nulls n;
    message m = Make(MSG_ATTACH);
    Send_Raw(fd[0], &m, sizeof m, n.fd, 3);
    int before = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(before);
    message got;
    int fds[2] = {-1, -1};
    int count = 0;
    ASSERT_EQ(Attach_Recv(fd[1], got, fds, 1, &count), 1);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(fds[0], before);  // the first one kept, the others closed
    ::close(fds[0]);
    int after = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(after, before);
    ::close(after);
}

TEST_F(AttachIo, TextsFromThePeerAreCutToTheirFields) {
    message m = Make(MSG_STATUS_IS);
    std::memset(m.instance, 'i', sizeof m.instance);
    std::memset(m.front, 'f', sizeof m.front);
    m.text_len = 60000;
    ASSERT_TRUE(Attach_Send(fd[0], m));
    message got;
    int count = 0;
    ASSERT_EQ(Attach_Recv(fd[1], got, nullptr, 0, &count), 1);
    EXPECT_EQ(std::strlen(got.instance), NAME_MAX_LEN);
    EXPECT_EQ(std::strlen(got.front), TITLE_MAX_LEN);
    EXPECT_EQ(got.text_len, UNDO_MAX_LEN);
}

TEST_F(AttachIo, ThePeerIsThisUser) {
    pid_t pid = 0;
    EXPECT_TRUE(Peer_Is_Us(fd[0], &pid));
    EXPECT_EQ(pid, ::getpid());
}

// The test the server makes of every connection and the client of the
// server it reached: only the user counts, not the group or the process.
TEST(AttachPeer, OnlyThisUsersCredentialsPass) {
    const uid_t me = ::geteuid();
    const gid_t group = ::getegid();
    const uid_t stranger = me == 0 ? 65534 : 0;  // nobody, or root
    struct {
        const char* what;
        ucred peer;
        bool us;
    } cases[] = {
        {"this process", {::getpid(), me, group}, true},
        {"another process of this user in another group", {1, me, group + 1}, true},
        {"the next user", {::getpid(), me + 1, group}, false},
        {"the user before", {::getpid(), me - 1, group}, false},
        {"another user in this user's group", {1, stranger, group}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Cred_Is_Us(c.peer), c.us);
    }
}

// A real process of another user at each end of a connection. It needs
// root to run one, so it runs only as root (CI does) and says so when
// skipped.
TEST(AttachPeer, AProcessOfAnotherUserIsNotUs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user; skipped";
    constexpr uid_t other = 65534;
    // An abstract address: no file whose modes could keep the other user out.
    const std::string name = "koru-attach-io-test-" + std::to_string(::getpid());
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), len), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const pid_t kid = ::fork();
    if (kid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(other, other, other) != 0 ||
            ::setresuid(other, other, other) != 0)
            ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) ::_exit(3);
        // Seen from the other user: this user's listener is not its own.
        const bool us = Peer_Is_Us(fd);
        char end;
        (void)!::read(fd, &end, 1);  // until the test has looked at its side
        ::_exit(us ? 1 : 0);
    }
    ASSERT_GT(kid, 0);
    pollfd p = {listener, POLLIN, 0};
    int fd = ::poll(&p, 1, 10000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    EXPECT_GE(fd, 0) << "the other user's process did not connect";
    if (fd >= 0) {
        pid_t pid = 0;
        EXPECT_FALSE(Peer_Is_Us(fd, &pid));
        EXPECT_EQ(pid, kid);
        ::close(fd);
    } else {
        ::kill(kid, SIGKILL);
    }
    ::close(listener);
    int st = 0;
    while (::waitpid(kid, &st, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the other user's side: status " << st;
}

TEST(AttachInstance, NamesOfSystems) {
    struct {
        const char* value;  // nullptr: unset
        bool ok;
        const char* prefix;
    } cases[] = {
        {nullptr, true, ""}, {"", true, ""},     {"work-2.b_x", true, "KORU_INSTANCE=work-2.b_x "},
        {"a/b", false, ""},  {"a b", false, ""}, {"x\n", false, ""},
    };
    const char* was = std::getenv("KORU_INSTANCE");
    std::string saved = was ? was : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            ::setenv("KORU_INSTANCE", c.value, 1);
        } else {
            ::unsetenv("KORU_INSTANCE");
        }
        std::string name, why;
        EXPECT_EQ(Instance_Name(name, why), c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(Instance_Prefix(name), c.prefix);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
    std::string longest(64, 'a');
    ::setenv("KORU_INSTANCE", longest.c_str(), 1);
    std::string name, why;
    EXPECT_TRUE(Instance_Name(name, why));
    ::setenv("KORU_INSTANCE", (longest + "a").c_str(), 1);
    EXPECT_FALSE(Instance_Name(name, why));
    if (was) {
        ::setenv("KORU_INSTANCE", saved.c_str(), 1);
    } else {
        ::unsetenv("KORU_INSTANCE");
    }
}

}  // namespace
