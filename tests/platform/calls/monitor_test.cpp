// The client library's side of a keyboard monitor, against a server played
// here: mon_probe (which passes on every record but '#', standing for a
// record its program takes) reads the batches given below, and the test
// reads what the library reports of it on the wait channel. The mark that
// the monitor passed on the record it read last goes only with a message
// after which the program holds no record it may take.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/mon_packet.h"
#include "platform/api/moncalls.h"
#include "platform/wire/protocol.h"

namespace {

namespace pr = platform::proto;

// Records in the notation of the cases: a character is a key of that
// character, an upper case letter a byte of pasted text; '*' after one
// marks it a copy the server sent on already.
std::vector<mon_packet> Records(const std::string& notation) {
    std::vector<mon_packet> recs;
    for (char c : notation) {
        if (c == '*') {
            recs.back().mon_flags |= pr::MONF_COPY;
            continue;
        }
        mon_packet p = {};
        p.chChar = static_cast<std::uint8_t>(c);
        p.fbStatus = 0x40;
        if (c >= 'A' && c <= 'Z') p.mon_flags = MONF_TEXT;
        recs.push_back(p);
    }
    return recs;
}

class MonitorClient : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/koru_monclient_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The monitor is mon_probe's fork, left behind by its command:
        // it comes back here to be reaped.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        int call[2], wait[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, call), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, wait), 0);
        fd[0] = call[0];
        fd[1] = wait[0];
        const std::string log = dir + "/mon";
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::fcntl(call[1], F_SETFD, 0);
            ::fcntl(wait[1], F_SETFD, 0);
            ::setenv(pr::CHANNEL_ENV, (std::to_string(call[1]) + "," + std::to_string(wait[1])).c_str(), 1);
            ::execl(MON_PROBE_PATH, MON_PROBE_PATH, log.c_str(), "drop=#", "--", "/bin/true",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(call[1]);
        ::close(wait[1]);
    }
    void TearDown() override {
        // Its read fails when the channel goes: the monitor ends.
        for (int& f : fd) {
            if (f >= 0) ::close(f);
            f = -1;
        }
        if (pid > 0) {
            int st;
            while (::waitpid(-1, &st, 0) > 0 || errno == EINTR) {
            }
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    // The next message on channel which, or nothing after 10 s.
    std::vector<std::uint8_t> Next(int which) {
        pollfd p = {fd[which], POLLIN, 0};
        std::vector<std::uint8_t> msg(pr::MAX_MESSAGE);
        if (::poll(&p, 1, 10000) != 1) return {};
        ssize_t n = ::recv(fd[which], msg.data(), msg.size(), 0);
        msg.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return msg;
    }
    // The call of header h answered, with what follows the answer's header.
    template <class T>
    void Answer(const pr::req_header& h, T ans) {
        ans.h = {pr::VERSION, h.type, h.seq, 0, 0};
        ASSERT_EQ(::send(fd[0], &ans, sizeof ans, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof ans));
    }
    struct no_more {
        pr::ans_header h;
    };

    // A report or read on the wait channel as "pass|read TAKEN PASSED MARK":
    // PASSED in the notation of the records ('-' none), MARK R or '-'.
    std::string Described(const std::vector<std::uint8_t>& msg) {
        pr::req_header h;
        if (msg.size() < sizeof h) return "(nothing)";
        std::memcpy(&h, msg.data(), sizeof h);
        std::uint16_t taken, passed, flags;
        std::size_t head;
        if (h.type == pr::REQ_MON_PASS && msg.size() >= sizeof(pr::req_mon_pass)) {
            pr::req_mon_pass rq;
            std::memcpy(&rq, msg.data(), sizeof rq);
            taken = rq.taken, passed = rq.passed, flags = rq.pass_flags, head = sizeof rq;
        } else if (h.type == pr::REQ_MON_READ && msg.size() >= sizeof(pr::req_mon_read)) {
            pr::req_mon_read rq;
            std::memcpy(&rq, msg.data(), sizeof rq);
            taken = rq.taken, passed = rq.passed, flags = rq.pass_flags, head = sizeof rq;
            pending_read = h;
        } else {
            return "(request " + std::to_string(h.type) + ")";
        }
        std::string recs;
        for (std::size_t k = 0; k < passed && head + (k + 1) * MON_PACKET_SIZE <= msg.size(); ++k)
            recs += static_cast<char>(msg[head + k * MON_PACKET_SIZE + 2]);
        return std::string(h.type == pr::REQ_MON_PASS ? "pass " : "read ") + std::to_string(taken) + " " +
               (recs.empty() ? "-" : recs) + " " + ((flags & pr::PASS_RESUMED) ? "R" : "-");
    }
    // What the library sends up to and with its next read.
    std::vector<std::string> Until_Read() {
        std::vector<std::string> seen;
        for (;;) {
            auto msg = Next(1);
            seen.push_back(Described(msg));
            if (msg.empty() || seen.back().starts_with("read") || seen.back().starts_with("(")) return seen;
        }
    }
    // The pending read answered with the records given.
    void Answer_Read(const std::string& notation) {
        auto recs = Records(notation);
        std::vector<std::uint8_t> ans(sizeof(pr::ans_mon_read) + (recs.size() - 1) * MON_PACKET_SIZE);
        pr::ans_mon_read a = {};
        a.h = {pr::VERSION, pr::REQ_MON_READ, pending_read.seq, 0, 0};
        a.count = static_cast<std::uint16_t>(recs.size());
        std::memcpy(ans.data(), &a, sizeof a - sizeof a.record);
        std::memcpy(ans.data() + sizeof a - sizeof a.record, recs.data(), recs.size() * MON_PACKET_SIZE);
        ASSERT_EQ(::send(fd[1], ans.data(), ans.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ans.size()));
    }

    std::string dir;
    int fd[2] = {-1, -1};  // the server's ends: calls, waits
    pid_t pid = -1;
    pr::req_header pending_read = {};
};

TEST_F(MonitorClient, TheMarkGoesOnlyWhenTheProgramHoldsNoRecordItMayTake) {
    // DosMonOpen and DosMonReg; mon_probe declares no rules.
    auto open = Next(0);
    pr::req_header h;
    ASSERT_GE(open.size(), sizeof h);
    std::memcpy(&h, open.data(), sizeof h);
    ASSERT_EQ(h.type, pr::REQ_MON_OPEN);
    pr::ans_mon_open oa = {};
    oa.hmon = 7;
    Answer(h, oa);
    auto reg = Next(0);
    ASSERT_GE(reg.size(), sizeof h);
    std::memcpy(&h, reg.data(), sizeof h);
    ASSERT_EQ(h.type, pr::REQ_MON_REG);
    Answer(h, no_more{});
    ASSERT_EQ(Until_Read(), std::vector<std::string>{"read 0 - -"});

    struct batch_case {
        const char* what;
        std::string batch;                  // the answer to the pending read
        std::vector<std::string> messages;  // what follows, up to the next read
    };
    const batch_case cases[] = {
        {"a record taken right after the pass-on of the one before", "#a#", {"pass 1 - -", "pass 1 a -", "read 0 - -"}},
        {"the pass-on of the record read last, with the next read", "b", {"read 0 b R"}},
        {"a key taken after the pass-on of a key", "fg", {"pass 1 f -", "read 0 g R"}},
        {"a paste: its records taken and passed on in one message", "ABC", {"read 2 ABC R"}},
        {"a key taken after a paste", "AB#", {"pass 2 AB -", "read 0 - -"}},
        {"copies read after a pass-on", "cd*e*", {"read 0 c R"}},
        {"a key taken after copies", "x*y*#", {"pass 1 - -", "read 0 - -"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer_Read(c.batch);
        EXPECT_EQ(Until_Read(), c.messages);
    }
}

}  // namespace
