// A paste into a program that reads nothing, through the real koru and nima:
// it waits in the server, whole up to its bound, while the switch keys, the
// other session and a terminal attached meanwhile go on working; the
// program gets all of it, in order, with the keys typed after it, once it
// reads. Past the bound the rest of the paste is dropped, the session's top
// row says so, the keys after it still arrive and the server's memory stays
// bounded. KORU_PASTE sets a small bound here, so the pastes stay a few
// megabytes (the default bound, 64M, works the same way, only slower to fill
// through a pty).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/e2e_util.h"
#include "tests/read_file.h"

namespace {

using e2e::Echoed;
using e2e::Koru_Env;
using e2e::Type;
using e2e::Type_Line;
using harness::terminal;
using tests::Read_File;
using namespace std::chrono_literals;

using e2e::COLS;
using e2e::ROWS;

using e2e::Title_Of;

::testing::AssertionResult Protocol_Settled(terminal& t, bool kitty) {
    return t.Screen_Holds([&] { return kitty ? t.Kitty_Flags() == 31 : t.Modify_Other_Keys() == 2; },
                          "the keyboard protocol taken");
}

// A system of two sessions under env, session 1 in front at its prompt.
::testing::AssertionResult Start_Two(terminal& t, bool kitty, const e2e::env_list& env) {
    t.Set_Kitty_Protocol(kitty);
    if (!t.Start({KORU_PATH, "-2"}, ROWS, COLS, env)) return ::testing::AssertionFailure() << "koru did not start";
    if (auto r = Protocol_Settled(t, kitty); !r) return r;
    if (auto r = e2e::Title_Becomes(t, Title_Of(1)); !r) return r;
    return e2e::At_Prompt(t);
}

// Lines of text well below the line discipline's 4096 bytes, n bytes in all.
std::string Text_Of(std::size_t n) {
    std::string text;
    for (int i = 0; text.size() < n; ++i) {
        text += std::to_string(i) + " ";
        for (int k = 0; k < (i * 37) % 900; ++k) text += static_cast<char>(' ' + (i + k * 13) % 95);
        text += "\n";
    }
    text.resize(n - 1);
    return text + "\n";
}

// The text as the terminal pastes it: line ends as carriage returns, inside
// the markers (the server asks the terminal for bracketed paste).
::testing::AssertionResult Paste(terminal& t, const std::string& text) {
    std::string paste = text;
    std::replace(paste.begin(), paste.end(), '\n', '\r');
    if (t.Dec_Mode(2004) == true) paste = "\x1b[200~" + paste + "\x1b[201~";
    for (std::size_t at = 0; at < paste.size(); at += 4096) {
        if (!t.Send(std::string_view(paste).substr(at, 4096)))
            return ::testing::AssertionFailure()
                   << "the terminal was not read after " << at << " of " << paste.size() << " bytes of the paste\n"
                   << t.Dump();
    }
    return ::testing::AssertionSuccess();
}

// The program in front reads nothing until the fifo `go` in dir is opened
// and closed; then it copies what it is given into got.txt.
::testing::AssertionResult Start_Late_Reader(terminal& t, const std::string& dir) {
    if (::mkfifo((dir + "/go").c_str(), 0600) != 0) return ::testing::AssertionFailure() << "no fifo";
    // No echo: the check is the file. The marker is typed in two pieces, so
    // only the command's output shows it whole.
    Type_Line(t, "cd '" + dir + "' && stty -echo && echo READY\"\"MARK && cat go && cat > got.txt; stty echo");
    return t.Screen_Shows("READYMARK");
}

void Let_It_Read(const std::string& dir) {
    // cat waits in its open of the fifo: this open finds it there.
    const int fd = ::open((dir + "/go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << "nobody reads the fifo";
    if (fd >= 0) ::close(fd);
}

std::uintmax_t Size_Of(const std::string& path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

long Status_Kb(pid_t pid, const std::string& field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

class KoruPaste : public testing::TestWithParam<bool> {};

TEST_P(KoruPaste, WaitsForAProgramThatDoesNotReadWhileEverythingElseGoesOn) {
    const bool kitty = GetParam();
    e2e::temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    const e2e::env_list env = Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}, {"KORU_PASTE", "2M"}});
    terminal t;
    ASSERT_TRUE(Start_Two(t, kitty, env));
    ASSERT_TRUE(Start_Late_Reader(t, dir.path));
    // As much as may wait: all of it does.
    const std::string text = Text_Of(std::size_t{2} << 20);
    ASSERT_TRUE(Paste(t, text));

    // The switch key and a command behind the paste: the command runs in
    // the next session.
    t.Send(e2e::Sys_Rq(t) + harness::kitty_type("echo \"other:$SESSION:\"\r", t.Kitty_Flags()));
    EXPECT_EQ(Echoed(t, "other"), "2") << t.Dump();

    // Another terminal attaches: it is served, and its keys are read.
    terminal u;
    u.Set_Kitty_Protocol(kitty);
    ASSERT_TRUE(u.Start({KORU_PATH, "--attach"}, ROWS, COLS, env));
    EXPECT_TRUE(t.Screen_Shows("koru: detached (attached elsewhere)"));
    ASSERT_TRUE(Protocol_Settled(u, kitty));
    ASSERT_TRUE(e2e::Title_Becomes(u, Title_Of(2)));
    Type_Line(u, "echo \"second:$SESSION:\"");
    EXPECT_EQ(Echoed(u, "second"), "2") << u.Dump();

    // Back to the first session: what is typed there goes behind the paste.
    u.Send(e2e::Print_Screen(u));
    ASSERT_TRUE(e2e::Title_Becomes(u, Title_Of(1)));
    Type(u, "after the paste\r\x04");
    EXPECT_EQ(u.Screen_Text().find("paste cut"), std::string::npos) << u.Dump();

    // Now it reads: the whole paste, in order, then the keys.
    Let_It_Read(dir.path);
    const std::string want = text + "after the paste\n";
    const std::string got_path = dir.path + "/got.txt";
    EXPECT_TRUE(u.Wait_For([&] { return Size_Of(got_path) >= want.size(); }, 60s))
        << Size_Of(got_path) << " of " << want.size() << " bytes arrived\n"
        << u.Dump();
    ASSERT_TRUE(e2e::At_Prompt(u));
    const std::string got = Read_File(got_path);
    ASSERT_EQ(got.size(), want.size());
    auto diff = std::mismatch(got.begin(), got.end(), want.begin());
    EXPECT_TRUE(diff.first == got.end()) << "first difference at byte " << diff.first - got.begin();
}

// Past the bound the rest of the paste is dropped, with a word on the
// session's top row; the keys after it arrive all the same, and the server
// holds no more than the bound's worth of it.
TEST_P(KoruPaste, BeyondItsBoundIsCutAndTheKeysAfterItStillArrive) {
    const bool kitty = GetParam();
    e2e::temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    constexpr std::size_t bound = std::size_t{1} << 20;
    const e2e::env_list env = Koru_Env(harness::Unique_Instance(), {{"SESSION", "0"}, {"KORU_PASTE", "1M"}});
    terminal t;
    ASSERT_TRUE(Start_Two(t, kitty, env));
    const pid_t server = t.Server_Pid();
    ASSERT_GT(server, 0);
    ASSERT_TRUE(Start_Late_Reader(t, dir.path));
    const long rss_before = Status_Kb(server, "VmRSS");
    ASSERT_GT(rss_before, 0);
    const std::string text = Text_Of(std::size_t{16} << 20);
    ASSERT_TRUE(Paste(t, text));
    EXPECT_TRUE(t.Screen_Holds([&] { return t.Row_Text(0).ends_with("[paste cut: 1M unread, the rest dropped]"); },
                               "the word on the top row"));
    // Sixteen times the bound came in: the server kept about the bound (the
    // whole paste would be 16 MiB more, as records 224 MiB). Under the
    // address sanitizer freed memory is held back a while, so only the
    // records' cost is told from it there.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long allowed_kb = 64 * 1024;
#else
    constexpr long allowed_kb = 8 * 1024;
#endif
    const long peak = Status_Kb(server, "VmHWM");
    EXPECT_LT(peak - rss_before, allowed_kb) << "VmRSS " << rss_before << " kB before, VmHWM " << peak << " kB";

    Type(t, "after the paste\r\x04");
    Let_It_Read(dir.path);
    const std::string got_path = dir.path + "/got.txt";
    ASSERT_TRUE(t.Wait_For([&] { return Read_File(got_path).ends_with("after the paste\n"); }, 60s))
        << Size_Of(got_path) << " bytes arrived\n"
        << t.Dump();
    ASSERT_TRUE(e2e::At_Prompt(t));
    const std::string got = Read_File(got_path);
    const std::size_t kept = got.size() - std::string("after the paste\n").size();
    // What waited (the bound, and what the pty itself held), then the keys.
    EXPECT_GE(kept, bound);
    EXPECT_LT(kept, bound + 256 * 1024);
    EXPECT_EQ(got.substr(0, kept), text.substr(0, kept));
    // The key typed there took the word away.
    EXPECT_EQ(t.Screen_Text().find("paste cut"), std::string::npos) << t.Dump();
    // And the system goes on: the other session, and this one.
    t.Send(e2e::Sys_Rq(t) + harness::kitty_type("echo \"other:$SESSION:\"\r", t.Kitty_Flags()));
    EXPECT_EQ(Echoed(t, "other"), "2") << t.Dump();
}

INSTANTIATE_TEST_SUITE_P(Protocols, KoruPaste, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return e2e::Protocol_Name(i.param); });

}  // namespace
