// Attach latency: koru --attach started on a new terminal, until that
// terminal shows the front session whole (its prompt, the cursor after it),
// with nine sessions running. Every attach takes the system over from the
// terminal before, at another size, so every session is resized each time.
//
//   bench_attach [benchmark flags]
//
// koru is the one beside this program (both are built into the same bin
// directory), or the one KORU_PATH names.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "tests/harness/harness.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int SAMPLES = 100;
constexpr const char* PROMPT = "PROMPT>";

std::string Koru_Path() {
    if (const char* p = std::getenv("KORU_PATH"); p != nullptr && *p != '\0') return p;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : (self.parent_path() / "koru").string();
}

bool At_Prompt(const harness::terminal& t) {
    auto [row, col] = t.Cursor();
    return t.Row_Text(row) == PROMPT && col == static_cast<int>(std::char_traits<char>::length(PROMPT));
}

double Percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void BM_Attach_Nine_Sessions(benchmark::State& state) {
    const std::string koru = Koru_Path();
    if (koru.empty() || ::access(koru.c_str(), X_OK) != 0) {
        state.SkipWithError(("no koru at '" + koru + "' (set KORU_PATH)").c_str());
        return;
    }
    const std::vector<std::pair<std::string, std::string>> env = {
        {"KORU_INSTANCE", harness::Unique_Instance()}, {"SHELL", "/bin/sh"}, {"PS1", PROMPT}, {"ENV", ""}};
    auto first = std::make_unique<harness::terminal>();
    if (!first->Start({koru, "-9"}, 25, 80, env) ||
        !first->Wait_For([&] { return first->Title() == "Nim Session <1>" && At_Prompt(*first); }, 30s)) {
        state.SkipWithError("koru -9 did not come up");
        return;
    }
    // A full screen to draw.
    first->Send("seq 1 100\r");
    if (!first->Wait_For([&] { return first->Screen_Text().find("100") != std::string::npos && At_Prompt(*first); },
                         10s)) {
        state.SkipWithError("session 1 did not print");
        return;
    }
    std::unique_ptr<harness::terminal> before = std::move(first);
    std::vector<double> lat;
    int round = 0;
    for (auto _ : state) {
        auto next = std::make_unique<harness::terminal>();
        const bool wide = ++round % 2 == 1;
        auto a = clock_type::now();
        if (!next->Start({koru, "--attach"}, wide ? 30 : 25, wide ? 100 : 80, env) ||
            !next->Wait_For([&] { return next->Alt_Screen() && At_Prompt(*next); }, 10s)) {
            state.SkipWithError("an attach did not draw the session");
            return;
        }
        double s = std::chrono::duration<double>(clock_type::now() - a).count();
        state.SetIterationTime(s);
        lat.push_back(s * 1e6);
        // The terminal taken over lets go of it.
        before->Wait_Exit(10s);
        before = std::move(next);
    }
    state.counters["median_us"] = Percentile(lat, 0.5);
    state.counters["p99_us"] = Percentile(lat, 0.99);
}

BENCHMARK(BM_Attach_Nine_Sessions)->Iterations(SAMPLES)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
