// Key echo latency and output throughput, seen from the user's terminal (the
// harness), for a bare pty, for tmux, and for our session server, each running
// /bin/sh. One run prints a table and the ratios.
//
//   bench_echo [--samples N] [--mb N] [--probe-args "a|b|c"]
//
// Echo: the shell runs `stty raw -echo; dd bs=1`; one byte is sent ('a' and
// CR by turns, so the cursor moves every time) and the time until the
// terminal's cursor has moved is one sample. Throughput: `cat` of a file of
// printable lines inside the session, up to an end marker on the screen.
#include "bench/tmux_side.h"
#include "tests/harness/harness.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* PROMPT = "PROMPT>";
constexpr const char* END_MARK = "zyx~|";  // none of these is in the file's lines

struct setup {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;
    std::string tmux_socket;  // to end its server afterwards
};

struct result {
    std::string name;
    bool ran = false;
    std::string note;
    double echo_median_us = 0, echo_p99_us = 0;
    double cat_mb_s = 0;
    std::size_t cat_bytes_to_terminal = 0;
};

bool At_Prompt(const harness::terminal& t) { return t.Row_Text(t.Cursor().first) == PROMPT; }

double Percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

result Measure(const setup& s, const std::string& file, std::size_t file_bytes, int samples) {
    result r;
    r.name = s.name;
    harness::terminal t;
    if (!t.Start(s.argv, 24, 80, s.env)) {
        r.note = "cannot start " + s.argv[0];
        return r;
    }
    if (!t.Wait_For([&] { return At_Prompt(t); }, 10s)) {
        r.note = "no shell prompt";
        std::fprintf(stderr, "%s: no prompt\n%s\n", s.name.c_str(), t.Dump().c_str());
        return r;
    }

    // Echo, one byte at a time through dd, which then ends.
    const int warm_up = std::max(50, samples / 10) & ~1;  // an even count ends on CR, under the prompt
    const int total = warm_up + (samples & ~1);
    t.Send("stty raw -echo; echo RE\"\"ADY; dd bs=1 count=" + std::to_string(total) + " status=none; stty sane\r");
    if (!t.Wait_Text("READY", 10s)) {
        r.note = "echo set-up failed";
        return r;
    }
    std::vector<double> lat;
    lat.reserve(static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) {
        auto cursor = t.Cursor();
        auto a = clock_type::now();
        t.Send(i % 2 ? "\r" : "a");
        if (!t.Wait_For([&] { return t.Cursor() != cursor; }, 2s)) {
            r.note = "an echo did not come back";
            return r;
        }
        auto b = clock_type::now();
        if (i >= warm_up) lat.push_back(std::chrono::duration<double, std::micro>(b - a).count());
    }
    r.echo_median_us = Percentile(lat, 0.5);
    r.echo_p99_us = Percentile(lat, 0.99);
    if (!t.Wait_For([&] { return At_Prompt(t); }, 10s)) {
        r.note = "no prompt after the echo";
        return r;
    }

    // Throughput. The screen is not parsed (libvterm would be the slowest
    // part); the end marker is found in the bytes. Its letters never occur in
    // the file, so no renderer can skip one as unchanged, and it is typed in
    // octal, so the echo of the command line does not hold it.
    t.Set_Screen_Feed(false);
    t.Watch_Raw(END_MARK);
    std::size_t before = t.Bytes_Received();
    auto t0 = clock_type::now();
    t.Send("cat " + file + "; printf '\\172\\171\\170\\176\\174\\n'\r");
    if (!t.Wait_For([&] { return t.Raw_Seen(); }, 300s)) {
        r.note = "cat did not finish";
        return r;
    }
    auto t1 = clock_type::now();
    r.cat_mb_s = static_cast<double>(file_bytes) / 1e6 / std::chrono::duration<double>(t1 - t0).count();
    r.cat_bytes_to_terminal = t.Bytes_Received() - before;
    r.ran = true;
    return r;
}

[[maybe_unused]] std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto k = s.find(sep, start);
        out.push_back(s.substr(start, k - start));
        if (k == std::string::npos) return out;
        start = k + 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int samples = 2000;
    std::size_t mb = 50;
    std::string probe_args = "start /bin/sh|select 1|key";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--samples") samples = std::max(10, std::atoi(argv[i + 1]));
        else if (a == "--mb") mb = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
        else if (a == "--probe-args") probe_args = argv[i + 1];
    }

    char path[] = "/tmp/bench_echo_XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) {
        std::perror("mkstemp");
        return 1;
    }
    ::close(fd);
    const std::string file = path;
    std::size_t file_bytes = 0;
    {
        std::ofstream f(file, std::ios::binary);
        std::string line;
        for (int i = 0; i < 79; ++i) line += static_cast<char>('!' + i);  // '!' to 'o
        line += '\n';
        std::string block;
        while (block.size() < (1u << 20)) block += line;
        while (file_bytes < mb * 1000000) {
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
            file_bytes += block.size();
        }
    }

    // Nested in a tmux of the user's, tmux would refuse to start.
    ::unsetenv("TMUX");
    const std::pair<std::string, std::string> prompt_env{"PS1", PROMPT};
    const std::string socket = "bench_echo_" + std::to_string(::getpid());
    std::vector<setup> setups;
    setups.push_back({"bare pty", {"/bin/sh"}, {prompt_env}, ""});
    setups.push_back({"tmux",
                      {"tmux", "-f", "/dev/null", "-L", socket, "new-session", "-x", "80", "-y", "24",
                       "exec env 'PS1=PROMPT>' /bin/sh", ";", "set-option", "-g", "status", "off"},
                      {prompt_env},
                      socket});
    {
        setup s{"session server (ses_probe)", {SES_PROBE_PATH}, {prompt_env}, ""};
        for (auto& a : Split(probe_args, '|')) s.argv.push_back(a);
        s.env.emplace_back("KORU_INSTANCE", harness::Unique_Instance());
        s.env.emplace_back("SHELL", "/bin/sh");
        setups.push_back(s);
    }
    setups.push_back({"koru + nima",
                      {KORU_PATH},
                      {prompt_env, {"KORU_INSTANCE", harness::Unique_Instance()}, {"SHELL", "/bin/sh"}},
                      ""});

    std::vector<result> results;
    for (const auto& s : setups) {
        std::fprintf(stderr, "measuring %s ...\n", s.name.c_str());
        results.push_back(Measure(s, file, file_bytes, samples));
        if (!s.tmux_socket.empty()) bench::End_Tmux(s.tmux_socket);
    }
    ::unlink(file.c_str());

    std::printf("%zu echo samples per set-up; cat of %.1f MB\n\n", static_cast<std::size_t>(samples),
                static_cast<double>(file_bytes) / 1e6);
    std::printf("%-28s %12s %12s %10s %16s\n", "set-up", "echo median", "echo p99", "cat MB/s", "bytes to term");
    for (const auto& r : results) {
        if (!r.ran) {
            std::printf("%-28s %s\n", r.name.c_str(), ("not measured: " + r.note).c_str());
            continue;
        }
        std::printf("%-28s %9.1f us %9.1f us %10.1f %16zu\n", r.name.c_str(), r.echo_median_us, r.echo_p99_us,
                    r.cat_mb_s, r.cat_bytes_to_terminal);
    }

    const result& bare = results[0];
    const result& tmux = results[1];
    std::printf("\n");
    for (std::size_t i = 1; i < results.size(); ++i) {
        const auto& r = results[i];
        if (!r.ran || !bare.ran) continue;
        std::printf("%-28s echo median %+.1f us over bare (x%.2f), p99 x%.2f; cat x%.2f of bare", r.name.c_str(),
                    r.echo_median_us - bare.echo_median_us, r.echo_median_us / bare.echo_median_us,
                    r.echo_p99_us / bare.echo_p99_us, r.cat_mb_s / bare.cat_mb_s);
        if (i > 1 && tmux.ran) std::printf(", x%.2f of tmux", r.cat_mb_s / tmux.cat_mb_s);
        std::printf("\n");
    }
    if (bare.ran) {
        for (std::size_t i = 2; i < results.size(); ++i) {
            const auto& r = results[i];
            if (!r.ran) continue;
            bool echo_ok = r.echo_median_us <= bare.echo_median_us + 60.0;
            bool cat_ok = tmux.ran && r.cat_mb_s >= 1.5 * tmux.cat_mb_s;
            std::printf("%-28s target echo <= bare + 60 us: %s; cat >= 1.5 x tmux: %s\n", r.name.c_str(),
                        echo_ok ? "met" : "missed", tmux.ran ? (cat_ok ? "met" : "missed") : "no tmux figure");
        }
    }
    return 0;
}
