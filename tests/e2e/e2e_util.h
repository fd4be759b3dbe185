// Helpers of the end-to-end tests: koru's environment, typing in either
// keyboard protocol, the hot keys, a session that answers, the menu's status
// listing, and the processes of a running system as /proc shows them.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/read_file.h"

namespace e2e {

// The size of the user's terminal in every end-to-end test.
inline constexpr int ROWS = 25;
inline constexpr int COLS = 80;

// The title koru gives session n by default.
inline std::string Title_Of(int n) { return "Nim Session <" + std::to_string(n) + ">"; }

using namespace std::chrono_literals;
using env_list = std::vector<std::pair<std::string, std::string>>;

// The prompt of every session's shell, and how a screen row shows it (rows
// lose their trailing blanks).
inline constexpr std::string_view PROMPT = "sh$ ";
inline constexpr std::string_view PROMPT_SHOWN = "sh$";

// /bin/sh as the shell, a plain prompt and no start-up file, under the
// instance given.
inline env_list Koru_Env(const std::string& instance, env_list extra = {}) {
    env_list env = {{"KORU_INSTANCE", instance}, {"SHELL", "/bin/sh"}, {"PS1", std::string(PROMPT)}, {"ENV", ""}};
    for (auto& kv : extra) env.push_back(std::move(kv));
    return env;
}

inline std::string Protocol_Name(bool kitty) { return kitty ? "Kitty" : "Legacy"; }

// Text as this terminal sends it with the flags the server has pushed now.
inline void Type(harness::terminal& t, std::string_view ascii) { t.Send(harness::kitty_type(ascii, t.Kitty_Flags())); }
inline void Type_Line(harness::terminal& t, std::string_view command) { Type(t, std::string(command) + "\r"); }

inline bool Kitty_Events(const harness::terminal& t) { return (t.Kitty_Flags() & (1 | 2 | 8)) == (1 | 2 | 8); }

// A key with Ctrl and left Shift held: the pop-up hot key. letter is
// lower case.
inline std::string Ctrl_Lshift_Letter(const harness::terminal& t, char letter) {
    const int mods = harness::MOD_CTRL | harness::MOD_SHIFT;
    if (Kitty_Events(t))
        return harness::kitty_ctrl_lshift(harness::kitty_key(letter, mods),
                                          harness::kitty_key(letter, mods, harness::KEY_RELEASE));
    return harness::modify_other_key(letter - 'a' + 'A', mods);
}
inline std::string Ctrl_Lshift_F1(const harness::terminal& t) {
    return Kitty_Events(t) ? harness::KITTY_CTRL_LSHIFT_F1 : harness::LEGACY_CTRL_SHIFT_F1;
}

// Alt with a functional key of "CSI number ~": PgUp 5 is Print Screen, PgDn 6
// is SysRq.
inline std::string Alt_Func(const harness::terminal& t, int number) {
    if (!Kitty_Events(t)) return harness::legacy_func('~', number, harness::MOD_ALT);
    return harness::kitty_key(harness::K_LEFT_ALT) + harness::kitty_func('~', number, harness::MOD_ALT) +
           harness::kitty_func('~', number, harness::MOD_ALT, harness::KEY_RELEASE) +
           harness::kitty_key(harness::K_LEFT_ALT, harness::MOD_ALT, harness::KEY_RELEASE);
}
inline std::string Print_Screen(const harness::terminal& t) { return Alt_Func(t, 5); }
inline std::string Sys_Rq(const harness::terminal& t) { return Alt_Func(t, 6); }

inline int Row_Starting(const harness::terminal& t, std::string_view prefix) {
    for (int row = 0; row < t.Rows(); ++row)
        if (t.Row_Text(row).starts_with(prefix)) return row;
    return -1;
}

inline ::testing::AssertionResult Title_Becomes(harness::terminal& t, const std::string& title,
                                                std::chrono::milliseconds timeout = harness::WAIT_LIMIT) {
    return t.Screen_Holds([&] { return t.Title() == title; }, "title \"" + title + "\"", timeout);
}

// The shell in front waits at its prompt: the cursor stands right after a
// prompt alone on its row. Lines typed before it would be echoed ahead of
// the prompt.
inline ::testing::AssertionResult At_Prompt(harness::terminal& t,
                                            std::chrono::milliseconds timeout = harness::WAIT_LIMIT) {
    return t.Screen_Holds(
        [&] {
            auto [row, col] = t.Cursor();
            return t.Row_Text(row) == PROMPT_SHOWN && col == static_cast<int>(PROMPT.size());
        },
        "the cursor after a prompt", timeout);
}

// The output line of `echo "tag:...:"` (the command line itself starts
// with the prompt): what stands between the colons.
inline std::optional<std::string> Echoed(harness::terminal& t, std::string_view tag,
                                         std::chrono::milliseconds timeout = harness::WAIT_LIMIT) {
    std::string prefix = std::string(tag) + ":";
    std::optional<std::string> got;
    t.Wait_For(
        [&] {
            int row = Row_Starting(t, prefix);
            if (row < 0) return false;
            std::string text = t.Row_Text(row).substr(prefix.size());
            auto end = text.find(':');
            if (end == std::string::npos) return false;
            got = text.substr(0, end);
            return true;
        },
        timeout);
    return got;
}

// Session n is in front (its title shown) and its shell takes a typed
// line, as session n: its SESSION has the digit. Leaves the shell back at
// its prompt, so that a line typed next runs on a row of its own.
inline ::testing::AssertionResult Session_Answers(harness::terminal& t, int n, const std::string& tag) {
    if (auto r = Title_Becomes(t, Title_Of(n)); !r) return r;
    if (auto r = At_Prompt(t); !r) return r;
    Type_Line(t, "echo \"" + tag + ":${SESSION-unset}:\"");
    auto got = Echoed(t, tag);
    if (got == std::to_string(n)) return At_Prompt(t);
    return ::testing::AssertionFailure() << "session " << n << " answered " << (got ? *got : "nothing") << "\n"
                                         << t.Dump();
}

// The pid the front session's shell reports for itself, once it is back at
// its prompt.
inline std::optional<pid_t> Front_Shell_Pid(harness::terminal& t, const std::string& tag) {
    if (!At_Prompt(t)) return std::nullopt;
    Type_Line(t, "echo \"" + tag + ":$$:\"");
    auto got = Echoed(t, tag);
    if (!got || !At_Prompt(t)) return std::nullopt;
    return static_cast<pid_t>(std::stol(*got));
}

// One line of koru's status listing.
struct listing_line {
    int session = 0;
    unsigned sid = 0, pid = 0, kid_pid = 0, stat = 0;
};

// The listing's lines on the screen, each parsed and checked to be printed
// exactly in the listing's format; a line that is not fails the test.
inline std::vector<listing_line> Listing(const harness::terminal& t) {
    std::vector<listing_line> lines;
    for (int row = 0; row < t.Rows(); ++row) {
        std::string text = t.Row_Text(row);
        if (!text.starts_with("Sess # ")) continue;
        listing_line l;
        if (std::sscanf(text.c_str(), "Sess # %d  Sid %x  Pid %x  KidPid%x  stat %x", &l.session, &l.sid, &l.pid,
                        &l.kid_pid, &l.stat) != 5) {
            ADD_FAILURE() << "not a listing line: \"" << text << "\"";
            continue;
        }
        char again[128];
        std::snprintf(again, sizeof again, "Sess # %d  Sid %4x  Pid %4x  KidPid%4x  stat %x", l.session, l.sid, l.pid,
                      l.kid_pid, l.stat);
        EXPECT_EQ(text, again) << "row " << row;
        lines.push_back(l);
    }
    return lines;
}

// koru's menu through the pop-up of session n: the pop-up hot key (given as
// the bytes the terminal sends), then 0. Leaves the cursor after the menu's
// prompt.
inline ::testing::AssertionResult Open_Menu(harness::terminal& t, const std::string& popup_key, int n) {
    t.Send(popup_key);
    if (auto r = t.Screen_Shows("session " + std::to_string(n)); !r) return r;
    Type(t, "0");
    // The prompt's blank is trailing: the cursor stands after it.
    return t.Screen_Holds(
        [&] {
            auto [row, col] = t.Cursor();
            return t.Row_Text(row) == "Quit Esc Session #" && col == 19;
        },
        "the menu prompt");
}

// A directory of its own for a test's files, removed with everything in it.
struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/koru_e2e_XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
};

// The second user of the tests that need one (they run as root): "nobody".
inline constexpr uid_t OTHER_UID = 65534;

// Copies of built programs that another user can run wherever the build
// tree lies (a checkout in a 0700 home is closed to every other user): a
// fresh directory under /tmp, mode 0755, with a 0755 copy of each program,
// removed with its contents at the end. The copies keep their file names,
// so a program that looks for another beside itself (koru for nima) finds
// it. why_not says, when it is not empty, why the user cannot run them.
struct programs_for {
    std::string dir;
    std::string why_not;

    programs_for(uid_t uid, const std::vector<std::string>& programs) {
        namespace fs = std::filesystem;
        char tmpl[] = "/tmp/koru_programs_XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            why_not = "cannot make a directory under /tmp for the program copies";
            return;
        }
        dir = tmpl;
        std::error_code ec;
        fs::permissions(dir, fs::perms(0755), ec);
        for (const auto& program : programs) {
            const std::string copy = *this / fs::path(program).filename().string();
            if (!ec) fs::copy_file(program, copy, ec);
            if (!ec) fs::permissions(copy, fs::perms(0755), ec);
        }
        if (ec) {
            why_not = "cannot copy the programs into " + dir + ": " + ec.message();
            return;
        }
        // Whether the user reaches them is the kernel's say (the modes of
        // /tmp and of every directory above): ask it as that user.
        const pid_t kid = ::fork();
        if (kid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(2);
            for (const auto& program : programs)
                if (::access((*this / fs::path(program).filename().string()).c_str(), X_OK) != 0) ::_exit(1);
            ::_exit(0);
        }
        int status = 0;
        if (kid < 0 || ::waitpid(kid, &status, 0) != kid || !WIFEXITED(status)) {
            why_not = "cannot check what user " + std::to_string(uid) + " may run";
        } else if (WEXITSTATUS(status) == 2) {
            why_not = "cannot become user " + std::to_string(uid) + " (not root?)";
        } else if (WEXITSTATUS(status) != 0) {
            why_not = "user " + std::to_string(uid) + " cannot run the program copies in " + dir +
                      " (is a directory above it closed to that user?)";
        }
    }
    ~programs_for() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    programs_for(const programs_for&) = delete;
    programs_for& operator=(const programs_for&) = delete;

    std::string operator/(const std::string& name) const { return dir + "/" + name; }
};

// A process as /proc shows it; the start time tells a reused pid apart.
struct proc {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?';
    unsigned long long start = 0;
};

inline std::optional<proc> Proc_Of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return std::nullopt;
    // The name in parentheses may hold anything, blanks and parentheses too.
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    proc p;
    p.pid = pid;
    std::string field;
    rest >> p.state >> p.ppid;
    for (int i = 5; i <= 21 && rest >> field; ++i) {
    }
    rest >> p.start;
    if (!rest) return std::nullopt;
    return p;
}

// Ended: gone, a zombie nobody has reaped yet, or the pid taken by another.
inline bool Proc_Alive(const proc& p) {
    auto now = Proc_Of(p.pid);
    return now && now->start == p.start && now->state != 'Z' && now->state != 'X';
}

// Ended with every thread: its descriptors are closed. A thread-group
// leader turns zombie while its other threads may still be tearing down,
// with the descriptors (a monitor's channel) still open.
inline bool Proc_Finished(const proc& p) {
    if (Proc_Alive(p)) return false;
    std::error_code ec;
    std::size_t threads = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++threads;
    return threads <= 1;
}

inline std::vector<proc> Children(pid_t parent) {
    std::vector<proc> kids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto p = Proc_Of(static_cast<pid_t>(std::stol(name)));
        if (p && p->ppid == parent && p->state != 'Z') kids.push_back(*p);
    }
    return kids;
}

inline std::vector<proc> Descendants(pid_t root) {
    std::vector<proc> all;
    std::vector<pid_t> todo = {root};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        for (const auto& k : Children(p)) {
            all.push_back(k);
            todo.push_back(k.pid);
        }
    }
    return all;
}

inline std::string Exe_Of(pid_t pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : target.string();
}

inline bool Same_File(const std::string& a, const std::string& b) {
    std::error_code ec;
    return !a.empty() && !b.empty() && std::filesystem::equivalent(a, b, ec);
}

// The server's children running the program at path: koru (session 0's
// program, forked from the server's process) or the sessions' nima.
// A session's pty holder: the server's child that only waits for the
// session's program and what it leaves behind.
inline bool Is_Pty_Holder(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    return std::getline(f, comm) && comm == "koru-pty";
}

// The session programs of a server that run path: session 0's program is
// the server's child, every other one the child of its session's pty holder.
inline std::vector<proc> Children_Running(pid_t server, const std::string& path) {
    std::vector<proc> found;
    for (const auto& k : Children(server)) {
        if (!Is_Pty_Holder(k.pid)) {
            if (Same_File(Exe_Of(k.pid), path)) found.push_back(k);
            continue;
        }
        for (const auto& g : Children(k.pid))
            if (Same_File(Exe_Of(g.pid), path)) found.push_back(g);
    }
    return found;
}

// Waits until every process is gone; the survivors otherwise.
inline std::vector<proc> Survivors(harness::terminal& t, const std::vector<proc>& procs,
                                   std::chrono::milliseconds timeout = harness::WAIT_LIMIT) {
    std::vector<proc> left;
    t.Wait_For(
        [&] {
            left.clear();
            for (const auto& p : procs)
                if (Proc_Alive(p)) left.push_back(p);
            return left.empty();
        },
        timeout);
    return left;
}

inline std::string Describe(const std::vector<proc>& procs) {
    std::string s;
    for (const auto& p : procs) {
        std::string cmd = tests::Read_File("/proc/" + std::to_string(p.pid) + "/cmdline");
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        s += std::to_string(p.pid) + " (" + cmd + ") ";
    }
    return s;
}

}  // namespace e2e
