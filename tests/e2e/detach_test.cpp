// Sessions that outlive the terminal: a closed terminal detaches the system,
// koru --attach brings it to another terminal (taking it over from one
// attached), koru --detach lets it go from inside a session, koru --list
// shows it, a second koru is refused, and the socket and its directory are
// used only when they are the user's alone and served by the user's own
// server.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/wire/attach_protocol.h"
#include "tests/e2e/e2e_util.h"
#include "tests/read_file.h"

namespace {

using e2e::COLS;
using e2e::Koru_Env;
using e2e::ROWS;
using e2e::Title_Of;
using e2e::Type_Line;
using harness::terminal;
using tests::Read_File;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What one finished koru left behind. status is the exit code, or 128 plus the signal number when
// a signal ended it.
struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

// koru run without a terminal (its input /dev/null), its output and errors
// captured.
run_result Koru(const std::vector<std::string>& args, const e2e::env_list& env) {
    run_result r;
    e2e::temp_dir dir;
    const std::string out_path = dir.path + "/out", err_path = dir.path + "/err";
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& [k, v] : env) replaced = replaced || entry.starts_with(k + "=");
        if (!replaced) env_text.push_back(entry);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<std::string> argv = {KORU_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> envp, argp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) argp.push_back(s.data());
    argp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = Read_File(out_path);
    r.err = Read_File(err_path);
    return r;
}

// The line --list prints for the instance, "" when there is none.
std::string List_Line(const std::string& instance, const e2e::env_list& env) {
    // Only the standard output is looked at. A --list that fails therefore also ends as "", so
    // callers that search the result for text fail in that case too.
    std::string all = Koru({"--list"}, env).out;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\n', at);
        // The last line may lack its newline. It then runs to the end of the text, and at moves
        // past all.size(), which ends the loop.
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(at, end - at);
        // The ": " keeps one instance name from matching a longer one that begins with it: "ab"
        // does not match "abc: ...".
        if (line.starts_with(instance + ": ")) return line;
        at = end + 1;
    }
    return "";
}

// The terminal becomes as it was before koru: every mode the server asked
// for is undone. Waited for: the restore's bytes may still be on their way
// when the first of them (the main screen back) has shown.
::testing::AssertionResult Restored(terminal& t) {
    const auto restored = [&] {
        return !t.Alt_Screen() && t.Cursor_Visible() && t.Kitty_Flags() == 0 && t.Modify_Other_Keys() == 0 &&
               t.Dec_Mode(2004) != std::optional<bool>(true);
    };
    if (!t.Wait_For(restored)) return ::testing::AssertionFailure() << "not restored:\n" << t.Dump();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Session_Ready(terminal& t, int n) {
    // The title comes first because the prompts of all sessions look alike: right after a switch,
    // At_Prompt alone could be satisfied by the session being left.
    if (auto r = e2e::Title_Becomes(t, Title_Of(n)); !r) return r;
    return e2e::At_Prompt(t);
}

// A koru on its own terminal, session 1 in front at its prompt.
struct running {
    // The name ties everything together: Env hands it to every koru run for this system, and the
    // tests build the socket and lock names from it. Two of these objects in one test are two
    // separate systems.
    std::string instance = harness::Unique_Instance();
    terminal t;

    ::testing::AssertionResult Start(const std::vector<std::string>& args = {}, bool kitty = false,
                                     const e2e::env_list& extra = {}) {
        // The keyboard protocol is chosen before the program starts, so koru meets the terminal in
        // its final form.
        t.Set_Kitty_Protocol(kitty);
        std::vector<std::string> argv = {KORU_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!t.Start(argv, ROWS, COLS, Env(extra))) return ::testing::AssertionFailure() << "koru did not start";
        return Session_Ready(t, 1);
    }
    // Every command aimed at this system must run with this environment, and with the same extra
    // entries Start was given where those decide which directory is used.
    e2e::env_list Env(const e2e::env_list& extra = {}) const { return Koru_Env(instance, extra); }

    // koru --attach on a terminal of its own.
    ::testing::AssertionResult Attach(terminal& other, bool kitty = false, const e2e::env_list& extra = {}) {
        other.Set_Kitty_Protocol(kitty);
        if (!other.Start({KORU_PATH, "--attach"}, ROWS, COLS, Env(extra)))
            return ::testing::AssertionFailure() << "koru --attach did not start";
        // Waits only until the alternate screen is taken. Which session is in front, and whether
        // its prompt is there, is left to the caller to wait for.
        return other.Screen_Holds([&] { return other.Alt_Screen(); }, "the alternate screen taken");
    }
};

// A file that keeps growing: a process of the system still runs.
::testing::AssertionResult Grows(terminal& t, const std::string& path) {
    // The size is taken anew on each call, so growth from before the call proves nothing; a file
    // that does not exist yet counts as size 0. Calling this after a hang-up thus shows that the
    // writer is still at work now.
    std::error_code ec;
    auto size = fs::exists(path, ec) ? fs::file_size(path, ec) : 0;
    if (t.Wait_For([&] { return fs::exists(path, ec) && fs::file_size(path, ec) > size; }, 10s))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " stopped growing at " << size << " bytes";
}

// Text on the screen, read as the rows run on (a long line wraps; a row
// ends in blanks to the last column).
::testing::AssertionResult Shows_Wrapped(terminal& t, const std::string& text) {
    return t.Screen_Holds(
        [&] {
            std::string all;
            for (int row = 0; row < t.Rows(); ++row) {
                std::string r = t.Row_Text(row);
                all +=
                    r + std::string(static_cast<std::size_t>(std::max(0, t.Cols() - static_cast<int>(r.size()))), ' ');
            }
            return all.find(text) != std::string::npos;
        },
        "\"" + text + "\"");
}

bool Exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

TEST(Detach, ClosedTerminalLeavesTheSessionsRunningAndAttachShowsThemIntact) {
    e2e::temp_dir dir;
    const std::string marker = dir.path + "/marker";
    running k;
    ASSERT_TRUE(k.Start({"-2"}));
    // A marker in session 2, then session 1's screen.
    k.t.Send(e2e::Sys_Rq(k.t));
    ASSERT_TRUE(Session_Ready(k.t, 2));
    Type_Line(k.t, "while :; do echo x >> " + marker + "; sleep 0.05; done &");
    ASSERT_TRUE(Grows(k.t, marker));
    k.t.Send(e2e::Print_Screen(k.t));
    ASSERT_TRUE(Session_Ready(k.t, 1));
    Type_Line(k.t, "echo one-intact");
    ASSERT_TRUE(k.t.Screen_Shows("one-intact"));
    ASSERT_TRUE(e2e::At_Prompt(k.t));
    const pid_t server = k.t.Server_Pid();
    ASSERT_GT(server, 0);

    k.t.Hang_Up();
    EXPECT_TRUE(k.t.Wait_Exit(10s).has_value());
    EXPECT_TRUE(Grows(k.t, marker));
    EXPECT_EQ(k.t.Server_Pid(), server);
    EXPECT_NE(List_Line(k.instance, k.Env()).find(", detached since "), std::string::npos)
        << List_Line(k.instance, k.Env());

    terminal again;
    ASSERT_TRUE(k.Attach(again));
    EXPECT_TRUE(e2e::Title_Becomes(again, Title_Of(1)));
    EXPECT_TRUE(again.Screen_Shows("one-intact"));
    EXPECT_TRUE(e2e::At_Prompt(again));
    EXPECT_NE(List_Line(k.instance, k.Env()).find(": 2 sessions, in front \"" + Title_Of(1) + "\", attached since "),
              std::string::npos)
        << List_Line(k.instance, k.Env());
    // Keys reach the session through the new terminal.
    Type_Line(again, "echo \"back:$((6 * 7)):\"");
    EXPECT_EQ(e2e::Echoed(again, "back"), std::optional<std::string>("42"));

    // The last session ending ends the system, attached or not, and
    // nothing of it is left.
    Type_Line(again, "exit");
    ASSERT_TRUE(Session_Ready(again, 2));
    Type_Line(again, "kill %1; exit");
    EXPECT_EQ(again.Wait_Exit(10s), std::optional<int>(0)) << again.Dump();
    EXPECT_TRUE(Restored(again));
    EXPECT_TRUE(again.Wait_For([&] { return ::kill(server, 0) != 0; }, 10s));
    const std::string user_dir = again.User_Dir();
    EXPECT_FALSE(Exists(user_dir + "/" + platform::attach::socket_name(k.instance)));
    EXPECT_FALSE(Exists(user_dir + "/KORU_VT.ZEL@" + k.instance + ".lock"));
}

// The parameter is the keyboard protocol of the first terminal: false for legacy, true for Kitty.
class DetachAsked : public testing::TestWithParam<bool> {};

TEST_P(DetachAsked, FromInsideASessionRestoresTheTerminalAndSaysHowToAttach) {
    running k;
    ASSERT_TRUE(k.Start({}, GetParam()));
    Type_Line(k.t, std::string(KORU_PATH) + " --detach");
    EXPECT_EQ(k.t.Wait_Exit(10s), std::optional<int>(0)) << k.t.Dump();
    EXPECT_TRUE(Restored(k.t));
    EXPECT_TRUE(Shows_Wrapped(k.t, "koru: detached (KORU_INSTANCE=" + k.instance +
                                       "); attach again with: KORU_INSTANCE=" + k.instance + " koru --attach"));
    EXPECT_NE(List_Line(k.instance, k.Env()).find(": 1 session, in front \"" + Title_Of(1) + "\", detached since "),
              std::string::npos)
        << List_Line(k.instance, k.Env());

    // Detached, nothing is there to detach; a second koru is still refused.
    run_result again = Koru({"--detach"}, k.Env());
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "koru: the system (KORU_INSTANCE=" + k.instance + ") is not attached to a terminal\n");
    terminal second;
    ASSERT_TRUE(second.Start({KORU_PATH}, ROWS, COLS, k.Env()));
    EXPECT_EQ(second.Wait_Exit(10s), std::optional<int>(4)) << second.Dump();
    EXPECT_TRUE(Shows_Wrapped(second, "attach to it with: KORU_INSTANCE=" + k.instance + " koru --attach,"));

    // The command line stands where it was typed.
    terminal back;
    ASSERT_TRUE(k.Attach(back, !GetParam()));
    EXPECT_TRUE(back.Screen_Shows(std::string(KORU_PATH) + " --detach"));
    ASSERT_TRUE(e2e::At_Prompt(back));
    // Attaching a system to one of its own sessions is refused.
    Type_Line(back, std::string(KORU_PATH) + " --attach; echo \"status:$?:\"");
    EXPECT_EQ(e2e::Echoed(back, "status"), std::optional<std::string>("1"));
    EXPECT_TRUE(Shows_Wrapped(back, "koru: this terminal is one of the system's own sessions: not attached"));
    Type_Line(back, "exit");
    EXPECT_EQ(back.Wait_Exit(10s), std::optional<int>(0)) << back.Dump();
    EXPECT_TRUE(Restored(back));
}

INSTANTIATE_TEST_SUITE_P(Protocols, DetachAsked, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return e2e::Protocol_Name(i.param); });

// The parameter is the protocol of the terminal that loses the system; the one taking it over uses
// the opposite.
class AttachElsewhere : public testing::TestWithParam<bool> {};

TEST_P(AttachElsewhere, TakesTheSystemOverAndNegotiatesTheKeyboardAfresh) {
    const bool kitty = GetParam();
    running k;
    ASSERT_TRUE(k.Start({}, kitty));
    // The session's program wants mouse reports (as ncurses asks for them, in
    // one list): the terminal is asked for them.
    Type_Line(k.t, "printf '\\033[?1006;1000h'; echo first-terminal");
    ASSERT_TRUE(k.t.Screen_Shows("first-terminal"));
    ASSERT_TRUE(k.t.Screen_Holds([&] { return k.t.Dec_Mode(1000) == std::optional<bool>(true); }, "mouse asked"));
    // A second koru while it is attached is refused, and touches nothing.
    {
        terminal second;
        ASSERT_TRUE(second.Start({KORU_PATH, "-3"}, ROWS, COLS, k.Env()));
        EXPECT_EQ(second.Wait_Exit(10s), std::optional<int>(4)) << second.Dump();
        EXPECT_TRUE(Shows_Wrapped(second, "attach to it with: KORU_INSTANCE=" + k.instance + " koru --attach,"));
    }
    EXPECT_NE(List_Line(k.instance, k.Env()).find(": 1 session, in front"), std::string::npos);

    // The other kind of terminal, and another size.
    terminal other;
    other.Set_Kitty_Protocol(!kitty);
    ASSERT_TRUE(other.Start({KORU_PATH, "--attach"}, ROWS + 5, COLS + 20, k.Env()));
    EXPECT_EQ(k.t.Wait_Exit(10s), std::optional<int>(0)) << k.t.Dump();
    EXPECT_TRUE(k.t.Screen_Shows("koru: detached (attached elsewhere)"));
    EXPECT_TRUE(Restored(k.t));
    EXPECT_NE(k.t.Dec_Mode(1000), std::optional<bool>(true));

    ASSERT_TRUE(other.Screen_Shows("first-terminal"));
    EXPECT_TRUE(other.Screen_Holds([&] { return !kitty ? other.Kitty_Flags() == 31 : other.Modify_Other_Keys() == 2; },
                                   "the new terminal's keyboard protocol"));
    EXPECT_TRUE(other.Screen_Holds([&] { return other.Dec_Mode(1000) == std::optional<bool>(true); },
                                   "the mouse asked of the new terminal"));
    ASSERT_TRUE(e2e::At_Prompt(other));
    Type_Line(other, "echo \"size:$(stty size):\"");
    EXPECT_EQ(e2e::Echoed(other, "size"),
              std::optional<std::string>(std::to_string(ROWS + 5) + " " + std::to_string(COLS + 20)));
    // The pop-up hot key as this terminal sends it.
    other.Send(e2e::Ctrl_Lshift_F1(other));
    EXPECT_TRUE(other.Screen_Shows("session 1"));
    e2e::Type(other, "\x1b");
    ASSERT_TRUE(e2e::At_Prompt(other));
    Type_Line(other, "exit");
    EXPECT_EQ(other.Wait_Exit(10s), std::optional<int>(0)) << other.Dump();
    EXPECT_TRUE(Restored(other));
}

INSTANTIATE_TEST_SUITE_P(Protocols, AttachElsewhere, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return e2e::Protocol_Name(i.param); });

TEST(Detach, KilledClientLeavesTheSystemDetachedAndTheTerminalRestored) {
    running k;
    ASSERT_TRUE(k.Start({}, true));
    ASSERT_TRUE(k.t.Screen_Holds([&] { return k.t.Kitty_Flags() == 31; }, "the keyboard protocol taken"));
    const pid_t server = k.t.Server_Pid();
    k.t.Kill(SIGKILL);
    EXPECT_EQ(k.t.Wait_Exit(10s), std::optional<int>(128 + SIGKILL));
    // The server puts back what it asked of the terminal it was given.
    EXPECT_TRUE(k.t.Screen_Holds([&] { return !k.t.Alt_Screen() && k.t.Kitty_Flags() == 0; }, "restored"));
    EXPECT_TRUE(Restored(k.t));
    EXPECT_EQ(k.t.Server_Pid(), server);
    EXPECT_NE(List_Line(k.instance, k.Env()).find("detached since"), std::string::npos);
    terminal back;
    ASSERT_TRUE(k.Attach(back));
    ASSERT_TRUE(Session_Ready(back, 1));
    Type_Line(back, "exit");
    EXPECT_EQ(back.Wait_Exit(10s), std::optional<int>(0)) << back.Dump();
}

TEST(Detach, StopAndContinueGiveTheTerminalBackAndTakeItAgain) {
    running k;
    ASSERT_TRUE(k.Start({}, true));
    ASSERT_TRUE(k.t.Screen_Holds([&] { return k.t.Kitty_Flags() == 31; }, "the keyboard protocol taken"));
    Type_Line(k.t, "echo before-stop");
    ASSERT_TRUE(k.t.Screen_Shows("before-stop"));
    k.t.Kill(SIGTSTP);
    EXPECT_TRUE(k.t.Screen_Holds([&] { return !k.t.Alt_Screen(); }, "the terminal given back"));
    EXPECT_TRUE(Restored(k.t));
    EXPECT_TRUE(k.t.Wait_For([&] {
        auto p = e2e::Proc_Of(k.t.Pid());
        return p && p->state == 'T';
    }));
    k.t.Kill(SIGCONT);
    EXPECT_TRUE(k.t.Screen_Holds([&] { return k.t.Alt_Screen() && k.t.Kitty_Flags() == 31; }, "taken again"));
    EXPECT_TRUE(k.t.Screen_Shows("before-stop"));
    ASSERT_TRUE(e2e::At_Prompt(k.t));

    // A stop the client never sees: on continue the terminal is taken anew,
    // its modes undone first so that every push keeps its pop.
    k.t.Capture_Raw(true);
    k.t.Kill(SIGSTOP);
    EXPECT_TRUE(k.t.Wait_For([&] {
        auto p = e2e::Proc_Of(k.t.Pid());
        return p && p->state == 'T';
    }));
    k.t.Kill(SIGCONT);
    EXPECT_TRUE(k.t.Screen_Holds([&] { return k.t.Raw().find("\x1b[?1049l") != std::string::npos; }, "undone"));
    EXPECT_TRUE(k.t.Screen_Holds([&] { return k.t.Alt_Screen() && k.t.Kitty_Flags() == 31; }, "taken anew"));
    EXPECT_TRUE(k.t.Screen_Shows("before-stop"));
    ASSERT_TRUE(e2e::At_Prompt(k.t));
    Type_Line(k.t, "exit");
    EXPECT_EQ(k.t.Wait_Exit(10s), std::optional<int>(0)) << k.t.Dump();
    EXPECT_TRUE(Restored(k.t));
}

TEST(Detach, CommandsWithoutASystemSayWhatIsWrongInOneLine) {
    const std::string instance = harness::Unique_Instance();
    const auto env = Koru_Env(instance);
    const std::string none = "koru: no system of this user is running (KORU_INSTANCE=" + instance +
                             "); start one with: KORU_INSTANCE=" + instance + " koru\n";
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--attach"}, "koru: --attach needs a terminal (standard input and output are not one)\n"},
        {{"--detach"}, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        run_result r = Koru(c.args, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // On a terminal, with nothing to attach.
    terminal t;
    ASSERT_TRUE(t.Start({KORU_PATH, "--attach"}, ROWS, COLS, env));
    EXPECT_EQ(t.Wait_Exit(10s), std::optional<int>(1));
    EXPECT_TRUE(Shows_Wrapped(t, none.substr(0, none.size() - 1)));
    EXPECT_FALSE(t.Alt_Screen());
    // An instance name that cannot name a system.
    run_result bad = Koru({"--detach"}, Koru_Env("a/b"));
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "koru: KORU_INSTANCE \"a/b\" may hold only letters, digits, '.', '_' and '-'\n");
}

TEST(Detach, ListShowsEverySystemOfTheUser) {
    running a, b;
    ASSERT_TRUE(a.Start({"-3"}));
    ASSERT_TRUE(b.Start());
    // Either instance's environment lists both.
    for (const auto& env : {a.Env(), b.Env()}) {
        EXPECT_NE(List_Line(a.instance, env).find(": 3 sessions, in front \"" + Title_Of(1) + "\", attached since "),
                  std::string::npos)
            << List_Line(a.instance, env);
        EXPECT_NE(List_Line(b.instance, env).find(": 1 session, in front \"" + Title_Of(1) + "\", attached since "),
                  std::string::npos)
            << List_Line(b.instance, env);
    }
    EXPECT_NE(List_Line(b.instance, b.Env()).find("server pid " + std::to_string(b.t.Server_Pid())), std::string::npos);
    for (auto* k : {&a, &b}) {
        Type_Line(k->t, std::string(KORU_PATH) + " --detach");
        EXPECT_EQ(k->t.Wait_Exit(10s), std::optional<int>(0)) << k->t.Dump();
    }
    EXPECT_NE(List_Line(a.instance, a.Env()).find(", detached since "), std::string::npos);
    // Both end with their terminals' destructors (SIGTERM to the server).
}

// A connection to the socket by a process of another user: the server
// answers nothing and closes it. True when that is what happened.
bool Stranger_Is_Turned_Away(const std::string& socket_path, uid_t uid) {
    pid_t kid = ::fork();
    if (kid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket_path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(3);
        platform::attach::message m = {};
        m.version = platform::attach::VERSION;
        m.kind = platform::attach::MSG_STATUS;
        if (::send(fd, &m, sizeof m, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof m)) ::_exit(0);  // already closed
        timeval tv = {10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = ::recv(fd, &m, sizeof m, 0);
        ::_exit(n <= 0 && errno != EAGAIN ? 0 : 4);
    }
    int st = 0;
    while (::waitpid(kid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A listener of another user at a path that passes every check of the
// file: the socket is bound by this user (mode 0600), then a child that
// has become uid listens on it, so the peer a connection reaches is the
// child. Only the client's check of its peer can tell.
struct foreign_listener {
    pid_t kid = -1;

    bool Start(const std::string& path, uid_t uid) {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        int ready[2];
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::chmod(path.c_str(), 0600) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
            if (fd >= 0) ::close(fd);
            return false;
        }
        kid = ::fork();
        if (kid == 0) {
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
                ::listen(fd, 8) != 0)
                ::_exit(2);
            (void)!::write(ready[1], "l", 1);
            for (;;) ::pause();  // until Stop
        }
        ::close(fd);
        ::close(ready[1]);
        char c = 0;
        bool listening = kid > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        return listening;
    }
    void Stop() {
        if (kid <= 0) return;
        ::kill(kid, SIGKILL);
        while (::waitpid(kid, nullptr, 0) < 0 && errno == EINTR) {
        }
        kid = -1;
    }
    ~foreign_listener() { Stop(); }
};

TEST(Detach, SocketAndDirectoryAreRefusedUnlessTheUsersAlone) {
    // A runtime directory of this test's own, so that changing its modes
    // disturbs nobody else.
    e2e::temp_dir runtime;
    ASSERT_FALSE(runtime.path.empty());
    ASSERT_EQ(::chmod(runtime.path.c_str(), 0700), 0);
    running k;
    const e2e::env_list xdg = {{"XDG_RUNTIME_DIR", runtime.path}};
    ASSERT_TRUE(k.Start({}, false, xdg));
    const std::string dir = runtime.path + "/koru";
    const std::string sock = dir + "/" + platform::attach::socket_name(k.instance);
    ASSERT_TRUE(Exists(sock));
    auto env = k.Env(xdg);
    const bool root = ::geteuid() == 0;
    const uid_t other = e2e::OTHER_UID;
    const std::string aside = sock + ".aside";
    foreign_listener stranger;

    struct refusal {
        const char* name;
        std::function<bool()> make;  // false: could not be set up
        std::function<void()> undo;
        bool needs_root;
        std::string said;
    } cases[] = {
        {"socket open to others", [&] { return ::chmod(sock.c_str(), 0666) == 0; },
         [&] { ::chmod(sock.c_str(), 0600); }, false, sock + " is not a socket of this user alone (owner "},
        {"socket of another user", [&] { return ::lchown(sock.c_str(), other, static_cast<gid_t>(-1)) == 0; },
         [&] { ::lchown(sock.c_str(), ::geteuid(), static_cast<gid_t>(-1)); }, true,
         sock + " is not a socket of this user alone (owner " + std::to_string(other)},
        {"directory open to the group", [&] { return ::chmod(dir.c_str(), 0750) == 0; },
         [&] { ::chmod(dir.c_str(), 0700); }, false, dir + " is not a private directory of this user"},
        {"directory of another user", [&] { return ::lchown(dir.c_str(), other, static_cast<gid_t>(-1)) == 0; },
         [&] { ::lchown(dir.c_str(), ::geteuid(), static_cast<gid_t>(-1)); }, true,
         dir + " is not a private directory of this user (owner " + std::to_string(other)},
        {"socket served by another user",
         [&] { return ::rename(sock.c_str(), aside.c_str()) == 0 && stranger.Start(sock, other); },
         [&] {
             stranger.Stop();
             ::unlink(sock.c_str());
             ::rename(aside.c_str(), sock.c_str());
         },
         true, sock + " is served by another user: refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;
        ASSERT_TRUE(c.make());
        for (const char* option : {"--attach", "--detach", "--list"}) {
            SCOPED_TRACE(option);
            // --attach on a terminal, so that only the socket can stop it.
            if (std::string(option) == "--attach") {
                terminal t;
                ASSERT_TRUE(t.Start({KORU_PATH, option}, ROWS, COLS, env));
                EXPECT_EQ(t.Wait_Exit(10s), std::optional<int>(1));
                EXPECT_TRUE(Shows_Wrapped(t, c.said));
                continue;
            }
            run_result r = Koru({option}, env);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        }
        c.undo();
        // The system was not disturbed.
        EXPECT_TRUE(e2e::At_Prompt(k.t));
    }

    // The server itself serves nobody but the user, whatever the modes say.
    if (root) {
        ASSERT_EQ(::chmod(runtime.path.c_str(), 0711), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
        ASSERT_EQ(::chmod(sock.c_str(), 0777), 0);
        EXPECT_TRUE(Stranger_Is_Turned_Away(sock, other));
        ::chmod(sock.c_str(), 0600);
        ::chmod(dir.c_str(), 0700);
        ::chmod(runtime.path.c_str(), 0700);
    }
    EXPECT_NE(List_Line(k.instance, env).find("attached since"), std::string::npos);
    Type_Line(k.t, "exit");
    EXPECT_EQ(k.t.Wait_Exit(10s), std::optional<int>(0)) << k.t.Dump();
    EXPECT_FALSE(Exists(sock));
    EXPECT_FALSE(Exists(dir + "/KORU_VT.ZEL@" + k.instance + ".lock"));
    if (!root)
        GTEST_SKIP() << "the cases of another user's socket and directory need root (to own files as another user)";
}

// A socket bound at path and left so (listening when asked), as a server
// leaves it when killed; -1 when it cannot be made.
int Bound_Socket(const std::string& path, bool listening) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof sa.sun_path) return -1;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || (listening && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What a stat of the path shows, to tell that nothing was changed there.
std::optional<std::pair<mode_t, ino_t>> File_Is(const std::string& path) {
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(st.st_mode & S_IFMT, st.st_ino);
}

// koru starts only where the system's socket can be made, so that it can
// be detached and attached again: anything else at the socket's name makes
// it refuse before touching anything, in one line naming the path; a
// killed server's socket is replaced, and a path longer than a socket
// address holds is used all the same.
TEST(Detach, KoruStartsOnlyWhereItsSocketCanBeMade) {
    const bool root = ::geteuid() == 0;
    int listener = -1;  // the "in use" case's, open while it runs
    auto Not_A_Socket = [](std::string kind) {
        return [kind](const std::string& p) {
            return "koru: not started: " + p + " is " + kind + ", not a socket (remove it)";
        };
    };
    struct start_case {
        const char* name;
        // What stands at the socket's path before koru starts (nullptr:
        // nothing); false when it cannot be set up.
        std::function<bool(const std::string& path)> make;
        int status;
        // The one line koru prints; "" when it starts.
        std::function<std::string(const std::string& path)> said;
        bool needs_root = false;
        bool long_path = false;          // a 57-character XDG_RUNTIME_DIR and a 49-character instance
        const char* instance = nullptr;  // nullptr: a fresh one
    } cases[] = {
        {"a regular file", [](const std::string& p) { return std::ofstream(p).good(); }, 4,
         Not_A_Socket("a regular file")},
        {"a directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }, 4,
         Not_A_Socket("a directory")},
        {"a symbolic link to a socket",
         [](const std::string& p) {
             int fd = Bound_Socket(p + ".real", false);
             if (fd >= 0) ::close(fd);
             return fd >= 0 && ::symlink((p + ".real").c_str(), p.c_str()) == 0;
         },
         4, Not_A_Socket("a symbolic link")},
        {"a fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, 4, Not_A_Socket("a fifo")},
        {"another user's socket",
         [](const std::string& p) {
             int fd = Bound_Socket(p, false);
             if (fd >= 0) ::close(fd);
             return fd >= 0 && ::lchown(p.c_str(), e2e::OTHER_UID, static_cast<gid_t>(-1)) == 0;
         },
         4,
         [](const std::string& p) {
             return "koru: not started: " + p + " is a socket of another user (owner " +
                    std::to_string(e2e::OTHER_UID) + "; remove it)";
         },
         true},
        {"a socket someone listens on", [&](const std::string& p) { return (listener = Bound_Socket(p, true)) >= 0; },
         4,
         [](const std::string& p) {
             return "koru: not started: " + p + " is in use by process " + std::to_string(::getpid());
         }},
        {"a killed server's socket",
         [](const std::string& p) {
             int fd = Bound_Socket(p, false);
             if (fd >= 0) ::close(fd);
             return fd >= 0;
         },
         0, nullptr},
        {"a path too long for a socket address", nullptr, 0, nullptr, false, true},
        {"an instance name with a '/'", nullptr, 4,
         [](const std::string&) {
             return std::string("koru: KORU_INSTANCE \"a/b\" cannot name a shared block (status 123)");
         },
         false, false, "a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;
        e2e::temp_dir runtime;
        ASSERT_FALSE(runtime.path.empty());
        ASSERT_EQ(::chmod(runtime.path.c_str(), 0700), 0);
        std::string xdg = runtime.path;
        std::string instance = c.instance ? c.instance : harness::Unique_Instance();
        if (c.long_path) {
            xdg += "/" + std::string(57 - xdg.size() - 1, 'x');
            ASSERT_EQ(::mkdir(xdg.c_str(), 0700), 0);
            instance += "-" + std::string(49 - instance.size() - 1, 'y');
            ASSERT_EQ(xdg.size(), 57u);
            ASSERT_EQ(instance.size(), 49u);
        }
        const std::string dir = xdg + "/koru";
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        const std::string sock = dir + "/" + platform::attach::socket_name(instance);
        const std::string lock = dir + "/KORU_VT.ZEL@" + instance + ".lock";
        if (c.long_path) {
            EXPECT_GT(sock.size() + 1, sizeof(sockaddr_un::sun_path));
        }
        if (c.make) {
            ASSERT_TRUE(c.make(sock));
        }
        const auto before = File_Is(sock);
        const auto env = Koru_Env(instance, {{"XDG_RUNTIME_DIR", xdg}});

        terminal t;
        ASSERT_TRUE(t.Start({KORU_PATH, "-2"}, ROWS, COLS, env));
        if (c.status != 0) {
            // Refused, and nothing touched: the terminal as it was, the
            // file left where it stood, no lock, no server.
            EXPECT_EQ(t.Wait_Exit(10s), std::optional<int>(c.status)) << t.Dump();
            const std::string line = c.said(sock);
            EXPECT_TRUE(Shows_Wrapped(t, line));
            const std::string screen = t.Screen_Text();
            EXPECT_EQ(screen.find("koru: "), screen.rfind("koru: ")) << "more than one line:\n" << t.Dump();
            EXPECT_TRUE(Restored(t));
            EXPECT_EQ(File_Is(sock), before);
            EXPECT_FALSE(Exists(lock));
            if (listener < 0) {
                EXPECT_EQ(harness::System_Server(dir, instance), -1);
            } else {
                ::close(listener);
            }
            listener = -1;
            continue;
        }
        // Started: the socket is the system's, and every command finds it.
        ASSERT_TRUE(Session_Ready(t, 1)) << t.Dump();
        const pid_t server = t.Server_Pid();
        ASSERT_GT(server, 0);
        EXPECT_NE(List_Line(instance, env).find(": 2 sessions, in front \"" + Title_Of(1) + "\", attached since "),
                  std::string::npos)
            << List_Line(instance, env);
        run_result detach = Koru({"--detach"}, env);
        EXPECT_EQ(detach.status, 0) << detach.err;
        EXPECT_EQ(t.Wait_Exit(10s), std::optional<int>(0)) << t.Dump();
        EXPECT_TRUE(Shows_Wrapped(t, "koru: detached (KORU_INSTANCE=" + instance + ")"));
        terminal back;
        ASSERT_TRUE(back.Start({KORU_PATH, "--attach"}, ROWS, COLS, env));
        ASSERT_TRUE(Session_Ready(back, 1)) << back.Dump();
        Type_Line(back, "exit");
        ASSERT_TRUE(Session_Ready(back, 2)) << back.Dump();
        Type_Line(back, "exit");
        EXPECT_EQ(back.Wait_Exit(10s), std::optional<int>(0)) << back.Dump();
        EXPECT_TRUE(back.Wait_For([&] { return ::kill(server, 0) != 0; }, 10s));
        EXPECT_FALSE(Exists(sock));
        EXPECT_FALSE(Exists(lock));
    }
    if (!root) GTEST_SKIP() << "the case of another user's socket needs root (to own a file as another user)";
}

// Asks the status on every connection still open: the server answers each,
// so none of them has been silent since, and one it refused is closed here.
// How many answered.
std::size_t Keep_Alive(std::vector<int>& fds) {
    std::size_t answered = 0;
    for (int& fd : fds) {
        if (fd < 0) continue;
        platform::attach::message m = {};
        m.version = platform::attach::VERSION;
        m.kind = platform::attach::MSG_STATUS;
        timeval tv = {10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::send(fd, &m, sizeof m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m) &&
            ::recv(fd, &m, sizeof m, 0) == static_cast<ssize_t>(sizeof m) &&
            m.kind == platform::attach::MSG_STATUS_IS) {
            ++answered;
            continue;
        }
        ::close(fd);
        fd = -1;
    }
    return answered;
}

// A runtime directory of a test's own, so that no other system of the user
// (another test's, stopped or busy) is listed with its own.
struct own_runtime {
    e2e::temp_dir dir;
    own_runtime() { ::chmod(dir.path.c_str(), 0700); }
    e2e::env_list Env() const { return {{"XDG_RUNTIME_DIR", dir.path}}; }
};

// Connections that say nothing are closed after a few seconds; while they
// hold every place the commands say that the server refused them, never
// that it is gone, and the system runs on.
TEST(Detach, IdleConnectionsAreClosedAndMeanwhileTheCommandsAreRefused) {
    own_runtime runtime;
    running k;
    ASSERT_TRUE(k.Start({}, false, runtime.Env()));
    const auto env = k.Env(runtime.Env());
    // The terminal the system is attached to came through the socket too.
    run_result detach = Koru({"--detach"}, env);
    ASSERT_EQ(detach.status, 0) << detach.err;
    ASSERT_EQ(k.t.Wait_Exit(10s), std::optional<int>(0));
    terminal front;
    ASSERT_TRUE(k.Attach(front, false, runtime.Env()));
    ASSERT_TRUE(Session_Ready(front, 1));
    const pid_t server = front.Server_Pid();
    ASSERT_GT(server, 0);

    // More connections than the server serves (32, the attached terminal's
    // among them). They keep their places, asking now and then.
    std::vector<int> idle;
    for (int i = 0; i < 33; ++i) {
        int fd = harness::Connect_Socket(front.User_Dir(), k.instance);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    ASSERT_EQ(Keep_Alive(idle), 31u);
    const std::string refused = "the session server (pid " + std::to_string(server) + ") refused: too many connections";
    EXPECT_EQ(List_Line(k.instance, env),
              k.instance + ": refused: too many connections, server pid " + std::to_string(server));
    ASSERT_EQ(Keep_Alive(idle), 31u);
    run_result d = Koru({"--detach"}, env);
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "koru: " + refused + "\n");
    ASSERT_EQ(Keep_Alive(idle), 31u);
    {
        terminal other;
        ASSERT_TRUE(other.Start({KORU_PATH, "--attach"}, ROWS, COLS, env));
        EXPECT_EQ(other.Wait_Exit(10s), std::optional<int>(1)) << other.Dump();
        EXPECT_TRUE(Shows_Wrapped(other, "koru: " + refused + ": not attached"));
        EXPECT_TRUE(Restored(other));
    }

    // Silent from now on, every one is closed in its time (the attached
    // terminal's connection, older than they are, is not).
    std::size_t open = std::count_if(idle.begin(), idle.end(), [](int fd) { return fd >= 0; });
    front.Wait_For(
        [&] {
            for (int& fd : idle) {
                pollfd p = {fd, POLLIN, 0};
                if (fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP)) {
                    ::close(fd);
                    fd = -1;
                    --open;
                }
            }
            return open == 0;
        },
        30s);
    EXPECT_EQ(open, 0u) << "connections still open";
    for (int fd : idle)
        if (fd >= 0) ::close(fd);
    Type_Line(front, "echo \"still:$((6 * 7)):\"");
    EXPECT_EQ(e2e::Echoed(front, "still"), std::optional<std::string>("42"));
    EXPECT_NE(List_Line(k.instance, env).find(": 1 session, in front \"" + Title_Of(1) + "\", attached since "),
              std::string::npos);
    run_result again = Koru({"--detach"}, env);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(front.Wait_Exit(10s), std::optional<int>(0)) << front.Dump();
    // The system ends with the terminals' destructors (SIGTERM to the server).
}

// A server that is stopped takes no question: the commands say that it did
// not answer, --list lists it as such, and what a command gave up on is not
// done once the server goes on.
TEST(Detach, AStoppedServerIsListedAsNotAnsweringAndTheCommandsSaySo) {
    own_runtime runtime;
    running k;
    ASSERT_TRUE(k.Start({}, false, runtime.Env()));
    const auto env = k.Env(runtime.Env());
    const pid_t server = k.t.Server_Pid();
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    ASSERT_TRUE(k.t.Wait_For([&] {
        auto p = e2e::Proc_Of(server);
        return p && p->state == 'T';
    }));
    const std::string silent = "the session server (pid " + std::to_string(server) + ", stopped) did not answer";
    EXPECT_EQ(List_Line(k.instance, env),
              k.instance + ": not answering, server pid " + std::to_string(server) + " (stopped)");
    run_result d = Koru({"--detach"}, env);
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "koru: " + silent + "\n");
    terminal other;
    ASSERT_TRUE(other.Start({KORU_PATH, "--attach"}, ROWS, COLS, env));
    EXPECT_EQ(other.Wait_Exit(15s), std::optional<int>(1)) << other.Dump();
    EXPECT_TRUE(Shows_Wrapped(other, "koru: " + silent + ": not attached"));
    EXPECT_TRUE(Restored(other));
    ASSERT_EQ(::kill(server, SIGCONT), 0);
    // Neither the detach nor the attach given up on was done: the keys of
    // the terminal it was attached to still reach the session.
    Type_Line(k.t, "echo \"after:$((6 * 7)):\"");
    EXPECT_EQ(e2e::Echoed(k.t, "after"), std::optional<std::string>("42"));
    EXPECT_NE(List_Line(k.instance, env).find(": 1 session, in front \"" + Title_Of(1) + "\", attached since "),
              std::string::npos)
        << List_Line(k.instance, env);
    Type_Line(k.t, "exit");
    EXPECT_EQ(k.t.Wait_Exit(10s), std::optional<int>(0)) << k.t.Dump();
    EXPECT_TRUE(Restored(k.t));
}

}  // namespace
