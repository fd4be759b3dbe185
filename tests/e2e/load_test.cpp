// koru under load on a real terminal: nine sessions, eight of them printing
// without pause, while the user types into the one in front and switches
// between them; and a paste of a megabyte of text through nima's monitor.
// Nothing typed may be lost or reordered, switching must still answer, and
// the server's memory must not grow with the output it takes in.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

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
using e2e::ROWS;

using e2e::Title_Of;

// What session n prints, row after row, while it floods.
std::string Flood_Text(int n) { return "flood-" + std::to_string(n); }

// A field of /proc/<pid>/status in kB, e.g. "VmRSS"; -1 when not there.
long Status_Kb(pid_t pid, const std::string& field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Bytes a process has written so far (its pty output, for `yes`).
unsigned long long Written(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    unsigned long long value = 0;
    while (f >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

std::string Comm_Of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// Session n is in front: its title, and most of its rows its flood's text.
::testing::AssertionResult Shows_Flood(terminal& t, int n, std::chrono::milliseconds timeout = harness::WAIT_LIMIT) {
    if (auto r = e2e::Title_Becomes(t, Title_Of(n), timeout); !r) return r;
    return t.Screen_Holds(
        [&] {
            int rows = 0;
            for (int row = 0; row < t.Rows(); ++row) rows += t.Row_Text(row) == Flood_Text(n);
            return rows >= t.Rows() - 3;
        },
        "the screen of session " + std::to_string(n) + " flooding", timeout);
}

// koru -9 in a directory of its own, sessions 2-9 each running `yes` in the
// foreground of its screen, session 1 in front at its prompt.
class Flooded {
protected:
    void Start_Flooded(bool kitty, e2e::env_list extra = {}) {
        extra.push_back({"SESSION", "0"});
        char tmpl[] = "/tmp/koru_load_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        t = std::make_unique<terminal>();
        t->Set_Kitty_Protocol(kitty);
        ASSERT_TRUE(t->Start({"/bin/sh", "-c", "cd '" + dir + "' && exec '" + KORU_PATH + "' -9"}, ROWS, COLS,
                             Koru_Env(harness::Unique_Instance(), extra)));
        ASSERT_TRUE(e2e::Title_Becomes(*t, Title_Of(1), 20s));
        ASSERT_TRUE(e2e::At_Prompt(*t));
        // SysRq goes to the next live session: 2, 3, ... 9, then round to 1.
        for (int n = 2; n <= 9; ++n) {
            t->Send(e2e::Sys_Rq(*t));
            ASSERT_TRUE(e2e::Title_Becomes(*t, Title_Of(n)));
            ASSERT_TRUE(e2e::At_Prompt(*t));
            Type_Line(*t, "yes " + Flood_Text(n));
            ASSERT_TRUE(Shows_Flood(*t, n));
        }
        t->Send(e2e::Sys_Rq(*t));
        ASSERT_TRUE(e2e::Title_Becomes(*t, Title_Of(1)));
        ASSERT_TRUE(e2e::At_Prompt(*t));
        ASSERT_TRUE(t->Wait_For([&] { return Floods().size() == 8; }))
            << e2e::Describe(e2e::Descendants(t->Server_Pid()));
    }

    // The `yes` processes of the sessions.
    std::vector<pid_t> Floods() const {
        std::vector<pid_t> pids;
        for (const auto& p : e2e::Descendants(t->Server_Pid()))
            if (Comm_Of(p.pid) == "yes") pids.push_back(p.pid);
        return pids;
    }
    unsigned long long Flood_Bytes() const {
        unsigned long long sum = 0;
        for (pid_t p : Floods()) sum += Written(p);
        return sum;
    }

    // The server ends under load as it does otherwise: every session and
    // every process in them goes with it.
    void Stop() {
        if (!t || t->Pid() <= 0) return;
        auto all = e2e::Descendants(t->Server_Pid());
        ::kill(t->Server_Pid(), SIGTERM);
        EXPECT_EQ(t->Wait_Exit(10s), 128 + SIGTERM) << t->Dump();
        auto left = e2e::Survivors(*t, all);
        EXPECT_TRUE(left.empty()) << "left behind: " << e2e::Describe(left);
        for (const auto& p : left) ::kill(p.pid, SIGKILL);
        t.reset();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    std::string dir;
    std::unique_ptr<terminal> t;
};

class KoruLoad : public Flooded, public testing::TestWithParam<bool> {
protected:
    void SetUp() override { Start_Flooded(GetParam()); }
    void TearDown() override { Stop(); }
};

// A text of every printable character, in lines of several lengths, each
// numbered so that a lost or moved key shows where.
std::string Known_Text(int lines) {
    std::string s;
    for (int i = 0; i < lines; ++i) {
        s += std::to_string(i) + ":";
        for (int k = 0; k < 10 + (i * 7) % 60; ++k) s += static_cast<char>(' ' + (i * 31 + k) % 95);
        s += "\n";
    }
    return s;
}

TEST_P(KoruLoad, KeysTypedInFrontArriveCompleteAndInOrder) {
    const std::string text = Known_Text(12);
    ASSERT_GT(text.size(), 400u);
    Type_Line(*t, "cat > keys.txt");
    std::string keys = text;
    for (char& c : keys)
        if (c == '\n') c = '\r';  // Enter
    Type(*t, keys + "\x04");      // and Ctrl-D on the empty line ends cat
    // Typed ahead: the shell reads it once cat has ended.
    Type_Line(*t, "echo; echo \"done:$(wc -c < keys.txt):\"");
    EXPECT_EQ(e2e::Echoed(*t, "done", 20s), std::to_string(text.size())) << t->Dump();
    EXPECT_EQ(Read_File(dir + "/keys.txt"), text) << t->Dump();
    // The others flooded all along.
    EXPECT_EQ(Floods().size(), 8u);
}

TEST_P(KoruLoad, SwitchingAnswersWhileTheOthersFlood) {
    // The pop-up's digit, then back with Print Screen (Alt+PgUp).
    t->Send(e2e::Ctrl_Lshift_F1(*t));
    ASSERT_TRUE(t->Screen_Shows("session 1"));
    Type(*t, "5");
    ASSERT_TRUE(Shows_Flood(*t, 5));
    t->Send(e2e::Print_Screen(*t));
    ASSERT_TRUE(e2e::Title_Becomes(*t, Title_Of(1)));
    ASSERT_TRUE(e2e::At_Prompt(*t));
    // SysRq (Alt+PgDn) from flood to flood, and Print Screen back through
    // the one before.
    t->Send(e2e::Sys_Rq(*t));
    ASSERT_TRUE(Shows_Flood(*t, 2));
    t->Send(e2e::Sys_Rq(*t));
    ASSERT_TRUE(Shows_Flood(*t, 3));
    t->Send(e2e::Print_Screen(*t));
    ASSERT_TRUE(Shows_Flood(*t, 2));
    // The pop-up over a flooding screen takes its digit.
    t->Send(e2e::Ctrl_Lshift_F1(*t));
    Type(*t, "1");
    ASSERT_TRUE(e2e::Title_Becomes(*t, Title_Of(1)));
    ASSERT_TRUE(e2e::At_Prompt(*t));
    Type_Line(*t, "echo \"front:$SESSION:\"");
    EXPECT_EQ(e2e::Echoed(*t, "front"), "1") << t->Dump();
}

INSTANTIATE_TEST_SUITE_P(Protocols, KoruLoad, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return e2e::Protocol_Name(i.param); });

class KoruLoadMemory : public Flooded, public testing::Test {
protected:
    // No history: it keeps rows by design, up to its own bound.
    void SetUp() override { Start_Flooded(false, {{"KORU_HISTORY", "0"}}); }
    void TearDown() override { Stop(); }
};

TEST_F(KoruLoadMemory, ServerStaysBoundedAndDoesNotGrowWithTheOutput) {
    const pid_t server = t->Server_Pid();
    // Past the start, where buffers and screens settle.
    const auto start = Flood_Bytes();
    ASSERT_TRUE(t->Wait_For([&] { return Flood_Bytes() >= start + (8u << 20); }, 30s))
        << "the sessions printed only " << Flood_Bytes() - start << " bytes";
    const long rss_before = Status_Kb(server, "VmRSS");
    ASSERT_GT(rss_before, 0);
    // Four times as much again: a server that kept any of it (a scroll-back
    // of its rows, a queue of output) grows by far more than the margin.
    const auto middle = Flood_Bytes();
    ASSERT_TRUE(t->Wait_For([&] { return Flood_Bytes() >= middle + (32u << 20); }, 60s))
        << "the sessions printed only " << Flood_Bytes() - middle << " bytes";
    const long rss_after = Status_Kb(server, "VmRSS");
    const long peak = Status_Kb(server, "VmHWM");
    EXPECT_LT(rss_after - rss_before, 16 * 1024) << "VmRSS " << rss_before << " kB, then " << rss_after << " kB";
    EXPECT_LT(peak, 200 * 1024) << "VmHWM " << peak << " kB";
    // And it still answers.
    Type_Line(*t, "echo \"alive:$SESSION:\"");
    EXPECT_EQ(e2e::Echoed(*t, "alive"), "1") << t->Dump();
}

// A paste as the terminal sends it: the text as it stands, line ends as
// carriage returns, bracketed as the server asked the terminal to. Every
// byte makes its way through nima's monitor as a record of text, in both
// keyboard protocols.
struct paste_case {
    bool kitty;
    std::size_t bytes;
};

void PrintTo(const paste_case& c, std::ostream* os) { *os << e2e::Protocol_Name(c.kitty) << " " << c.bytes; }

class KoruLoadPaste : public testing::TestWithParam<paste_case> {};

TEST_P(KoruLoadPaste, ArrivesCompleteAndInOrderThroughNima) {
    char tmpl[] = "/tmp/koru_paste_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct remover {
        std::string dir;
        ~remover() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } remove_dir{dir};
    // Lines well below the line discipline's 4096 bytes.
    std::string text;
    for (int i = 0; text.size() < GetParam().bytes; ++i) {
        text += std::to_string(i) + " ";
        for (int k = 0; k < (i * 37) % 900; ++k) text += static_cast<char>(' ' + (i + k * 13) % 95);
        text += "\n";
    }
    {
        terminal t;
        t.Set_Kitty_Protocol(GetParam().kitty);
        ASSERT_TRUE(t.Start({"/bin/sh", "-c", "cd '" + dir + "' && exec '" + KORU_PATH + "'"}, ROWS, COLS,
                            Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}})));
        ASSERT_TRUE(e2e::Title_Becomes(t, Title_Of(1)));
        ASSERT_TRUE(e2e::At_Prompt(t));
        // nima is in the chain: the shell is its child.
        auto nimas = e2e::Children_Running(t.Server_Pid(), NIMA_PATH);
        ASSERT_EQ(nimas.size(), 1u) << e2e::Describe(e2e::Descendants(t.Server_Pid()));

        // No echo: the check is the file, and libvterm here would spend long
        // on a megabyte of scrolling.
        // The marker is typed in two pieces, so only the command's output
        // shows it whole; echo is off by then.
        Type_Line(t, "stty -echo; echo READY\"\"MARK; cat > paste.txt; stty echo");
        ASSERT_TRUE(t.Screen_Shows("READYMARK"));
        std::string paste = text;
        for (char& c : paste)
            if (c == '\n') c = '\r';
        if (t.Dec_Mode(2004) == true) paste = "\x1b[200~" + paste + "\x1b[201~";
        for (std::size_t at = 0; at < paste.size(); at += 4096) t.Send(std::string_view(paste).substr(at, 4096));
        const auto size = [&] {
            std::error_code ec;
            auto n = std::filesystem::file_size(dir + "/paste.txt", ec);
            return ec ? 0 : n;
        };
        EXPECT_TRUE(t.Wait_For([&] { return size() >= text.size(); }, 120s))
            << size() << " of " << text.size() << " bytes arrived\n"
            << t.Dump();
        Type(t, "\x04");
        ASSERT_TRUE(e2e::At_Prompt(t, 10s));
        const std::string got = Read_File(dir + "/paste.txt");
        ASSERT_EQ(got.size(), text.size());
        auto diff = std::mismatch(got.begin(), got.end(), text.begin());
        EXPECT_TRUE(diff.first == got.end())
            << "first difference at byte " << diff.first - got.begin() << ": \""
            << got.substr(static_cast<std::size_t>(diff.first - got.begin()), 40) << "\" where \""
            << text.substr(static_cast<std::size_t>(diff.second - text.begin()), 40) << "\" was pasted";
        Type_Line(t, "exit");
        EXPECT_EQ(t.Wait_Exit(10s), 0) << t.Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, KoruLoadPaste,
                         testing::Values(paste_case{false, 1u << 20}, paste_case{true, 1u << 20}),
                         [](const testing::TestParamInfo<paste_case>& i) {
                             return e2e::Protocol_Name(i.param.kitty) + std::to_string(i.param.bytes >> 10) + "K";
                         });

}  // namespace
