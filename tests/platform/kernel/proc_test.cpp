// Processes, threads, priorities and exit.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child.h"
#include "platform/api/doscalls.h"
#include "platform/kernel/exit.h"

namespace {

using namespace kernel_test;
namespace fs = std::filesystem;

// "name NUL arguments NUL NUL", as the programs build it.
std::string Args(const std::string& name, const std::string& arguments) {
    return name + '\0' + arguments + '\0' + '\0';
}

bool No_Children_Left() {
    errno = 0;
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(DosExecPgm, PassesProgramNameAndSplitWords) {
    temp_dir dir;
    const std::string out = dir / "argv";
    const std::string args =
        Args("zero", "-c 'printf \"%s|\" \"$0\" \"$@\" > " + out + "' \"$name\" 'a b' \"c \\\"d\\\"\" '' ;");
    RESULTCODES res{};
    ASSERT_EQ(DosExecPgm(nullptr, 0, EXEC_SYNC, args.c_str(), nullptr, &res, "/bin/sh"), NO_ERROR);
    EXPECT_EQ(res.codeTerminate, 0);
    EXPECT_EQ(res.codeResult, 0);
    // sh -c takes its first operand as $0: here the literal word "$name".
    EXPECT_EQ(Read_File(out), "$name|a b|c \"d\"||;|");
}

TEST(DosExecPgm, SearchesPathWithoutSlashAndPassesEnvironmentBlock) {
    temp_dir dir;
    const std::string out = dir / "env";
    const std::string env = std::string("ONLY=this") + '\0' + "PATH=/usr/bin:/bin" + '\0' + '\0';
    const std::string args = Args("sh", "-c 'printf %s \"$ONLY-${HOME:-none}\" > " + out + "; exit 3'");
    RESULTCODES res{};
    ASSERT_EQ(DosExecPgm(nullptr, 0, EXEC_SYNC, args.c_str(), env.c_str(), &res, "sh"), NO_ERROR);
    EXPECT_EQ(res.codeResult, 3);
    EXPECT_EQ(Read_File(out), "this-none");
}

TEST(DosExecPgm, MissingProgramFailsAndLeavesNoChild) {
    temp_dir dir;
    Write_File(dir / "not-executable", "#!/bin/sh\n");
    ASSERT_EQ(chmod((dir / "not-executable").c_str(), 0644), 0);
    const std::string cases[] = {"/nonexistent/koru-program", "koru-no-such-program-anywhere", dir / "not-executable",
                                 dir.path};
    for (const auto& pgm : cases) {
        SCOPED_TRACE(pgm);
        char fail_name[64] = {};
        RESULTCODES res{0xFFFF, 0xFFFF};
        EXPECT_NE(
            DosExecPgm(fail_name, sizeof fail_name, EXEC_ASYNC, Args("x", "").c_str(), nullptr, &res, pgm.c_str()),
            NO_ERROR);
        EXPECT_TRUE(No_Children_Left());
        RESULTCODES wres{};
        PID pid = 0;
        EXPECT_EQ(DosCWait(1, 0, &wres, &pid, 0), ERROR_NO_CHILD_PROCESS);
    }
}

TEST(DosCWait, WaitsForGrandchildThatOutlivesItsParent) {
    temp_dir dir;
    const std::string fifo = dir / "go", out = dir / "out", pidfile = dir / "pid";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The shell leaves a grandchild behind that ends only when the test lets it.
    const std::string script = "echo $$ > " + pidfile + "; (read x < " + fifo + "; echo done > " + out + ") & exit 7";
    RESULTCODES res{};
    ASSERT_EQ(DosExecPgm(nullptr, 0, EXEC_ASYNC, Args("sh", "-c '" + script + "'").c_str(), nullptr, &res, "/bin/sh"),
              NO_ERROR);
    const PID shell_pid = res.codeTerminate;

    std::atomic<bool> returned{false};
    RESULTCODES wres{0xFFFF, 0xFFFF};
    PID got_pid = 0;
    USHORT rc = 0xFFFF;
    std::thread waiter([&] {
        rc = DosCWait(1, 0, &wres, &got_pid, 0);
        returned = true;
    });

    // The shell itself ends (the waiter reaps it) ...
    ASSERT_TRUE(Wait_Until([&] { return !Read_File(pidfile).empty(); }));
    const std::string shell = "/proc/" + std::to_string(std::stol(Read_File(pidfile)));
    EXPECT_EQ(std::stol(Read_File(pidfile)) & 0xFFFF, shell_pid);
    EXPECT_TRUE(Wait_Until([&] { return !fs::exists(shell); }));
    // ... yet the tree is not over while the grandchild lives.
    EXPECT_FALSE(returned);
    {
        const int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "\n", 1), 1);
        close(fd);
    }
    EXPECT_TRUE(Wait_Until([&] { return returned.load(); }));
    waiter.join();
    EXPECT_EQ(rc, NO_ERROR);
    EXPECT_EQ(Read_File(out), "done\n");
    EXPECT_EQ(wres.codeTerminate, 0);
    EXPECT_EQ(wres.codeResult, 7);  // the tree's first child, not the last to end
    EXPECT_EQ(got_pid, shell_pid);
    EXPECT_TRUE(No_Children_Left());
}

// Context switches of one thread of this process: its wake-ups.
long Thread_Wake_Ups(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string key;
    long total = 0, value = 0;
    while (status >> key) {
        if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
            status >> value;
            total += value;
        }
    }
    return total;
}

// What is left of a tree once its root has ended is watched, not looked at
// over and over: while it lives, the waiter wakes for no more than the few
// looks after the root's end (a child may leave the session then without a
// word). Counted over a window twenty looks of 100 ms long.
TEST(DosCWait, WhatIsLeftOfATreeIsWatchedNotPolled) {
    temp_dir dir;
    const std::string fifo = dir / "go", pidfile = dir / "pid";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string script = "echo $$ > " + pidfile + "; (read x < " + fifo + ") & exit 0";
    RESULTCODES res{};
    ASSERT_EQ(DosExecPgm(nullptr, 0, EXEC_ASYNC, Args("sh", "-c '" + script + "'").c_str(), nullptr, &res, "/bin/sh"),
              NO_ERROR);
    std::atomic<pid_t> waiter_tid{0};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        waiter_tid = static_cast<pid_t>(syscall(SYS_gettid));
        RESULTCODES wres{};
        PID got_pid = 0;
        DosCWait(1, 0, &wres, &got_pid, 0);
        returned = true;
    });
    ASSERT_TRUE(Wait_Until([&] { return !Read_File(pidfile).empty() && waiter_tid.load() != 0; }));
    const std::string shell = "/proc/" + std::to_string(std::stol(Read_File(pidfile)));
    ASSERT_TRUE(Wait_Until([&] { return !fs::exists(shell); }));
    const long before = Thread_Wake_Ups(waiter_tid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long woken = Thread_Wake_Ups(waiter_tid) - before;
    EXPECT_FALSE(returned);
    EXPECT_LE(woken, 6);
    {
        const int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "\n", 1), 1);
        close(fd);
    }
    EXPECT_TRUE(Wait_Until([&] { return returned.load(); }));
    waiter.join();
    EXPECT_TRUE(No_Children_Left());
}

TEST(DosCWait, ProcessThatLeftTheSessionDoesNotHoldTheTreeOpen) {
    // A daemon: the shell starts it in a session of its own and ends; the
    // daemon lives on until the test ends it.
    temp_dir dir;
    const std::string fifo = dir / "go", pidfile = dir / "daemon";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string script = "setsid sh -c \"echo \\$\\$ > " + pidfile + "; read x < " + fifo + "\" & exit 5";
    RESULTCODES res{};
    ASSERT_EQ(DosExecPgm(nullptr, 0, EXEC_ASYNC, Args("sh", "-c '" + script + "'").c_str(), nullptr, &res, "/bin/sh"),
              NO_ERROR);
    std::atomic<bool> returned{false};
    RESULTCODES wres{0xFFFF, 0xFFFF};
    PID got_pid = 0;
    USHORT rc = 0xFFFF;
    std::thread waiter([&] {
        rc = DosCWait(1, 0, &wres, &got_pid, 0);
        returned = true;
    });
    ASSERT_TRUE(Wait_Until([&] { return !Read_File(pidfile).empty(); }));
    const pid_t daemon = static_cast<pid_t>(std::stol(Read_File(pidfile)));
    const bool ended = Wait_Until([&] { return returned.load(); });
    EXPECT_TRUE(ended) << "the tree wait waited for the daemon";
    // The daemon was not touched; the test ends it.
    EXPECT_EQ(kill(daemon, 0), 0);
    {
        const int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "\n", 1), 1);
        close(fd);
    }
    waiter.join();
    EXPECT_EQ(rc, NO_ERROR);
    EXPECT_EQ(wres.codeResult, 5);
    EXPECT_EQ(got_pid, res.codeTerminate);
    // The daemon is this process's child now (a subreaper's): reap it.
    EXPECT_EQ(Wait_Child(daemon), 0);
    EXPECT_TRUE(No_Children_Left());
}

TEST(DosCWait, ReportsTrapForSignalledChild) {
    RESULTCODES res{};
    ASSERT_EQ(DosExecPgm(nullptr, 0, EXEC_ASYNC, Args("sh", "-c 'kill -9 $$'").c_str(), nullptr, &res, "/bin/sh"),
              NO_ERROR);
    RESULTCODES wres{};
    PID pid = 0;
    ASSERT_EQ(DosCWait(0, 0, &wres, &pid, res.codeTerminate), NO_ERROR);
    EXPECT_EQ(wres.codeTerminate, 2);
    EXPECT_EQ(wres.codeResult, SIGKILL);
    EXPECT_EQ(pid, res.codeTerminate);
}

TEST(DosSetPrty, ActsOnlyOnOwnChildren) {
    // A pid this process never started: refused, never touched.
    const pid_t stranger = Fork_Child([] {
        pause();
        return 0;
    });
    errno = 0;
    const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(stranger));
    EXPECT_NE(DosSetPrty(1, 1, 0, static_cast<USHORT>(stranger & 0xFFFF)), NO_ERROR);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(stranger)), before);
    kill(stranger, SIGKILL);
    Wait_Child(stranger);
}

TEST(DosSetPrty, TimeCriticalSelfAndRegularShell) {
    if (geteuid() != 0) GTEST_SKIP() << "lowering the nice value needs privilege";
    // nima's order: the process goes time-critical (every thread), the
    // shell it starts afterwards is put back to regular.
    std::atomic<bool> stop{false};
    std::atomic<pid_t> other_tid{0};
    std::thread other([&] {
        other_tid = gettid();
        while (!stop) std::this_thread::yield();
    });
    ASSERT_TRUE(Wait_Until([&] { return other_tid.load() != 0; }));
    EXPECT_EQ(DosSetPrty(0, 3, 31, 0), NO_ERROR);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), -20);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(other_tid.load())), -20);
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);  // never a real-time class

    temp_dir dir;
    const std::string fifo = dir / "hold", pidfile = dir / "pid";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    RESULTCODES res{};
    ASSERT_EQ(
        DosExecPgm(nullptr, 0, EXEC_ASYNC, Args("sh", "-c 'echo $$ > " + pidfile + "; read x < " + fifo + "'").c_str(),
                   nullptr, &res, "/bin/sh"),
        NO_ERROR);
    EXPECT_EQ(DosSetPrty(1, 2, 0, res.codeTerminate), NO_ERROR);
    ASSERT_TRUE(Wait_Until([&] { return !Read_File(pidfile).empty(); }));
    const pid_t kid = static_cast<pid_t>(std::stol(Read_File(pidfile)));
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(kid)), 0);

    const int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "\n", 1), 1);
    close(fd);
    RESULTCODES wres{};
    PID pid = 0;
    EXPECT_EQ(DosCWait(1, 0, &wres, &pid, 0), NO_ERROR);

    stop = true;
    other.join();
    DosSetPrty(0, 2, 0, 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 0);
}

TEST(DosCreateThread, RunsRoutine) {
    static std::atomic<int> runs{0};
    runs = 0;
    TID tid = 0;
    static std::uint8_t tiny_stack[2048];
    ASSERT_EQ(DosCreateThread([] { runs++; }, &tid, tiny_stack + sizeof tiny_stack), NO_ERROR);
    EXPECT_NE(tid, 0);
    EXPECT_TRUE(Wait_Until([] { return runs.load() == 1; }));
    EXPECT_EQ(DosCreateThread(nullptr, &tid, nullptr), ERROR_INVALID_PARAMETER);
}

TEST(DosExit, FromOtherThreadRunsHooksAndEndsProcess) {
    static int hook_fd = -1;
    gate hook_ran;
    hook_fd = hook_ran.wr;
    const pid_t kid = Fork_Child([] {
        platform::At_Exit([] { (void)!write(hook_fd, "h", 1); });
        static std::uint8_t stack[2048];
        DosCreateThread([] { DosExit(1, 42); }, nullptr, stack + sizeof stack);
        pause();  // the main thread is still busy when the process ends
        return 1;
    });
    EXPECT_EQ(Wait_Child(kid), 42);
    EXPECT_TRUE(hook_ran.Wait());
}

}  // namespace
