// An idle system sleeps: with every session at its prompt, nothing of the
// system (the server, koru, every nima and pty holder, the terminal client)
// wakes up, whether a terminal is attached, a session's nima has been
// killed, or the system runs detached.
//
// Wake-ups are counted, not timed: every time one of its threads wakes and
// sleeps again, a process's context switches go up by one, and a process
// that sleeps without a time limit is not woken by a busy machine. So a
// periodic wake-up of any period shorter than the window shows, however
// slow the machine, and an idle system counts the same on any machine.
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/e2e_util.h"

namespace {

using e2e::Koru_Env;
using e2e::proc;
using e2e::Type_Line;
using harness::terminal;
using namespace std::chrono_literals;

using e2e::COLS;
using e2e::ROWS;
using e2e::Session_Answers;
using e2e::Title_Of;

// How long the system is watched: four of the half-second looks koru once
// took at its sessions, twenty of a pty holder's 100 ms looks.
constexpr auto WINDOW = 2s;
// Wake-ups allowed in all, for what the system may still be finishing when
// the window opens: a pty holder's last looks at a tree that changed just
// before, as it does when its nima is killed (five at most), and one stray.
constexpr long STRAY = 6;

// Context switches of every thread of the process; -1 once it is gone.
long Wake_Ups(pid_t pid) {
    std::error_code ec;
    long total = 0;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string key;
        long value = 0;
        while (status >> key) {
            if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                status >> value;
                total += value;
                any = true;
            }
        }
    }
    return any ? total : -1;
}

// The system's own processes: the server and every process below it that
// runs koru, nima or the pty holder (the shells are the user's), and the
// terminal client.
std::vector<pid_t> System_Processes(pid_t server, pid_t client) {
    std::vector<pid_t> pids = {server};
    if (client > 0) pids.push_back(client);
    for (const auto& p : e2e::Descendants(server)) {
        const std::string exe = e2e::Exe_Of(p.pid);
        if (e2e::Same_File(exe, KORU_PATH) || e2e::Same_File(exe, NIMA_PATH) || e2e::Same_File(exe, KORU_PTY_PATH))
            pids.push_back(p.pid);
    }
    return pids;
}

// Wake-ups of the processes over the window, process by process.
std::string Woken(const std::vector<pid_t>& pids, long& total) {
    std::vector<long> before;
    for (pid_t pid : pids) before.push_back(Wake_Ups(pid));
    std::this_thread::sleep_for(WINDOW);
    std::string who;
    total = 0;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const long now = Wake_Ups(pids[i]);
        if (now < 0 || before[i] < 0) {
            who += std::to_string(pids[i]) + " ended; ";
            total += 1000;
            continue;
        }
        const long n = now - before[i];
        total += n;
        if (n == 0) continue;
        std::ifstream comm("/proc/" + std::to_string(pids[i]) + "/comm");
        std::string name;
        std::getline(comm, name);
        who += std::to_string(pids[i]) + " " + name + ": " + std::to_string(n) + "; ";
    }
    return who;
}

struct idle_case {
    const char* name;
    bool kitty;
    // After three sessions answered, session 1 in front.
    enum { AT_PROMPTS, NIMA_KILLED, DETACHED } what;
};

void PrintTo(const idle_case& c, std::ostream* os) { *os << c.name; }

class IdleSystem : public testing::TestWithParam<idle_case> {};

TEST_P(IdleSystem, WakesNobody) {
    const auto& c = GetParam();
    // A private directory of its own for the system's socket: a koru
    // --list of anybody else's (it asks every socket it finds) would wake
    // the server.
    const e2e::temp_dir run_dir;
    ASSERT_FALSE(run_dir.path.empty());
    terminal t;
    t.Set_Kitty_Protocol(c.kitty);
    ASSERT_TRUE(t.Start({KORU_PATH, "-3"}, ROWS, COLS,
                        Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}, {"XDG_RUNTIME_DIR", run_dir.path}})));
    // Every session has started and drawn its prompt.
    ASSERT_TRUE(Session_Answers(t, 1, "a"));
    for (int n : {2, 3, 1}) {
        t.Send(e2e::Sys_Rq(t));
        ASSERT_TRUE(Session_Answers(t, n, "s" + std::to_string(n)));
    }
    const pid_t server = t.Server_Pid();
    ASSERT_GT(server, 0);
    pid_t client = t.Pid();
    if (c.what == idle_case::NIMA_KILLED) {
        // A session behind the front one: its shell lives on under the pty
        // holder, which now watches what is left of the session's tree.
        const auto own = e2e::Front_Shell_Pid(t, "pid");
        ASSERT_TRUE(own) << t.Dump();
        std::optional<proc> victim;
        for (const auto& n : e2e::Children_Running(server, NIMA_PATH)) {
            const auto kids = e2e::Children(n.pid);
            if (kids.size() == 1 && kids[0].pid != *own) victim = n;
        }
        ASSERT_TRUE(victim) << e2e::Describe(e2e::Descendants(server));
        ::kill(victim->pid, SIGKILL);
        ASSERT_TRUE(t.Wait_For([&] { return e2e::Proc_Finished(*victim); }));
        // A line through the server after its end: the end of the nima's
        // channels was there to read before the line was typed, so the
        // server has taken it in by the time the line's echo is drawn.
        ASSERT_TRUE(Session_Answers(t, 1, "after"));
    }
    if (c.what == idle_case::DETACHED) {
        Type_Line(t, std::string(KORU_PATH) + " --detach");
        ASSERT_EQ(t.Wait_Exit(), std::optional<int>(0)) << t.Dump();
        client = -1;
    }
    long total = 0;
    const std::string who = Woken(System_Processes(server, client), total);
    EXPECT_LE(total, STRAY) << who;

    if (c.what == idle_case::DETACHED) {
        // Nobody is attached to end it: the server ends the sessions.
        const auto srv = e2e::Proc_Of(server);
        ASSERT_TRUE(srv);
        ::kill(server, SIGTERM);
        EXPECT_TRUE(t.Wait_For([&] { return !e2e::Proc_Alive(*srv); })) << "the server did not end";
        return;
    }
    for (int n : {1, 2, 3}) {
        ASSERT_TRUE(e2e::Title_Becomes(t, Title_Of(n)));
        ASSERT_TRUE(e2e::At_Prompt(t));
        Type_Line(t, "exit");
    }
    EXPECT_EQ(t.Wait_Exit(), std::optional<int>(0)) << t.Dump();
}

const idle_case idle_cases[] = {
    {"AtTheirPromptsLegacy", false, idle_case::AT_PROMPTS},
    {"AtTheirPromptsKitty", true, idle_case::AT_PROMPTS},
    {"ANimaKilled", false, idle_case::NIMA_KILLED},
    {"Detached", false, idle_case::DETACHED},
};

INSTANTIATE_TEST_SUITE_P(Cases, IdleSystem, testing::ValuesIn(idle_cases),
                         [](const testing::TestParamInfo<idle_case>& i) { return std::string(i.param.name); });

// A server with no descriptor left for a connection still empties its
// listener (a connection left there keeps it readable, and a loop that
// waits for readiness would spin on it): the command is told why, and the
// server sleeps as before.
TEST(IdleSystem, ShortOfDescriptorsItRefusesAConnectionAndSleeps) {
    const e2e::temp_dir run_dir;
    ASSERT_FALSE(run_dir.path.empty());
    const std::string instance = harness::Unique_Instance();
    terminal t;
    ASSERT_TRUE(t.Start({KORU_PATH, "-1"}, ROWS, COLS,
                        Koru_Env(instance, {{"SESSION", "0"}, {"XDG_RUNTIME_DIR", run_dir.path}})));
    ASSERT_TRUE(Session_Answers(t, 1, "a"));
    const pid_t server = t.Server_Pid();
    ASSERT_GT(server, 0);
    const auto list = [&] {
        const std::string command =
            "XDG_RUNTIME_DIR='" + run_dir.path + "' KORU_INSTANCE='" + instance + "' " + KORU_PATH + " --list 2>&1";
        std::string out;
        if (FILE* f = ::popen(command.c_str(), "r")) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, f)) out += buf;
            ::pclose(f);
        }
        return out;
    };
    ASSERT_NE(list().find(instance + ": 1 session"), std::string::npos);
    // No room for one descriptor more than the server holds now: the limit
    // is on a descriptor's number, so it is the lowest number not in use.
    std::set<long> in_use;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(server) + "/fd"))
        in_use.insert(std::stol(e.path().filename().string()));
    long lowest_free = 0;
    while (in_use.count(lowest_free)) ++lowest_free;
    rlimit old{};
    ASSERT_EQ(::prlimit(server, RLIMIT_NOFILE, nullptr, &old), 0);
    const rlimit tight{static_cast<rlim_t>(lowest_free), old.rlim_max};
    ASSERT_EQ(::prlimit(server, RLIMIT_NOFILE, &tight, nullptr), 0);
    const std::string refused = list();
    EXPECT_NE(refused.find(instance + ": refused: too many files open"), std::string::npos) << refused;
    const auto cpu = [&] {
        const std::string all = tests::Read_File("/proc/" + std::to_string(server) + "/stat");
        std::istringstream fields(all.substr(all.rfind(')') + 2));
        std::string f;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i)
            if (i == 14 || i == 15) ticks += std::stol(f);
        return ticks;
    };
    const long cpu_before = cpu();
    long total = 0;
    const std::string who = Woken({server}, total);
    EXPECT_LE(total, STRAY) << who;
    // A spinning loop takes the whole window; an idle one none of it.
    EXPECT_LE(cpu() - cpu_before, 2) << "clock ticks of the server's CPU in the window";
    ASSERT_EQ(::prlimit(server, RLIMIT_NOFILE, &old, nullptr), 0);
    EXPECT_NE(list().find(instance + ": 1 session"), std::string::npos);
    Type_Line(t, "exit");
    EXPECT_EQ(t.Wait_Exit(), std::optional<int>(0)) << t.Dump();
}

}  // namespace
