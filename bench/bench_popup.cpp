// The pop-up as the user sees it: the time from the hot key to the drawn
// window, from Esc to the screen given back, and from a key in the window
// (Down and Up by turns between two text rows) to the moved highlight, each
// with the bytes the server wrote to the terminal for it; in the legacy and
// the kitty keyboard protocol. koru -3 with /bin/sh, on the harness's terminal.
//
//   bench_popup [--koru PATH] [benchmark flags]
//
// koru is looked for beside this program unless --koru names it. Each
// benchmark runs a fixed number of iterations on one running koru; the times
// are those until the harness's screen shows the change, and the counters
// give the median and the 99th percentile of them and the bytes per key.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/harness/harness.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int ITERATIONS = 300;
constexpr int ROWS = 25;
constexpr int COLS = 80;

std::string koru_path;

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

bool Kitty_Events(const harness::terminal& t) { return (t.Kitty_Flags() & (1 | 2 | 8)) == (1 | 2 | 8); }

std::string Hot_Key(const harness::terminal& t) {
    return Kitty_Events(t) ? harness::KITTY_CTRL_LSHIFT_F1 : harness::LEGACY_CTRL_SHIFT_F1;
}
std::string Func_Key(const harness::terminal& t, char final, int number) {
    if (!Kitty_Events(t)) return harness::legacy_func(final, number);
    return harness::kitty_func(final, number) + harness::kitty_func(final, number, 0, harness::KEY_RELEASE);
}
std::string Esc(const harness::terminal& t) { return harness::kitty_type("\x1b", t.Kitty_Flags()); }

// Text cells of the current row are bright white on blue: ANSI blue is 4.
bool Highlighted(const harness::terminal& t, int row) { return t.Cell(6 + row, 20).bg == 4; }
bool Popup_Shown(const harness::terminal& t) {
    return t.Row_Text(5).find("  session 1") != std::string::npos &&
           t.Row_Text(16).find("Sp (Pg)U/D 0-3") != std::string::npos;
}
bool Popup_Gone(const harness::terminal& t) { return t.Row_Text(5).find("session 1") == std::string::npos; }

// A running koru whose session 1 waits at its prompt, with texts in F1-F9.
struct system {
    std::filesystem::path dir;
    harness::terminal t;
    std::string error;

    explicit system(bool kitty) {
        char tmpl[] = "/tmp/bench_popup_XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            error = "mkdtemp failed";
            return;
        }
        dir = tmpl;
        std::ofstream names(dir / "names.txt");
        for (int i = 1; i <= 9; ++i) names << "set F" << i << " text of F" << i << "\n";
        names.close();
        t.Set_Kitty_Protocol(kitty);
        if (!t.Start({"/bin/sh", "-c", "cd '" + dir.string() + "' && exec '" + koru_path + "' -3 -q names.txt"}, ROWS,
                     COLS,
                     {{"KORU_INSTANCE", harness::Unique_Instance()},
                      {"SHELL", "/bin/sh"},
                      {"PS1", "sh$ "},
                      {"ENV", ""},
                      {"SESSION", "0"}})) {
            error = "cannot start " + koru_path;
            return;
        }
        if (!t.Wait_For([&] { return t.Title() == "Nim Session <1>" && t.Row_Text(t.Cursor().first) == "sh$"; }, 10s))
            error = "no prompt in session 1";
    }
    ~system() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

// Output that trails the change the harness waited for (the cursor put
// back after the cells) belongs to the same key.
std::size_t Bytes_Since(harness::terminal& t, std::size_t before) {
    t.Pump(5ms);
    return t.Bytes_Received() - before;
}

void Report(benchmark::State& state, const std::vector<double>& us, const std::vector<double>& bytes) {
    state.counters["p50_us"] = Percentile(us, 0.5);
    state.counters["p99_us"] = Percentile(us, 0.99);
    state.counters["bytes"] = Percentile(bytes, 0.5);
    state.counters["bytes_max"] = bytes.empty() ? 0 : *std::max_element(bytes.begin(), bytes.end());
}

// Hot key -> drawn window, and Esc -> restored screen.
void BM_PopupOpenClose(benchmark::State& state) {
    system s(state.range(0) != 0);
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    harness::terminal& t = s.t;
    std::vector<double> open_us, open_bytes, close_us, close_bytes;
    const bool closing = state.range(1) != 0;
    for (auto _ : state) {
        std::size_t before = t.Bytes_Received();
        auto a = clock_type::now();
        t.Send(Hot_Key(t));
        if (!t.Wait_For([&] { return Popup_Shown(t); }, 5s)) {
            state.SkipWithError("the pop-up did not show");
            return;
        }
        auto b = clock_type::now();
        open_bytes.push_back(static_cast<double>(Bytes_Since(t, before)));

        before = t.Bytes_Received();
        auto c = clock_type::now();
        t.Send(Esc(t));
        if (!t.Wait_For([&] { return Popup_Gone(t); }, 5s)) {
            state.SkipWithError("the pop-up did not close");
            return;
        }
        auto d = clock_type::now();
        close_bytes.push_back(static_cast<double>(Bytes_Since(t, before)));

        double open = std::chrono::duration<double, std::micro>(b - a).count();
        double close = std::chrono::duration<double, std::micro>(d - c).count();
        open_us.push_back(open);
        close_us.push_back(close);
        state.SetIterationTime((closing ? close : open) / 1e6);
    }
    if (closing) Report(state, close_us, close_bytes);
    else Report(state, open_us, open_bytes);
}

// Down and Up by turns between rows 0 and 1 (F1 and F2): the highlight moves.
void BM_PopupKeyRedraw(benchmark::State& state) {
    system s(state.range(0) != 0);
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    harness::terminal& t = s.t;
    t.Send(Hot_Key(t));
    t.Send(Func_Key(t, 'P', 1));  // F1: row 0 current
    if (!t.Wait_For([&] { return Highlighted(t, 0) && t.Row_Text(16).find("Alt-E") != std::string::npos; }, 5s)) {
        state.SkipWithError("the pop-up did not show F1 current");
        return;
    }
    std::vector<double> us, bytes;
    int row = 0;
    for (auto _ : state) {
        const int next = 1 - row;
        std::size_t before = t.Bytes_Received();
        auto a = clock_type::now();
        t.Send(Func_Key(t, next > row ? 'B' : 'A', 1));
        if (!t.Wait_For([&] { return Highlighted(t, next) && !Highlighted(t, row); }, 5s)) {
            state.SkipWithError("the highlight did not move");
            return;
        }
        auto b = clock_type::now();
        bytes.push_back(static_cast<double>(Bytes_Since(t, before)));
        double v = std::chrono::duration<double, std::micro>(b - a).count();
        us.push_back(v);
        state.SetIterationTime(v / 1e6);
        row = next;
    }
    Report(state, us, bytes);
    t.Send(Esc(t));
}

BENCHMARK(BM_PopupOpenClose)
    ->ArgNames({"kitty", "close"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(ITERATIONS)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PopupKeyRedraw)
    ->ArgName("kitty")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(ITERATIONS)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

std::string Beside_This_Program(const char* name) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return name;
    return (self.parent_path() / name).string();
}

}  // namespace

int main(int argc, char** argv) {
    koru_path = Beside_This_Program("koru");
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--koru") == 0 && i + 1 < argc) {
            koru_path = argv[++i];
            continue;
        }
        args.push_back(argv[i]);
    }
    if (::access(koru_path.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bench_popup: no koru at %s (build it, or name it with --koru)\n", koru_path.c_str());
        return 1;
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
