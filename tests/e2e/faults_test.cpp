// When things go wrong: koru killed, the server signalled or killed, a
// session's nima killed, a session program writing
// hostile bytes. The user's terminal must come back as it was, no process of
// the sessions may be left behind, and the next koru must start.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e_util.h"

namespace {

using e2e::Echoed;
using e2e::Koru_Env;
using e2e::proc;
using e2e::Type;
using e2e::Type_Line;
using harness::terminal;
using namespace std::chrono_literals;

using e2e::COLS;
using e2e::ROWS;

using e2e::Front_Shell_Pid;
using e2e::Session_Answers;
using e2e::Title_Of;

// The processes of a running koru with n sessions, each checked to be there.
struct system_procs {
    proc koru;
    std::vector<proc> nimas;
    std::map<pid_t, proc> shell_of;  // by nima's pid
    std::vector<proc> all;           // every descendant of the server
};

::testing::AssertionResult Collect(terminal& t, std::size_t sessions, system_procs& sp) {
    // nima starts its shell right after it has answered koru: wait for all.
    bool complete = t.Wait_For([&] {
        auto korus = e2e::Children_Running(t.Server_Pid(), KORU_PATH);
        sp.nimas = e2e::Children_Running(t.Server_Pid(), NIMA_PATH);
        if (korus.size() != 1 || sp.nimas.size() != sessions) return false;
        sp.koru = korus[0];
        sp.shell_of.clear();
        for (const auto& n : sp.nimas) {
            auto kids = e2e::Children(n.pid);
            if (kids.size() != 1) return false;
            sp.shell_of[n.pid] = kids[0];
        }
        return true;
    });
    sp.all = e2e::Descendants(t.Server_Pid());
    if (!complete)
        return ::testing::AssertionFailure()
               << "not one koru and " << sessions << " nima with a shell each: " << e2e::Describe(sp.all);
    return ::testing::AssertionSuccess();
}

// A system started for the test: koru with the sessions asked for (SESSION=0
// given), session 1 answering in front, and the system's processes found.
class started_system : public testing::Test {
protected:
    ::testing::AssertionResult Start(int sessions, bool kitty = false) {
        t.Set_Kitty_Protocol(kitty);
        std::vector<std::string> argv = {KORU_PATH};
        if (sessions > 1) argv.push_back("-" + std::to_string(sessions));
        if (!t.Start(argv, ROWS, COLS, Koru_Env(instance, {{"SESSION", "0"}})))
            return ::testing::AssertionFailure() << "koru did not start";
        if (auto r = Session_Answers(t, 1, "one"); !r) return r;
        return Collect(t, static_cast<std::size_t>(sessions), sp);
    }

    // The shell in front by the pid it reports, and its nima.
    ::testing::AssertionResult Find_Front() {
        own = Front_Shell_Pid(t, "pid");
        if (!own) return ::testing::AssertionFailure() << "the shell in front reported no pid\n" << t.Dump();
        for (const auto& n : sp.nimas)
            if (sp.shell_of[n.pid].pid == *own) front_nima = n;
        if (!front_nima)
            return ::testing::AssertionFailure()
                   << "the shell in front, " << *own << ", is no nima's child: " << e2e::Describe(sp.all);
        return ::testing::AssertionSuccess();
    }

    const std::string instance = harness::Unique_Instance();
    terminal t;
    system_procs sp;
    std::optional<pid_t> own;        // Find_Front's
    std::optional<proc> front_nima;  // Find_Front's
};

struct ending_case {
    const char* name;
    // What happens to the running system.
    enum { KILL_KORU, KILL_EVERYTHING, SIGNAL_SERVER } what;
    int signal;     // SIGNAL_SERVER
    int exit_code;  // the server's
};

struct ending_param {
    ending_case how;
    bool kitty;
};

void PrintTo(const ending_param& p, std::ostream* os) { *os << p.how.name << " " << e2e::Protocol_Name(p.kitty); }

class KoruEnding : public started_system, public testing::WithParamInterface<ending_param> {};

TEST_P(KoruEnding, TerminalRestoredSessionsEndedAndTheNextKoruStarts) {
    const auto& how = GetParam().how;
    ASSERT_TRUE(Start(3, GetParam().kitty));
    ASSERT_TRUE(Find_Front());

    switch (how.what) {
        case ending_case::KILL_KORU:
            ::kill(sp.koru.pid, SIGKILL);
            break;
        case ending_case::KILL_EVERYTHING:
            // Nobody is left to clean up the shared block: the next koru finds
            // it stale.
            for (const auto& p : sp.all) ::kill(p.pid, SIGKILL);
            break;
        case ending_case::SIGNAL_SERVER:
            ::kill(t.Server_Pid(), how.signal);
            break;
    }
    EXPECT_EQ(t.Wait_Exit(10s), how.exit_code) << t.Dump();
    auto left = e2e::Survivors(t, sp.all);
    EXPECT_TRUE(left.empty()) << "left behind: " << e2e::Describe(left);
    if (how.exit_code == 1) {
        EXPECT_TRUE(t.Screen_Shows("koru: the session server ended unexpectedly; its sessions are gone"));
    }
    EXPECT_FALSE(t.Alt_Screen()) << t.Dump();
    EXPECT_TRUE(t.Cursor_Visible());
    EXPECT_EQ(t.Kitty_Flags(), 0);
    EXPECT_EQ(t.Modify_Other_Keys(), 0);
    EXPECT_NE(t.Dec_Mode(2004), std::optional<bool>(true));

    terminal next;
    next.Set_Kitty_Protocol(GetParam().kitty);
    ASSERT_TRUE(next.Start({KORU_PATH}, ROWS, COLS, Koru_Env(instance, {{"SESSION", "0"}})));
    ASSERT_TRUE(Session_Answers(next, 1, "next"));
    Type_Line(next, "exit");
    EXPECT_EQ(next.Wait_Exit(10s), 0) << next.Dump();
}

const ending_case endings[] = {
    {"KoruKilled", ending_case::KILL_KORU, 0, 128 + SIGKILL},
    {"EverythingKilled", ending_case::KILL_EVERYTHING, 0, 128 + SIGKILL},
    {"ServerHangUp", ending_case::SIGNAL_SERVER, SIGHUP, 128 + SIGHUP},
    {"ServerTerminated", ending_case::SIGNAL_SERVER, SIGTERM, 128 + SIGTERM},
    // The terminal client restores the terminal itself and says so in one
    // line; the sessions' ptys hang up with the server.
    {"ServerKilled", ending_case::SIGNAL_SERVER, SIGKILL, 1},
};

std::vector<ending_param> Ending_Params() {
    std::vector<ending_param> v;
    for (const auto& e : endings)
        for (bool kitty : {false, true}) v.push_back({e, kitty});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Ways, KoruEnding, testing::ValuesIn(Ending_Params()),
                         [](const testing::TestParamInfo<ending_param>& i) {
                             return std::string(i.param.how.name) + e2e::Protocol_Name(i.param.kitty);
                         });

class NimaKilled : public started_system {};

TEST_F(NimaKilled, FrontShellTakesTheKeysDirectlyAndTheOtherSessionGoesOn) {
    ASSERT_TRUE(Start(2));
    ASSERT_TRUE(Find_Front());
    const proc front_shell = sp.shell_of[front_nima->pid];
    std::vector<proc> others;
    for (const auto& n : sp.nimas)
        if (n.pid != front_nima->pid) others = {n, sp.shell_of[n.pid]};

    ::kill(front_nima->pid, SIGKILL);
    // Keys typed while the dying monitor still holds its channel die with it;
    // wait until nothing of it is left.
    ASSERT_TRUE(t.Wait_For([&] { return e2e::Proc_Finished(*front_nima); }));
    // No monitor left in the chain: the keys go straight to the shell.
    EXPECT_TRUE(e2e::Proc_Alive(front_shell)) << "the shell of the killed nima ended\n" << t.Dump();
    Type_Line(t, "echo \"ok:${SESSION-unset}:\"");
    EXPECT_EQ(Echoed(t, "ok"), "1") << t.Dump();
    for (const auto& p : others) EXPECT_TRUE(e2e::Proc_Alive(p)) << "session 2 ended: " << e2e::Describe({p});
    EXPECT_TRUE(e2e::Proc_Alive(sp.koru));
    EXPECT_TRUE(t.Alt_Screen());
}

TEST_F(NimaKilled, BackgroundSessionShellTakesTheKeysWhenSelected) {
    ASSERT_TRUE(Start(2));
    ASSERT_TRUE(Find_Front());
    std::optional<proc> back_nima, back_shell;
    for (const auto& n : sp.nimas) {
        if (n.pid != front_nima->pid) {
            back_nima = n;
            back_shell = sp.shell_of[n.pid];
        }
    }
    ASSERT_TRUE(back_nima) << e2e::Describe(sp.all);

    ::kill(back_nima->pid, SIGKILL);
    ASSERT_TRUE(t.Wait_For([&] { return e2e::Proc_Finished(*back_nima); }));
    ASSERT_TRUE(Session_Answers(t, 1, "still"));
    EXPECT_TRUE(e2e::Proc_Alive(*back_shell)) << "the shell of the killed nima ended";
    // Its slot still says live: SysRq selects it, and the same shell (not one
    // of a session started anew) takes the keys.
    t.Send(e2e::Sys_Rq(t));
    ASSERT_TRUE(Session_Answers(t, 2, "ok"));
    EXPECT_EQ(Front_Shell_Pid(t, "pid2"), back_shell->pid) << t.Dump();
}

// Sessions whose program ends without marking its slot dead: koru must
// learn of it and go on as after a shell's end, and a program that refused
// to start must have its message seen.
struct unseen_end_case {
    const char* name;
    std::vector<std::string> args;  // koru's
    const char* said;               // on the terminal once koru has ended, nullptr: nothing asked
};

void PrintTo(const unseen_end_case& c, std::ostream* os) { *os << c.name; }

class SessionEndedUnseen : public started_system, public testing::WithParamInterface<unseen_end_case> {};

TEST_P(SessionEndedUnseen, KoruEndsAsAfterTheLastShell) {
    std::vector<std::string> argv = {KORU_PATH};
    for (const auto& a : GetParam().args) argv.push_back(a);
    ASSERT_TRUE(t.Start(argv, ROWS, COLS, Koru_Env(harness::Unique_Instance())));
    EXPECT_EQ(t.Wait_Exit(), 0) << t.Dump();
    EXPECT_FALSE(t.Alt_Screen()) << t.Dump();
    if (GetParam().said) {
        EXPECT_TRUE(t.Screen_Shows(GetParam().said, 1s));
    }
}

const unseen_end_case unseen_ends[] = {
    {"ProgramThatIsNotNima", {"-p", "/bin/true"}, nullptr},
    {"ProgramThatFailsWithAMessage", {"-p", "/bin/sh", "-k", "-c 'echo no such thing >&2; exit 3'"}, "no such thing"},
    {"NimaThatRefusesTheCommandLine",
     {"-k", "-c /bin/sh " + std::string(300, 'x')},
     "nima: command line too long for the shell"},
    {"ThreeThatRefuseSayItOnce",
     {"-3", "-k", "-c /bin/sh " + std::string(300, 'x')},
     "nima: command line too long for the shell"},
};

INSTANTIATE_TEST_SUITE_P(Programs, SessionEndedUnseen, testing::ValuesIn(unseen_ends),
                         [](const testing::TestParamInfo<unseen_end_case>& i) { return std::string(i.param.name); });

TEST_F(SessionEndedUnseen, RefusalIsSaidOnceForEverySessionThatRefused) {
    ASSERT_TRUE(t.Start({KORU_PATH, "-3", "-k", "-c /bin/sh " + std::string(300, 'x')}, ROWS, COLS,
                        Koru_Env(harness::Unique_Instance())));
    EXPECT_EQ(t.Wait_Exit(), 0) << t.Dump();
    int said = 0;
    for (int row = 0; row < t.Rows(); ++row) said += t.Row_Text(row).starts_with("nima: command line too long");
    EXPECT_EQ(said, 1) << t.Dump();
}

TEST_F(SessionEndedUnseen, FrontNimaKilledThenItsShellEndsKoruGoesToTheNextSession) {
    ASSERT_TRUE(Start(2));
    ASSERT_TRUE(Find_Front());
    ::kill(front_nima->pid, SIGKILL);
    ASSERT_TRUE(t.Wait_For([&] { return e2e::Proc_Finished(*front_nima); }));
    // The shell lives on without its monitor, and its end is told to nobody.
    Type_Line(t, "exit");
    ASSERT_TRUE(Session_Answers(t, 2, "two"));
    Type_Line(t, "exit");
    EXPECT_EQ(t.Wait_Exit(), 0) << t.Dump();
}

// A session whose nima is gone answers the session hot keys all the same:
// the platform posts them as nima would, so the user is never held there,
// and none of them reaches its shell. Its shell's end is koru's to know at
// once too.
class DeadMonitor : public started_system, public testing::WithParamInterface<bool> {};

TEST_P(DeadMonitor, SessionHotKeysStillSwitchAndNeverReachTheShell) {
    ASSERT_TRUE(Start(2, GetParam()));
    ASSERT_TRUE(Find_Front());
    ::kill(front_nima->pid, SIGKILL);
    ASSERT_TRUE(t.Wait_For([&] { return e2e::Proc_Finished(*front_nima); }));

    // SysRq (Alt+PgDn) in the session without a monitor: the next one.
    t.Send(e2e::Sys_Rq(t));
    ASSERT_TRUE(Session_Answers(t, 2, "two"));
    // Back through session 2's own nima. The line typed in session 1 now is
    // whole: nothing of the key was left in its shell's input.
    t.Send(e2e::Print_Screen(t));
    ASSERT_TRUE(Session_Answers(t, 1, "back"));
    // Print Screen (Alt+PgUp) there: the session before.
    t.Send(e2e::Print_Screen(t));
    ASSERT_TRUE(Session_Answers(t, 2, "prev"));
    t.Send(e2e::Sys_Rq(t));
    ASSERT_TRUE(Session_Answers(t, 1, "again"));
    EXPECT_EQ(Front_Shell_Pid(t, "same"), *own) << "not the shell of the killed nima";
    // Keys typed right behind the switch key go to the session it brings.
    t.Send(e2e::Sys_Rq(t) + harness::kitty_type("echo \"where:$SESSION:\"\r", t.Kitty_Flags()));
    EXPECT_EQ(Echoed(t, "where"), "2") << t.Dump();
    ASSERT_TRUE(e2e::At_Prompt(t));
    // The shells end: koru goes to the one left, then ends with the last.
    Type_Line(t, "exit");
    ASSERT_TRUE(Session_Answers(t, 1, "last"));
    Type_Line(t, "exit");
    EXPECT_EQ(t.Wait_Exit(), 0) << t.Dump();
}

INSTANTIATE_TEST_SUITE_P(Protocols, DeadMonitor, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return e2e::Protocol_Name(i.param); });

// A session whose program is not nima never goes live, so koru counts none
// of its sessions as running: a switch posted for it would reach koru's
// menu, which ends the system when no session is live, and every session
// with it. Its keys stay its own; the system goes on.
class NotNima : public testing::TestWithParam<bool> {};

TEST_P(NotNima, SessionHotKeysAreItsProgramsAndEndNothing) {
    terminal t;
    t.Set_Kitty_Protocol(GetParam());
    ASSERT_TRUE(t.Start({KORU_PATH, "-p", "/bin/sh", "-k", "-i"}, ROWS, COLS, Koru_Env(harness::Unique_Instance())));
    ASSERT_TRUE(e2e::Title_Becomes(t, Title_Of(1)));
    auto first = Front_Shell_Pid(t, "one");
    ASSERT_TRUE(first) << t.Dump();
    // The key goes to the shell, as any key it has no sequence for: the
    // next line is answered by the same shell.
    t.Send(e2e::Sys_Rq(t));
    EXPECT_EQ(Front_Shell_Pid(t, "same"), *first) << t.Dump();
    t.Send(e2e::Print_Screen(t));
    EXPECT_EQ(Front_Shell_Pid(t, "again"), *first) << t.Dump();
    EXPECT_TRUE(e2e::Title_Becomes(t, Title_Of(1)));
    // Its end: no session is live, so koru ends, at once.
    Type_Line(t, "exit");
    EXPECT_EQ(t.Wait_Exit(), 0) << t.Dump();
}

INSTANTIATE_TEST_SUITE_P(Protocols, NotNima, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return e2e::Protocol_Name(i.param); });

TEST_F(SessionEndedUnseen, BackgroundSessionThatEndedUnseenIsNotListed) {
    ASSERT_TRUE(Start(2));
    ASSERT_TRUE(Find_Front());
    for (const auto& n : sp.nimas) {
        if (n.pid == front_nima->pid) continue;
        // Its monitor first, so that nobody marks the slot; then its shell.
        ::kill(n.pid, SIGKILL);
        ASSERT_TRUE(t.Wait_For([&] { return e2e::Proc_Finished(n); }));
        ::kill(sp.shell_of[n.pid].pid, SIGKILL);
        ASSERT_TRUE(t.Wait_For([&] { return !e2e::Proc_Alive(sp.shell_of[n.pid]); }));
    }
    ASSERT_TRUE(e2e::Open_Menu(t, e2e::Ctrl_Lshift_Letter(t, 'k'), 1));
    auto lines = e2e::Listing(t);
    ASSERT_EQ(lines.size(), 1u) << t.Dump();
    EXPECT_EQ(lines[0].session, 1);
    // Next in the menu: the one session left, then koru ends with its shell.
    Type(t, "\x1b");
    ASSERT_TRUE(Session_Answers(t, 1, "again"));
    Type_Line(t, "exit");
    EXPECT_EQ(t.Wait_Exit(), 0) << t.Dump();
}

class DaemonOfASession : public started_system {};

TEST_F(DaemonOfASession, DoesNotKeepTheSessionOpenAndLivesOn) {
    const e2e::temp_dir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string pidfile = tmp.path + "/daemon";
    ASSERT_TRUE(Start(1));
    // It keeps the session's terminal open (its output goes there), but it
    // left the session: the shell's end ends the session all the same.
    Type_Line(t, "setsid sh -c 'echo $$ > " + pidfile + "; exec sleep 300' & exit");
    const auto code = t.Wait_Exit();
    pid_t daemon = 0;
    t.Wait_For([&] {
        std::ifstream f(pidfile);
        return static_cast<bool>(f >> daemon);
    });
    if (daemon != 0) {
        EXPECT_EQ(::kill(daemon, 0), 0) << "the daemon was ended with the session";
        ::kill(daemon, SIGKILL);
    }
    ASSERT_NE(daemon, 0) << t.Dump();
    EXPECT_EQ(code, 0) << t.Dump();
    EXPECT_FALSE(t.Alt_Screen()) << t.Dump();
}

// The nice value and the ignored signals of a process, as /proc shows them.
struct proc_state {
    long nice = 0;
    unsigned long long ignored = 0;
};

std::optional<proc_state> State_Of(pid_t pid) {
    proc_state st;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 19 && rest >> field; ++i) {
    }
    if (!(rest >> st.nice)) return std::nullopt;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line))
        if (line.starts_with("SigIgn:")) st.ignored = std::stoull(line.substr(7), nullptr, 16);
    return st;
}

bool Ignores(const proc_state& st, int sig) { return (st.ignored >> (sig - 1)) & 1; }

class KoruPriority : public started_system {};

TEST_F(KoruPriority, OnlyKoruRaisesItselfAndIgnoresCtrlC) {
    errno = 0;
    const long normal = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    ASSERT_TRUE(Start(2));

    std::vector<std::pair<std::string, pid_t>> plain = {{"the server", t.Server_Pid()}};
    for (const auto& k : e2e::Children(t.Server_Pid()))
        if (e2e::Is_Pty_Holder(k.pid)) plain.push_back({"a pty holder", k.pid});
    ASSERT_EQ(plain.size(), 1u + 2u) << e2e::Describe(sp.all);
    for (const auto& [what, pid] : plain) {
        SCOPED_TRACE(what + " " + std::to_string(pid));
        auto st = State_Of(pid);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->nice, normal);
        EXPECT_FALSE(Ignores(*st, SIGINT));
        EXPECT_FALSE(Ignores(*st, SIGQUIT));
    }
    // The shells are put back to the regular class: the user's normal
    // priority too. (An interactive shell ignores SIGQUIT of its own.)
    for (const auto& [nima, shell] : sp.shell_of) {
        auto st = State_Of(shell.pid);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->nice, normal) << "a shell";
    }
    auto k = State_Of(sp.koru.pid);
    ASSERT_TRUE(k);
    EXPECT_LE(k->nice, normal);
    if (::geteuid() == 0) {
        EXPECT_LT(k->nice, normal) << "koru did not raise itself";
    }
    EXPECT_TRUE(Ignores(*k, SIGINT));
    EXPECT_TRUE(Ignores(*k, SIGQUIT));

    Type_Line(t, "exit");
    ASSERT_TRUE(Session_Answers(t, 2, "two"));
    Type_Line(t, "exit");
    EXPECT_EQ(t.Wait_Exit(), 0) << t.Dump();
}

class PtyHolder : public started_system {};

TEST_F(PtyHolder, IsTheProgramBesideKoruNotACopyOfTheServer) {
    ASSERT_TRUE(Start(3));
    const std::string holder = std::filesystem::path(KORU_PATH).parent_path() / "koru-pty";
    int holders = 0;
    for (const auto& k : e2e::Children(t.Server_Pid())) {
        if (!e2e::Is_Pty_Holder(k.pid)) continue;
        ++holders;
        EXPECT_TRUE(e2e::Same_File(e2e::Exe_Of(k.pid), holder)) << e2e::Exe_Of(k.pid);
    }
    EXPECT_EQ(holders, 3);
    for (int n : {1, 2, 3}) {
        ASSERT_TRUE(Session_Answers(t, n, "s" + std::to_string(n)));
        Type_Line(t, "exit");
    }
    EXPECT_EQ(t.Wait_Exit(), 0) << t.Dump();
}

class HostileOutput : public testing::TestWithParam<bool> {};

TEST_P(HostileOutput, ReachesTheTerminalOnlyAsCells) {
    const e2e::temp_dir tmp;
    const std::string& dir = tmp.path;
    ASSERT_FALSE(dir.empty());
    {
        std::ofstream f(dir + "/hostile.bin", std::ios::binary);
        f << "\x1b]0;own-title\x07"
             "\x1b]2;own\x01-title-2\x1b\\"    // shown after the session's, clean
             "\x1b]52;c;RVZJTC1DTElQ\x07"      // clipboard write: passed as it is
             "\x1b]52;c;?\x1b\\"               // clipboard read
             "\x1bP+q544e\x1b\\"               // XTGETTCAP
             "\x1bP$qm\x1b\\"                  // DECRQSS
             "\x1bPq#0;2;0;0;0#0~~@@vv\x1b\\"  // sixel
             "\x1b_Gf=24,s=1,v=1;AAAA\x1b\\"   // kitty graphics
             "\x1b^EVIL-PM\x1b\\\x1bXEVIL-SOS\x1b\\"
             "\x1b]1337;File=inline=1:AAAA\x07\x1b]8;;http://evil/\x07link\x1b]8;;\x07"
             "\x1b[?1000h\x1b[?1003h\x1b[?1006h"  // mouse reports
             "\x1b[?9999h\x1b[999;999;999z\x1b#9\x1b%G"
             "\x1b[>0;1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16x"  // more parameters than a parser keeps
             // C1 forms: in UTF-8 these bytes are no controls, so what follows
             // them is text and may be drawn; it carries no "EVIL" for that.
             "\x9d"
             "0;c1-title\x9c\x90"
             "c1-dcs\x9c"
             "\xff\xfe\xc3\x28\xe2\x82\xf0\x9f\x98\xed\xa0\x80\xc0\xaf";  // invalid UTF-8
        std::mt19937 rng(20240607);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < 16384; ++i) f << static_cast<char>(byte(rng));
        f << "\x1b"
             "c";  // RIS: the session's own screen back to a known state
    }
    // The answers the session's terminal gives to the queries above go to the
    // session's input: the second cat takes them, so the shell does not. The
    // mouse reports asked for are the program's while it is in front (the
    // server asks the terminal for them); it gives them up again.
    std::ofstream(dir + "/run") << "cat " << dir << "/hostile.bin; printf '\\033[?1003l\\033[?1000l'; echo READY; "
                                << "cat >/dev/null; echo \"after:$SESSION:\"\n";

    terminal t;
    t.Set_Kitty_Protocol(GetParam());
    ASSERT_TRUE(t.Start({KORU_PATH, "-2"}, ROWS, COLS, Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}})));
    ASSERT_TRUE(Session_Answers(t, 1, "one"));
    t.Capture_Raw(true);
    t.Clear_Raw();
    Type_Line(t, "sh " + dir + "/run");
    if (!t.Wait_Text("READY", 10s)) {
        auto code = t.Wait_Exit(1s);
        FAIL() << "no READY; the server " << (code ? "ended with " + std::to_string(*code) : "runs") << "\n"
               << t.Dump();
    }
    Type(t, "\r\x04");
    EXPECT_EQ(Echoed(t, "after"), "1") << t.Dump();
    EXPECT_EQ(t.Title(), Title_Of(1) + " - own-title-2");

    const std::string raw = t.Raw();
    const std::string clip = "\x1b]52;c;RVZJTC1DTElQ\a";
    EXPECT_EQ(raw.find("]52;"), raw.find(clip) + 1);
    EXPECT_EQ(raw.find("]52;", raw.find(clip) + clip.size()), std::string::npos) << "the read was passed on";
    for (const char* intro : {"\x1bP", "\x1b_", "\x1b^", "\x1bX", "EVIL"})
        EXPECT_EQ(raw.find(intro), std::string::npos)
            << "the server wrote \"" << intro
            << "\": " << testing::PrintToString(raw.substr(raw.find(intro) < 40 ? 0 : raw.find(intro) - 40, 80));
    EXPECT_TRUE(t.Screen_Holds(
        [&] {
            for (int mode : {1000, 1002, 1003, 1006})
                if (t.Dec_Mode(mode) == true) return false;
            return true;
        },
        "no mouse reports asked of the terminal"));
    // Its only OSCs are the title it sets itself and the clipboard write.
    for (std::size_t at = 0; (at = raw.find("\x1b]", at)) != std::string::npos; at += 2)
        EXPECT_TRUE(raw.compare(at, 16, "\x1b]2;Nim Session ") == 0 || raw.compare(at, clip.size(), clip) == 0)
            << raw.substr(at, 40);
    // Cells are written as UTF-8, so nothing of the above (nor a C1 control)
    // reaches the terminal as a byte of its own.
    std::size_t bad = raw.size();
    for (std::size_t i = 0; i < raw.size() && bad == raw.size();) {
        auto b = static_cast<unsigned char>(raw[i]);
        std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > raw.size() || (n == 2 && b < 0xC2)) bad = i;
        for (std::size_t k = 1; k < n && bad == raw.size(); ++k)
            if ((static_cast<unsigned char>(raw[i + k]) & 0xC0) != 0x80) bad = i;
        i += n ? n : 1;
    }
    EXPECT_EQ(bad, raw.size()) << "not UTF-8 at byte " << bad << " of " << raw.size();

    // The other session knows nothing of it.
    Type_Line(t, "exit");
    ASSERT_TRUE(Session_Answers(t, 2, "two"));
    Type_Line(t, "exit");
    EXPECT_EQ(t.Wait_Exit(10s), 0) << t.Dump();
}

INSTANTIATE_TEST_SUITE_P(Protocols, HostileOutput, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return e2e::Protocol_Name(i.param); });

}  // namespace

namespace {

long Proc_Number(pid_t pid, const std::string& file, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
    std::string k;
    long v = -1;
    while (f >> k) {
        if (k == key) {
            f >> v;
            return v;
        }
    }
    return -1;
}

// Polls the processes without reading the terminal, which stands still
// meanwhile; false when pred does not hold within the limit.
bool Hold_Still_Until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(StalledTerminal, TheServerStaysBoundedAndASignalStillEndsIt) {
    terminal t;
    // No history: it keeps rows by design, and the bound looked at here is another.
    ASSERT_TRUE(t.Start({KORU_PATH}, ROWS, COLS, Koru_Env(harness::Unique_Instance(), {{"KORU_HISTORY", "0"}})));
    ASSERT_TRUE(e2e::At_Prompt(t));
    // Every frame differs from the last: the terminal's side of the pty
    // fills within a second once nobody reads it.
    Type_Line(t, "seq -f '%070g' 1 1000000000");
    ASSERT_TRUE(t.Screen_Shows("0000001"));
    const pid_t server = t.Server_Pid();
    pid_t seq = -1;
    ASSERT_TRUE(t.Wait_For([&] {
        for (const auto& p : e2e::Descendants(server)) {
            std::ifstream comm("/proc/" + std::to_string(p.pid) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "seq") seq = p.pid;
        }
        return seq > 0;
    }));
    // From here on the test reads nothing: the terminal has stalled. The
    // server's writes stop (nothing more fits), and it goes on taking the
    // session's output all the same, without keeping it.
    long last = -1;
    int still = 0;
    ASSERT_TRUE(Hold_Still_Until(
        [&] {
            long now = Proc_Number(server, "io", "wchar:");
            still = now == last ? still + 1 : 0;
            last = now;
            return still >= 30;
        },
        20s))
        << "the server never stopped writing";
    const long rss_before = Proc_Number(server, "status", "VmRSS:");
    const long seq_before = Proc_Number(seq, "io", "wchar:");
    EXPECT_TRUE(Hold_Still_Until([&] { return Proc_Number(seq, "io", "wchar:") >= seq_before + (16l << 20); }, 30s))
        << "the session's output is not taken while the terminal stalls";
    const long rss_after = Proc_Number(server, "status", "VmRSS:");
    EXPECT_LT(rss_after - rss_before, 8 * 1024) << "VmRSS " << rss_before << " kB, then " << rss_after << " kB";
    // A signal ends it, though the terminal still takes nothing.
    ::kill(server, SIGTERM);
    EXPECT_TRUE(Hold_Still_Until([&] { return !e2e::Proc_Alive(*e2e::Proc_Of(server)); }, 10s))
        << "the server did not end";
    EXPECT_EQ(t.Wait_Exit(), 128 + SIGTERM);
}

}  // namespace

namespace {

TEST(UnreadAnswers, StayBoundedAndCtrlCStillReachesTheProgram) {
    terminal t;
    // No history: it keeps rows by design, and the bound looked at here is another.
    ASSERT_TRUE(t.Start({KORU_PATH}, ROWS, COLS, Koru_Env(harness::Unique_Instance(), {{"KORU_HISTORY", "0"}})));
    ASSERT_TRUE(e2e::At_Prompt(t));
    const pid_t server = t.Server_Pid();
    const long rss_before = Proc_Number(server, "status", "VmRSS:");
    // A cursor position query on every line, and nobody reads the answers.
    Type_Line(t, "yes \"$(printf '\\033[6n')\"");
    pid_t yes = -1;
    ASSERT_TRUE(t.Wait_For([&] {
        for (const auto& p : e2e::Descendants(server)) {
            std::ifstream comm("/proc/" + std::to_string(p.pid) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "yes") yes = p.pid;
        }
        return yes > 0;
    }));
    // Its output is taken only as fast as its input takes the answers: a
    // few megabytes of queries leave the server as it was.
    EXPECT_TRUE(t.Wait_For([&] { return Proc_Number(yes, "io", "wchar:") >= (8l << 20); }, 60s))
        << "yes has written " << Proc_Number(yes, "io", "wchar:") << " bytes";
    const long rss_after = Proc_Number(server, "status", "VmRSS:");
    EXPECT_LT(rss_after - rss_before, 8 * 1024) << "VmRSS " << rss_before << " kB, then " << rss_after << " kB";
    // The key comes after what the program was already answered, no more.
    Type(t, "\x03");
    EXPECT_TRUE(t.Wait_For([&] { return !e2e::Proc_Alive(*e2e::Proc_Of(yes)); })) << t.Dump();
    // The answers that were queued reach the shell as input, as they would
    // from any terminal (queries yes wrote before it died are answered too);
    // once they have all been echoed, a fresh line after them still runs.
    std::size_t seen = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(t.Wait_For(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (t.Bytes_Received() != seen) {
                seen = t.Bytes_Received();
                quiet_since = now;
            }
            return now - quiet_since >= 300ms;
        },
        30s));
    // A Ctrl-C that cuts the flood right after an ESC leaves the echoed "^C"
    // reading as the start of a privacy message, which swallows what follows
    // until a string terminator, as in any terminal: the line sends one first.
    Type(t, "\x15");
    Type_Line(t, "printf '\\033\\\\'; echo \"alive:$$:\"");
    EXPECT_TRUE(e2e::Echoed(t, "alive").has_value()) << t.Dump();
}

}  // namespace

// Short of descriptors, memory or a shell: every failure leaves one line on
// the user's terminal saying what failed, and the system ends with the
// status the manual gives, or goes on.
namespace {

// koru under a limit the user's shell set (ulimit sets both the soft and
// the hard one, so nothing can raise it again).
std::vector<std::string> Koru_Under(const std::string& ulimit, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit " + ulimit + " && exec \"$0\" \"$@\"", KORU_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Types exit into whichever session is in front until koru ends; its status.
std::optional<int> Exit_Every_Session(terminal& t) {
    for (int i = 0; i < 12; ++i) {
        if (auto code = t.Wait_Exit(1s)) return code;
        if (e2e::At_Prompt(t, 2s)) Type_Line(t, "exit");
    }
    return t.Wait_Exit();
}
// Wide enough that none of the lines looked for wraps.
constexpr int WIDE = 200;

struct descriptor_case {
    const char* name;
    int limit;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> said;  // on the terminal once koru has ended
};

const descriptor_case descriptor_cases[] = {
    // The client's own start of the server.
    {"NoServer",
     12,
     {},
     3,
     {"koru: the session server could not be started: ", "Too many open files (at most 12 for a process: ulimit -n)"}},
    // The server, with no room left for the terminal's descriptors.
    {"NoTerminal",
     14,
     {},
     3,
     {"koru: the session server could not take the terminal: Too many open files (at most 14"}},
    // Room for the server, none for a session.
    {"NoSession",
     20,
     {},
     3,
     {"Make_Session error!",
      "koru: a session could not be started: ", "(at most 20 for a process: ulimit -n); none started"}},
    // Room for some sessions of nine: those run, and the rest are said at the end.
    {"SomeSessions",
     32,
     {"-9"},
     0,
     {"sessions could not be started: ", "(at most 32 for a process: ulimit -n); ", " started"}},
};

void PrintTo(const descriptor_case& c, std::ostream* os) { *os << c.name; }

class DescriptorLimit : public testing::TestWithParam<descriptor_case> {};

TEST_P(DescriptorLimit, WhatFailedIsSaidOnTheTerminal) {
    const auto& c = GetParam();
    terminal t;
    ASSERT_TRUE(
        t.Start(Koru_Under("-n " + std::to_string(c.limit), c.args), ROWS, WIDE, Koru_Env(harness::Unique_Instance())));
    EXPECT_EQ(Exit_Every_Session(t), c.status) << t.Dump();
    const std::string screen = t.Screen_Text();
    for (const auto& text : c.said) EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << t.Dump();
    EXPECT_EQ(screen.find("ended unexpectedly"), std::string::npos) << t.Dump();
}

INSTANTIATE_TEST_SUITE_P(Limits, DescriptorLimit, testing::ValuesIn(descriptor_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct start_note_case {
    const char* name;
    e2e::env_list env;
    std::string said;
};

const start_note_case start_note_cases[] = {
    {"ShellMissing",
     {{"SHELL", "/nonexistent/shell"}},
     "koru: SHELL=/nonexistent/shell is not a program that can be run; the sessions run /bin/sh"},
    {"ShellADirectory",
     {{"SHELL", "/tmp"}},
     "koru: SHELL=/tmp is not a program that can be run; the sessions run /bin/sh"},
    {"ShellNotInPath",
     {{"SHELL", "no-such-shell-of-koru"}},
     "koru: SHELL=no-such-shell-of-koru is not a program that can be run; the sessions run /bin/sh"},
    {"HistoryAboveTheCeiling",
     {{"KORU_HISTORY", "8G"}},
     "koru: KORU_HISTORY=8G is more than a session may keep; each session keeps 1G"},
    {"HistoryNoSize",
     {{"KORU_HISTORY", "lots"}},
     "koru: KORU_HISTORY=lots is no size (bytes, with K, M or G after the number); each session keeps 4M"},
};

void PrintTo(const start_note_case& c, std::ostream* os) { *os << c.name; }

class StartNote : public testing::TestWithParam<start_note_case> {};

TEST_P(StartNote, TheSessionRunsAndTheLineStaysOnTheTerminal) {
    const auto& c = GetParam();
    e2e::env_list env = Koru_Env(harness::Unique_Instance());
    for (const auto& [name, value] : c.env) {
        std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
        env.emplace_back(name, value);
    }
    terminal t;
    ASSERT_TRUE(t.Start({KORU_PATH}, ROWS, WIDE, env));
    ASSERT_TRUE(e2e::At_Prompt(t));
    // The shell that runs, and the one its programs are told of.
    Type_Line(t, "echo \"shell:$SHELL,$(readlink /proc/$$/exe):\"");
    EXPECT_EQ(Echoed(t, "shell"), "/bin/sh," + std::filesystem::canonical("/bin/sh").string()) << t.Dump();
    Type_Line(t, "exit");
    EXPECT_EQ(t.Wait_Exit(), 0);
    EXPECT_NE(t.Screen_Text().find(c.said), std::string::npos) << t.Dump();
}

INSTANTIATE_TEST_SUITE_P(Notes, StartNote, testing::ValuesIn(start_note_cases),
                         [](const auto& info) { return std::string(info.param.name); });

#if defined(__SANITIZE_ADDRESS__)
#define KORU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORU_ASAN 1
#endif
#endif

TEST(MemoryLimit, FloodsPastItDropOldRowsAndTheSystemGoesOn) {
#if defined(KORU_ASAN)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit of it (ulimit -v) lets it start";
#else
    terminal t;
    // Two histories of 64M each cannot both fit in 60000 KiB.
    ASSERT_TRUE(t.Start(Koru_Under("-v 60000", {"-2"}), ROWS, COLS,
                        Koru_Env(harness::Unique_Instance(), {{"KORU_HISTORY", "64M"}})));
    // A row of 99 colours of 24 bits: a history row of some 800 bytes.
    const std::string flood =
        "yes \"$(awk 'BEGIN { for (i = 0; i < 99; i++) printf \"\\033[38;2;%d;%d;%dmX\", i, 2 * i, 255 - i }')\"";
    for (int n : {1, 2}) {
        ASSERT_TRUE(e2e::Title_Becomes(t, Title_Of(n)));
        ASSERT_TRUE(e2e::At_Prompt(t));
        Type_Line(t, flood);
        ASSERT_TRUE(t.Screen_Shows("XXXXXXXXXX"));
        if (n == 1) t.Send(e2e::Sys_Rq(t));
    }
    // The view's top row says when rows went early.
    const std::string shift_pgup = harness::legacy_func('~', 5, harness::MOD_SHIFT);
    bool dropped = false;
    for (int i = 0; i < 120 && !dropped; ++i) {
        t.Send(shift_pgup);
        dropped = t.Wait_For([&] { return t.Row_Text(0).find("dropped: out of memory]") != std::string::npos; }, 500ms);
        t.Send("q");
        ASSERT_FALSE(t.Wait_Exit(500ms).has_value()) << t.Dump();
    }
    EXPECT_TRUE(dropped) << t.Dump();
    // Both sessions still answer, and the system ends as ever.
    for (int n : {2, 1}) {
        ASSERT_TRUE(e2e::Title_Becomes(t, Title_Of(n))) << t.Dump();
        Type(t, "\x03");
        ASSERT_TRUE(e2e::At_Prompt(t)) << t.Dump();
        Type_Line(t, "echo \"alive:$((6 * 7)):\"");
        EXPECT_EQ(Echoed(t, "alive"), "42") << t.Dump();
        Type_Line(t, "exit");
    }
    EXPECT_EQ(t.Wait_Exit(), 0) << t.Dump();
#endif
}

}  // namespace
