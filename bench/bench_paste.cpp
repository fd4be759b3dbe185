// A paste into a shell, seen from the user's terminal (the harness), for tmux
// and for koru with nima in the session's chain, in one run: the time from
// the first byte of the paste until `cat > FILE` in the session has written
// all of it, and the peak memory of the server meanwhile. The paste is sent
// as a terminal sends it: line ends as carriage returns, inside the
// bracketed-paste markers when the terminal was asked for them.
//
//   bench_paste [--mb N] [--big-mb N] [--rounds N] [--kitty]
//
// N MB (default 1) is pasted --rounds times (default 3) per set-up, the
// median counts; then --big-mb (default 10) once, for the memory.
#include "bench/tmux_side.h"
#include "tests/harness/harness.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The tmux set-up spells this prompt out again inside its command string, so the two must change
// together.
constexpr const char* PROMPT = "PROMPT>";

struct setup {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;
    // Empty for koru. It decides which process Measure() reads the memory of, and whether main()
    // calls End_Tmux().
    std::string tmux_socket;
};

struct result {
    std::string name;
    // Doubles as the success flag: main() prints figures only while this is empty, so every
    // failure path in Measure() has to fill it.
    std::string note;
    std::vector<double> seconds;  // one per round
    double big_seconds = 0;
    long peak_small_kb = 0, peak_big_kb = 0;
};

// Compares the whole row, so a prompt with a command typed after it does not count.
bool At_Prompt(const harness::terminal& t) { return t.Row_Text(t.Cursor().first) == PROMPT; }

// VmHWM of a process, in kB; 0 when unknown.
long Peak_Kb(pid_t pid) {
    // A pid of -1 from Tmux_Server() names no entry in /proc; the open fails, the loop does not
    // run and the result is 0.
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// The pid of the tmux server on that socket.
pid_t Tmux_Server(const std::string& socket) {
    // The socket name has to be the one new-session was given, or another server would answer.
    std::string cmd = "tmux -L " + socket + " display-message -p '#{pid}' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    long pid = -1;
    if (std::fscanf(p, "%ld", &pid) != 1) pid = -1;
    ::pclose(p);
    return static_cast<pid_t>(pid);
}

std::string Text_Of(std::size_t bytes) {
    std::string text;
    for (int i = 0; text.size() < bytes; ++i) {
        text += std::to_string(i) + " ";
        for (int k = 0; k < (i * 37) % 300; ++k) text += static_cast<char>(' ' + (i + k * 13) % 95);
        text += "\n";
    }
    return text;
}

// One paste into `cat > file`: seconds until the file has it all, or nullopt.
std::optional<double> Paste_Once(harness::terminal& t, const std::string& file, const std::string& text) {
    // The shell truncates the file only when it starts cat, so a full file from the round before
    // could otherwise end the wait at once.
    std::filesystem::remove(file);
    // The quotes keep the word READY out of the echoed command line. Echo is off while cat reads,
    // so the pasted text is not sent back to the screen by the tty.
    t.Send("stty -echo; echo RE\"\"ADY; cat > " + file + "; stty echo\r");
    if (!t.Wait_Text("READY", 10s)) return std::nullopt;
    std::string paste = text;
    // The session's tty turns each CR back into a newline by default (icrnl), one byte for one, so
    // the file's size can be compared with text.size().
    for (char& c : paste)
        if (c == '\n') c = '\r';
    if (t.Dec_Mode(2004) == true) paste = "\x1b[200~" + paste + "\x1b[201~";
    // On error file_size() returns the largest value of its type, which would pass for a finished
    // paste; a file not there yet must count as 0.
    const auto size = [&] {
        std::error_code ec;
        auto n = std::filesystem::file_size(file, ec);
        return ec ? 0 : n;
    };
    auto a = clock_type::now();
    // 10000 bytes, for example, go out as 4096, 4096 and 1808.
    for (std::size_t at = 0; at < paste.size(); at += 4096) t.Send(std::string_view(paste).substr(at, 4096));
    if (!t.Wait_For([&] { return size() >= text.size(); }, 300s)) return std::nullopt;
    auto b = clock_type::now();
    // Ctrl-D ends cat only at the start of a line; the text ends in a newline, so one is enough.
    // It is sent after the clock has stopped.
    t.Send("\x04");
    // The next round types a command, so the shell must have run `stty echo` and be reading again.
    if (!t.Wait_For([&] { return At_Prompt(t); }, 10s)) return std::nullopt;
    return std::chrono::duration<double>(b - a).count();
}

result Measure(const setup& s, const std::string& dir, std::size_t small, std::size_t big, int rounds, bool kitty) {
    result r;
    r.name = s.name;
    harness::terminal t;
    t.Set_Kitty_Protocol(kitty);
    t.Set_Screen_Feed(true);
    if (!t.Start(s.argv, 25, 80, s.env)) {
        r.note = "cannot start " + s.argv[0];
        return r;
    }
    if (!t.Wait_For([&] { return At_Prompt(t); }, 20s)) {
        r.note = "no shell prompt";
        return r;
    }
    // The tmux server is a process of its own, apart from the client the harness started, so its
    // pid has to be asked for.
    pid_t server = s.tmux_socket.empty() ? t.Pid() : Tmux_Server(s.tmux_socket);
    const std::string file = dir + "/paste.txt";
    const std::string small_text = Text_Of(small), big_text = Text_Of(big);
    for (int i = 0; i < rounds; ++i) {
        auto sec = Paste_Once(t, file, small_text);
        if (!sec) {
            r.note = "the paste did not arrive";
            return r;
        }
        r.seconds.push_back(*sec);
    }
    // VmHWM is a high-water mark that does not fall when memory is freed, so it must be read
    // before the big paste.
    r.peak_small_kb = Peak_Kb(server);
    auto sec = Paste_Once(t, file, big_text);
    if (!sec) {
        r.note = "the big paste did not arrive";
        return r;
    }
    r.big_seconds = *sec;
    r.peak_big_kb = Peak_Kb(server);
    std::filesystem::remove(file);
    return r;
}

// With an even count this takes the upper of the two middle values: 1, 2, 3, 4 gives 3.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string Koru_Path() {
    // A KORU_PATH that is set but empty counts as unset.
    if (const char* p = std::getenv("KORU_PATH"); p != nullptr && *p != '\0') return p;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : (self.parent_path() / "koru").string();
}

}  // namespace

int main(int argc, char** argv) {
    double mb = 1, big_mb = 10;
    int rounds = 3;
    bool kitty = false;
    // A flag that needs a value is ignored when it comes last, and so is an unknown argument.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--kitty") kitty = true;
        else if (i + 1 < argc && a == "--mb") mb = std::atof(argv[++i]);
        else if (i + 1 < argc && a == "--big-mb") big_mb = std::atof(argv[++i]);
        else if (i + 1 < argc && a == "--rounds") rounds = std::max(1, std::atoi(argv[++i]));
    }
    // mkdtemp() writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/bench_paste_XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    ::unsetenv("TMUX");
    const std::pair<std::string, std::string> prompt_env{"PS1", PROMPT};
    // The pid keeps this server apart from the user's own tmux and from another run of the
    // benchmark.
    const std::string socket = "bench_paste_" + std::to_string(::getpid());
    std::vector<setup> setups;
    // Position matters: the summary takes results[0] as tmux and results[1] as koru. Without the
    // user's configuration and the status line, the session has all 25 rows.
    setups.push_back({"tmux",
                      {"tmux", "-f", "/dev/null", "-L", socket, "new-session", "-x", "80", "-y", "25",
                       "exec env 'PS1=PROMPT>' /bin/sh", ";", "set-option", "-g", "status", "off"},
                      {prompt_env},
                      socket});
    setups.push_back({"koru + nima",
                      {Koru_Path()},
                      {prompt_env, {"KORU_INSTANCE", harness::Unique_Instance()}, {"SHELL", "/bin/sh"}, {"ENV", ""}},
                      ""});
    // Decimal megabytes: 1.5 becomes 1500000 bytes.
    const auto small = static_cast<std::size_t>(mb * 1e6), big = static_cast<std::size_t>(big_mb * 1e6);
    std::vector<result> results;
    // One set-up at a time, since both paste into the same file and would compete for the
    // processor.
    for (const auto& s : setups) {
        std::fprintf(stderr, "measuring %s ...\n", s.name.c_str());
        results.push_back(Measure(s, dir, small, big, rounds, kitty));
        if (!s.tmux_socket.empty()) bench::End_Tmux(s.tmux_socket);
    }
    std::filesystem::remove_all(dir);

    std::printf("paste of %.1f MB (median of %d) and %.1f MB, %s keyboard protocol\n\n", mb, rounds, big_mb,
                kitty ? "progressive" : "legacy");
    std::printf("%-14s %12s %12s %16s %16s\n", "set-up", "small paste", "big paste", "server peak small",
                "server peak big");
    for (const auto& r : results) {
        if (!r.note.empty()) {
            std::printf("%-14s not measured: %s\n", r.name.c_str(), r.note.c_str());
            continue;
        }
        std::printf("%-14s %10.3f s %10.3f s %13ld kB %13ld kB\n", r.name.c_str(), Median(r.seconds), r.big_seconds,
                    r.peak_small_kb, r.peak_big_kb);
    }
    if (results.size() == 2 && results[0].note.empty() && results[1].note.empty()) {
        // Above 1 means koru is slower: 0.3 s against 0.2 s prints x1.50 and meets the target.
        const double ratio = Median(results[1].seconds) / Median(results[0].seconds);
        std::printf(
            "\nkoru + nima / tmux: small paste x%.2f (target <= 2: %s), big paste x%.2f; server peak grew by %ld kB "
            "from the small paste to the big one\n",
            ratio, ratio <= 2 ? "met" : "missed", results[1].big_seconds / results[0].big_seconds,
            results[1].peak_big_kb - results[1].peak_small_kb);
    }
    // A set-up that could not be measured shows in the table, not in the exit status.
    return 0;
}
