// koru against what it should not trust: a names file that is no plain
// readable file (a directory, one without read permission, a FIFO that would
// block an open, a huge one), and the shells of its sessions, which must not
// see or reach the server's control channel.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "tests/e2e/e2e_util.h"
#include "tests/read_file.h"

namespace {

using e2e::Koru_Env;
using e2e::Type;
using e2e::Type_Line;
using harness::terminal;
using tests::Read_File;
using namespace std::chrono_literals;

using e2e::COLS;
using e2e::OTHER_UID;
using e2e::ROWS;

std::string F1_Key(const terminal& t) {
    if (!e2e::Kitty_Events(t)) return harness::legacy_func('P', 1);
    return harness::kitty_func('P', 1) + harness::kitty_func('P', 1, 0, harness::KEY_RELEASE);
}

bool Have_Setpriv() { return ::access("/usr/bin/setpriv", X_OK) == 0; }

// What the names file is, how it is made in dir, and what must hold of it
// after koru has tried to write it back.
struct names_case {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool as_nobody_when_root;  // root reads and writes anything: drop to another user
    std::string f1_text;       // what the pop-up shows for F1 after the start
    bool write_fails;
    std::function<std::string(const std::string& path)> unchanged;  // "" when it is, else why not
};

void PrintTo(const names_case& c, std::ostream* os) { *os << c.name; }

std::string Still_Directory(const std::string& path) {
    return std::filesystem::is_directory(path) ? "" : "no longer a directory";
}

std::string Still_Fifo(const std::string& path) { return std::filesystem::is_fifo(path) ? "" : "no longer a FIFO"; }

const std::string SECRET = "set F1 not-for-koru\n";

std::string Still_Unreadable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "gone";
    if ((st.st_mode & 0777) != 0) return "mode is now " + std::to_string(st.st_mode & 0777);
    if (Read_File(path) != SECRET) return "its text changed to \"" + Read_File(path) + "\"";
    return "";
}

// 50 MB of set lines: a block of letter lines, again and again, each time
// after an F1 line; the last line sets F1 once more.
const std::string LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
std::string Huge_Text(int i) { return "line " + std::to_string(i) + " " + std::string(60, 'h'); }
int Huge_Block_Lines() {
    std::size_t size = 0;
    int i = 0;
    for (; size < (1u << 20); ++i) size += 7 + Huge_Text(i).size();
    return i;
}

void Make_Huge(const std::string& path) {
    std::ofstream f(path, std::ios::binary);
    std::string block;
    const int lines = Huge_Block_Lines();
    for (int i = 0; i < lines; ++i)
        block +=
            "set " + std::string(1, LETTERS[static_cast<std::size_t>(i) % LETTERS.size()]) + " " + Huge_Text(i) + "\n";
    for (int i = 0; i < 50; ++i) f << "set F1 early-" << i << "\n" << block;
    f << "set F1 last-of-the-huge-file\n";
}

// The file as koru writes it back after F1 was edited to f1: every letter
// holds the text of its last line.
std::string Huge_Written(const std::string& f1) {
    std::string s = "set F1 " + f1 + "\n";
    const int lines = Huge_Block_Lines();
    for (std::size_t k = 0; k < LETTERS.size(); ++k) {
        int last = lines - 1;
        while (last % static_cast<int>(LETTERS.size()) != static_cast<int>(k)) --last;
        s += "set  " + std::string(1, LETTERS[k]) + " " + Huge_Text(last) + "\n";
    }
    return s;
}

const names_case names_cases[] = {
    {"Directory", [](const std::string& p) { std::filesystem::create_directory(p); }, false, "", true, Still_Directory},
    {"Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false, "", true, Still_Fifo},
    {"Unreadable",
     [](const std::string& p) {
         std::ofstream(p) << SECRET;
         if (::geteuid() == 0) {
             ASSERT_EQ(::chown(p.c_str(), OTHER_UID, OTHER_UID), 0);
         }
         ASSERT_EQ(::chmod(p.c_str(), 0), 0);
     },
     true, "", true, Still_Unreadable},
    {"Huge", Make_Huge, false, "last-of-the-huge-file", false, nullptr},
};

class KoruHostileNames : public testing::TestWithParam<names_case> {};

TEST_P(KoruHostileNames, KoruStartsWithoutItAndWriteBackFailsWhereItCannotWrite) {
    const auto& c = GetParam();
    const bool drop = c.as_nobody_when_root && ::geteuid() == 0;
    if (drop && !Have_Setpriv()) GTEST_SKIP() << "running as root, and no setpriv to run koru as another user";
    // The other user may not reach the build tree: it runs copies.
    std::optional<e2e::programs_for> copies;
    std::string koru = KORU_PATH;
    if (drop) {
        // koru finds nima and the pty holder beside itself.
        copies.emplace(OTHER_UID, std::vector<std::string>{KORU_PATH, NIMA_PATH, KORU_PTY_PATH});
        if (!copies->why_not.empty()) GTEST_SKIP() << copies->why_not;
        koru = *copies / "koru";
    }
    char tmpl[] = "/tmp/koru_names_hostile_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct remover {
        std::string dir;
        ~remover() {
            ::chmod((dir + "/names").c_str(), 0600);
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } remove_dir{dir};
    if (drop) {
        ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    }
    const std::string path = dir + "/names";
    c.make(path);
    if (HasFatalFailure()) return;

    std::vector<std::string> argv;
    if (drop) {
        const std::string id = std::to_string(OTHER_UID);
        argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    }
    argv.insert(argv.end(), {"/bin/sh", "-c", "cd '" + dir + "' && exec '" + koru + "' -Q names"});
    {
        terminal t;
        ASSERT_TRUE(t.Start(argv, ROWS, COLS, Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}})));
        ASSERT_TRUE(e2e::Title_Becomes(t, "Nim Session <1>", 20s));
        ASSERT_TRUE(e2e::At_Prompt(t));

        // F1's row (row 6, label at column 17) shows what the file gave.
        t.Send(e2e::Ctrl_Lshift_F1(t));
        ASSERT_TRUE(t.Screen_Shows("session 1"));
        auto f1_row = [&](const std::string& text) {
            const std::string want = text.empty() ? "F1" : "F1 " + text;
            return t.Screen_Holds([&] { return t.Row_Text(6) == std::string(17, ' ') + want; },
                                  "F1's text \"" + text + "\"");
        };
        EXPECT_TRUE(f1_row(c.f1_text));
        EXPECT_EQ(t.Screen_Text().find("not-for-koru"), std::string::npos) << t.Dump();
        // An edit makes the names dirty; closing asks koru to write them.
        t.Send(F1_Key(t));
        Type(t, "x");
        ASSERT_TRUE(f1_row("x" + c.f1_text));  // typed in front of the text
        Type(t, "\x1b");
        ASSERT_TRUE(t.Screen_Holds([&] { return t.Screen_Text().find("session 1") == std::string::npos; },
                                   "the pop-up closed"));
        if (!c.write_fails) {
            // Written at once on the request: the table as it stands now.
            EXPECT_TRUE(t.Screen_Holds([&] { return Read_File(path) == Huge_Written("x" + c.f1_text); },
                                       "the names file written back"))
                << Read_File(path).substr(0, 400);
        }

        // The menu offers the write while the names are still unsaved.
        t.Send(e2e::Ctrl_Lshift_F1(t));
        ASSERT_TRUE(t.Screen_Shows("session 1"));
        Type(t, "0");
        const std::string prompt = c.write_fails ? "Write Quit Esc Session #" : "Quit Esc Session #";
        ASSERT_TRUE(t.Screen_Holds([&] { return t.Row_Text(t.Cursor().first) == prompt; }, "the menu prompt"));
        if (c.write_fails) {
            Type(t, "w");
            ASSERT_TRUE(t.Screen_Shows("Write failed"));
            int failed = e2e::Row_Starting(t, "Write failed");
            EXPECT_EQ(t.Row_Text(failed), "Write failed") << t.Dump();
            EXPECT_TRUE(t.Screen_Holds([&] { return t.Row_Text(t.Cursor().first) == prompt; }, "the prompt again"));
            EXPECT_EQ(c.unchanged(path), "");
        }
        Type(t, "\x1b");
        ASSERT_TRUE(e2e::Title_Becomes(t, "Nim Session <1>"));
        ASSERT_TRUE(e2e::At_Prompt(t));
        Type_Line(t, "exit");
        EXPECT_EQ(t.Wait_Exit(10s), 0) << t.Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Files, KoruHostileNames, testing::ValuesIn(names_cases),
                         [](const testing::TestParamInfo<names_case>& i) { return i.param.name; });

// What a process holds: its descriptors' targets and its environment.
std::vector<std::string> Fd_Targets(pid_t pid) {
    std::vector<std::string> targets;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec) targets.push_back(e.path().filename().string() + " -> " + target.string());
    }
    return targets;
}

std::vector<std::string> Environment(pid_t pid) {
    std::string all = Read_File("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> vars;
    for (std::size_t at = 0; at < all.size();) {
        auto end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        vars.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return vars;
}

// A descriptor that reaches the server: a socket (the control channel) or
// the master side of a pty (another session's keys and screen).
bool Reaches_Server(const std::string& fd_target) {
    return fd_target.find("socket:") != std::string::npos || fd_target.ends_with("/dev/ptmx") ||
           fd_target.find("/dev/pts/ptmx") != std::string::npos;
}

TEST(KoruHostileAccess, ShellsHoldNoChannelDescriptorAndNoChannelVariable) {
    terminal t;
    ASSERT_TRUE(t.Start({KORU_PATH, "-2"}, ROWS, COLS, Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}})));
    ASSERT_TRUE(e2e::Title_Becomes(t, "Nim Session <1>"));
    ASSERT_TRUE(e2e::At_Prompt(t));

    // From inside: the shell itself ($$), and a program it starts (self).
    Type_Line(t, "echo; echo \"fd:$(ls -l /proc/$$/fd | grep -c -e socket -e ptmx):\"");
    EXPECT_EQ(e2e::Echoed(t, "fd"), "0") << t.Dump();
    Type_Line(t, "echo; echo \"child:$(ls -l /proc/self/fd | grep -c -e socket -e ptmx):\"");
    EXPECT_EQ(e2e::Echoed(t, "child"), "0") << t.Dump();
    Type_Line(t, "echo; echo \"env:$(env | grep -c KORU_CHANNEL):\"");
    EXPECT_EQ(e2e::Echoed(t, "env"), "0") << t.Dump();
    ASSERT_TRUE(e2e::At_Prompt(t));

    // From outside, every session: nima holds its channel (so the check
    // below would see one), its shell does not.
    auto nimas = e2e::Children_Running(t.Server_Pid(), NIMA_PATH);
    ASSERT_EQ(nimas.size(), 2u) << e2e::Describe(e2e::Descendants(t.Server_Pid()));
    for (const auto& n : nimas) {
        auto held = Fd_Targets(n.pid);
        EXPECT_TRUE(std::any_of(held.begin(), held.end(),
                                [](const std::string& f) { return f.find("socket:") != std::string::npos; }))
            << "nima " << n.pid << " holds no socket";
        for (const auto& shell : e2e::Descendants(n.pid)) {
            for (const auto& f : Fd_Targets(shell.pid))
                EXPECT_FALSE(Reaches_Server(f)) << e2e::Describe({shell}) << "holds " << f;
            for (const auto& v : Environment(shell.pid))
                EXPECT_FALSE(v.starts_with("KORU_CHANNEL=")) << e2e::Describe({shell}) << "has " << v;
        }
    }
}

}  // namespace
