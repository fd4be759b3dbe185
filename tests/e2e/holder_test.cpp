// The pty holder by itself: started as the server starts it (a session of
// its own on a pty, a report pipe), what it reports, how long it waits and
// the status it ends with.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pty_holder/pty_holder.h"
#include "tests/e2e/e2e_util.h"

namespace {

using platform::pty_holder::holder_report;

struct holder_run {
    bool started = false;  // the holder ran and ended
    holder_report report{-1, -1};
    int exec_errno = 0;  // what the program's exec wrote, 0 nothing
    int status = -1;     // the holder's exit code
    double seconds = 0;
};

// Above 0 to 2, which the child overwrites with the pty. dup2 also leaves this copy without
// close-on-exec, so it survives the exec while both original pipe ends close.
constexpr int REPORT_FD = 10;

// Runs the holder on a fresh pty with argv after the report descriptor.
holder_run Run_Holder(const std::vector<std::string>& program) {
    holder_run run;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return run;
    const std::string slave_name = ::ptsname(master);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return run;
    std::vector<std::string> args = {KORU_PTY_PATH, std::to_string(REPORT_FD)};
    args.insert(args.end(), program.begin(), program.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char path_env[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path_env, nullptr};
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        if (slave < 0 || ::dup2(report[1], REPORT_FD) < 0) ::_exit(120);
        for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
        ::execve(argv[0], argv.data(), envp);
        ::_exit(121);
    }
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        ::close(master);
        return run;
    }
    if (::read(report[0], &run.report, sizeof run.report) == static_cast<ssize_t>(sizeof run.report) &&
        ::read(report[0], &run.exec_errno, sizeof run.exec_errno) != static_cast<ssize_t>(sizeof run.exec_errno))
        run.exec_errno = 0;
    ::close(report[0]);
    // What the program prints is read, so that it never waits on the pty.
    // Once the pty has hung up the poll no longer waits: the deadline, not
    // a count of rounds, bounds how long the holder may take to end.
    int status = 0;
    const auto deadline = start + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p = {master, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
            char buf[256];
            (void)!::read(master, buf, sizeof buf);
        } else if (p.revents != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            run.started = WIFEXITED(status);
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!run.started) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(master);  // hangs up whatever is left in the session
    return run;
}

struct exit_case {
    const char* what;
    std::vector<std::string> program;
    int status;
    int exec_errno;
};

TEST(PtyHolderAlone, ReportsTheProgramAndEndsWithItsStatus) {
    const e2e::temp_dir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string script = tmp.path + "/no-interpreter-line";
    const std::string plain = tmp.path + "/not-executable";
    {
        std::ofstream(script) << "exit 5\n";
        std::ofstream(plain) << "exit 6\n";
    }
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
    const exit_case cases[] = {
        {"exit code", {"/bin/sh", "-c", "exit 3"}, 3, 0},
        {"a name found along PATH", {"sh", "-c", "exit 4"}, 4, 0},
        {"a signal", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, 0},
        {"a file without an interpreter line runs in sh", {script}, 5, 0},
        {"no such program", {"koru-no-such-program"}, 127, ENOENT},
        {"no such path", {tmp.path + "/missing"}, 127, ENOENT},
        {"not executable", {plain}, 127, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const holder_run run = Run_Holder(c.program);
        ASSERT_TRUE(run.started);
        EXPECT_EQ(run.report.err, 0);
        EXPECT_GT(run.report.program, 0);
        EXPECT_EQ(run.exec_errno, c.exec_errno);
        EXPECT_EQ(run.status, c.status);
    }
}

TEST(PtyHolderAlone, WaitsForWhatTheProgramLeftInTheSessionOnly) {
    // A background job of the program keeps the holder until it ends.
    holder_run run = Run_Holder({"/bin/sh", "-c", "(sleep 0.6; exit 9) & exit 2"});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.status, 2);
    EXPECT_GE(run.seconds, 0.5);
    // A daemon that left the session does not.
    const e2e::temp_dir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string pid_file = tmp.path + "/daemon.pid";
    run = Run_Holder(
        {"/bin/sh", "-c", "setsid /bin/sh -c 'echo $$ > " + pid_file + "; exec sleep 30' & sleep 0.2; exit 0"});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.status, 0);
    EXPECT_LT(run.seconds, 5.0);
    pid_t daemon = 0;
    std::ifstream(pid_file) >> daemon;
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(::kill(daemon, SIGKILL), 0);
}

TEST(PtyHolderAlone, WithoutAReportDescriptorSaysHowToStartIt) {
    for (const char* fd : {"2", "x", "70000", "99"}) {
        SCOPED_TRACE(fd);
        const std::string cmd =
            std::string(KORU_PTY_PATH) + " " + fd + " /bin/true 2>&1 </dev/null | grep -q '^usage: koru-pty '";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
}

}  // namespace
