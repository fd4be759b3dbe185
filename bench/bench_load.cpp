// Key echo latency in the front session of koru -9, seen from the user's
// terminal (the harness): with the other eight sessions idle, and with each
// of them printing without pause (`yes`). One sample is one byte in and its
// echo out: the shell in front runs `stty raw -echo; dd bs=1`, and 'a' and
// CR are sent by turns so that the cursor moves every time.
//
//   bench_load [benchmark flags]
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

constexpr int SAMPLES = 2000;
constexpr int WARM_UP = 100;  // even, so that the warm-up ends on a CR
constexpr const char* PROMPT = "PROMPT>";

std::string Koru_Path() {
    if (const char* p = std::getenv("KORU_PATH"); p != nullptr && *p != '\0') return p;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : (self.parent_path() / "koru").string();
}

bool At_Prompt(const harness::terminal& t) { return t.Row_Text(t.Cursor().first) == PROMPT; }

// Alt+PgDn, the next live session, in the form the server asked for.
std::string Next_Session(const harness::terminal& t) {
    if ((t.Kitty_Flags() & (1 | 2 | 8)) != (1 | 2 | 8)) return harness::legacy_func('~', 6, harness::MOD_ALT);
    return harness::kitty_key(harness::K_LEFT_ALT) + harness::kitty_func('~', 6, harness::MOD_ALT) +
           harness::kitty_func('~', 6, harness::MOD_ALT, harness::KEY_RELEASE) +
           harness::kitty_key(harness::K_LEFT_ALT, harness::MOD_ALT, harness::KEY_RELEASE);
}

double Percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// koru -9 with session 1 in front at its prompt; with flood, sessions 2-9
// run `yes` on their screens. Empty on failure, with the reason in why.
std::unique_ptr<harness::terminal> Start_Koru(bool flood, std::string& why) {
    const std::string koru = Koru_Path();
    if (koru.empty() || ::access(koru.c_str(), X_OK) != 0) {
        why = "no koru at '" + koru + "' (set KORU_PATH)";
        return nullptr;
    }
    auto t = std::make_unique<harness::terminal>();
    if (!t->Start({koru, "-9"}, 25, 80,
                  {{"KORU_INSTANCE", harness::Unique_Instance()},
                   {"SHELL", "/bin/sh"},
                   {"PS1", PROMPT},
                   {"ENV", ""},
                   {"SESSION", "0"}})) {
        why = "cannot start " + koru;
        return nullptr;
    }
    auto in_front = [&](int n) {
        return t->Wait_For([&] { return t->Title() == "Nim Session <" + std::to_string(n) + ">" && At_Prompt(*t); },
                           20s);
    };
    if (!in_front(1)) {
        why = "session 1 did not come up";
        return nullptr;
    }
    if (flood) {
        for (int n = 2; n <= 9; ++n) {
            t->Send(Next_Session(*t));
            if (!in_front(n)) {
                why = "session " + std::to_string(n) + " did not come to the front";
                return nullptr;
            }
            t->Send("yes flood-" + std::to_string(n) + "\r");
            if (!t->Wait_For([&] { return t->Row_Text(t->Rows() / 2) == "flood-" + std::to_string(n); }, 5s)) {
                why = "session " + std::to_string(n) + " does not flood";
                return nullptr;
            }
        }
        t->Send(Next_Session(*t));
        if (!in_front(1)) {
            why = "session 1 did not come back to the front";
            return nullptr;
        }
    }
    return t;
}

void Echo_Latency(benchmark::State& state, bool flood) {
    std::string why;
    auto t = Start_Koru(flood, why);
    if (!t) {
        state.SkipWithError(why.c_str());
        return;
    }
    const int total = WARM_UP + static_cast<int>(state.max_iterations);
    t->Send("stty raw -echo; echo RE\"\"ADY; dd bs=1 count=" + std::to_string(total) + " status=none; stty sane\r");
    if (!t->Wait_Text("READY", 10s)) {
        state.SkipWithError("the echo set-up failed");
        return;
    }
    std::vector<double> lat;
    lat.reserve(state.max_iterations);
    auto one = [&](int i) -> double {
        auto cursor = t->Cursor();
        auto a = clock_type::now();
        t->Send(i % 2 ? "\r" : "a");
        if (!t->Wait_For([&] { return t->Cursor() != cursor; }, 5s)) return -1;
        return std::chrono::duration<double>(clock_type::now() - a).count();
    };
    for (int i = 0; i < WARM_UP; ++i)
        if (one(i) < 0) {
            state.SkipWithError("an echo did not come back");
            return;
        }
    int i = WARM_UP;
    for (auto _ : state) {
        double s = one(i++);
        if (s < 0) {
            state.SkipWithError("an echo did not come back");
            return;
        }
        state.SetIterationTime(s);
        lat.push_back(s * 1e6);
    }
    state.counters["median_us"] = Percentile(lat, 0.5);
    state.counters["p99_us"] = Percentile(lat, 0.99);
}

void BM_Echo_Idle(benchmark::State& state) { Echo_Latency(state, false); }
void BM_Echo_Eight_Flooding(benchmark::State& state) { Echo_Latency(state, true); }

BENCHMARK(BM_Echo_Idle)->Iterations(SAMPLES)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Echo_Eight_Flooding)->Iterations(SAMPLES)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
