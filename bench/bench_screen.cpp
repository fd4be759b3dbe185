// A session's screen under a flood of output: Vt_Feed of 80-column
// lines in pty-sized chunks, and the same with a frame drawn every 64 KiB as
// the server does under a flood. Bytes per second is the figure to watch.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "platform/server/session.h"
#include "platform/server/tty/render.h"
#include "platform/server/tty/tty.h"
#include "platform/server/tty/view.h"
#include "platform/server/video/screen.h"

namespace {

namespace ss = platform::server;

// Lines of 79 printable characters and a line feed, each line different so
// that a renderer cannot skip a row as unchanged.
std::string Text_Of_Lines(std::size_t bytes, bool crlf) {
    std::string t;
    t.reserve(bytes + 100);
    for (int i = 0; t.size() < bytes; ++i) {
        for (int k = 0; k < 79; ++k) t += static_cast<char>('!' + (i + k) % 94);
        t += crlf ? "\r\n" : "\n";
    }
    return t;
}

// What a pty gives: a line feed comes out as CR LF.
const std::string& Flood() {
    static const std::string text = Text_Of_Lines(4u << 20, true);
    return text;
}

void Feed_Chunks(ss::screen& s, const std::string& text, std::size_t chunk) {
    for (std::size_t at = 0; at < text.size(); at += chunk) {
        ss::Vt_Feed(s, text.data() + at, std::min(chunk, text.size() - at));
    }
}

void BM_ScreenFeed(benchmark::State& state) {
    const auto chunk = static_cast<std::size_t>(state.range(0));
    const std::string& text = Flood();
    ss::screen s;
    ss::Screen_Open(s, 24, 80);
    for (auto _ : state) {
        Feed_Chunks(s, text, chunk);
        ss::Vt_Clear_Dirty(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScreenFeed)->Arg(4095)->Arg(16384)->Unit(benchmark::kMillisecond);

// The same flood with coloured text: every line sets and resets a colour,
// so no line can be skipped as plain text.
void BM_ScreenFeedColoured(benchmark::State& state) {
    std::string text;
    for (int i = 0; text.size() < (4u << 20); ++i) {
        text += "\x1b[3" + std::to_string(i % 8) + "m";
        for (int k = 0; k < 74; ++k) text += static_cast<char>('!' + (i + k) % 94);
        text += "\x1b[m\r\n";
    }
    ss::screen s;
    ss::Screen_Open(s, 24, 80);
    for (auto _ : state) {
        Feed_Chunks(s, text, 4095);
        ss::Vt_Clear_Dirty(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScreenFeedColoured)->Unit(benchmark::kMillisecond);

// A full-screen program redrawing its whole screen again and again (an
// editor or a monitor): every row placed with a cursor move, coloured, and
// cleared to its end. No line of it is plain, so every byte goes the
// long way: through the scanner into libvterm.
void BM_ScreenRepaint(benchmark::State& state) {
    std::string text;
    for (int frame = 0; text.size() < (4u << 20); ++frame) {
        text += "\x1b[H";
        for (int row = 1; row <= 24; ++row) {
            text += "\x1b[" + std::to_string(row) + ";1H\x1b[1;3" + std::to_string((frame + row) % 8) + ";4" +
                    std::to_string(row % 8) + "m";
            for (int k = 0; k < 70; ++k) text += static_cast<char>('!' + (frame + row + k) % 94);
            text += "\x1b[m\x1b[K";
        }
    }
    ss::screen s;
    ss::Screen_Open(s, 24, 80);
    for (auto _ : state) {
        Feed_Chunks(s, text, 4095);
        ss::Vt_Clear_Dirty(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScreenRepaint)->Unit(benchmark::kMillisecond);

// The flood again with no history kept: what keeping it costs.
void BM_ScreenFeedNoHistory(benchmark::State& state) {
    const std::string& text = Flood();
    ss::screen s;
    ss::Screen_Open(s, 24, 80);
    ss::History_Reset(s.hist, 0);
    for (auto _ : state) {
        Feed_Chunks(s, text, 4095);
        ss::Vt_Clear_Dirty(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScreenFeedNoHistory)->Unit(benchmark::kMillisecond);

// A search through a full default history for a text it does not hold:
// every row is read once (the history view's / at its worst).
void BM_HistorySearchAll(benchmark::State& state) {
    ss::screen s;
    ss::Screen_Open(s, 24, 80);
    std::string text;
    for (int i = 0; s.hist.first == 0; ++i) {
        text =
            "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + " of the history, some words\x1b[m\r\n";
        ss::Vt_Feed(s, text.data(), text.size());
    }
    std::string row;
    std::size_t found = 0;
    for (auto _ : state) {
        for (std::uint64_t n = s.hist.first; n < s.hist.next; ++n) {
            ss::History_Text(s.hist, n, row, nullptr);
            found += row.find("not there") != std::string::npos;
        }
    }
    benchmark::DoNotOptimize(found);
    state.counters["rows"] = static_cast<double>(ss::History_Size(s.hist));
    state.counters["MiB"] = static_cast<double>(s.hist.held) / (1 << 20);
}
BENCHMARK(BM_HistorySearchAll)->Unit(benchmark::kMillisecond);

// Feed and frames: the renderer's output goes to /dev/null.
void BM_ScreenFeedAndRender(benchmark::State& state) {
    const std::string& text = Flood();
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ss::tty_state.out_fd = null_fd;
    ss::session se;
    ss::render_state render;
    ss::history_view view;
    ss::tty_queue out;
    ss::Screen_Open(se.scr, 24, 80);
    std::size_t since = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < text.size(); at += 4095) {
            std::size_t n = std::min<std::size_t>(4095, text.size() - at);
            ss::Vt_Feed(se.scr, text.data() + at, n);
            since += n;
            if (since >= 64 * 1024) {
                ss::Render_Frame(render, view, out, se.scr, se.sid, se.title, "");
                since = 0;
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["frames"] = static_cast<double>(render.frames);
    ss::tty_state.out_fd = -1;
    ::close(null_fd);
}
BENCHMARK(BM_ScreenFeedAndRender)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
