// A session's screen on any output a program can print, in any chunking,
// with video writes and cursor moves in between: never crashes, never
// hangs, and every cell stays readable. The inputs under regress/screen are
// outputs that crashed or hung the terminal library before its guards.
#include <cstdint>
#include <cstdlib>

#include "platform/sesmgr/screen.h"

namespace ss = platform::sesmgr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int rows = 1 + data[0] % 30;
    const int cols = 1 + data[1] % 100;
    ss::screen s;
    ss::Screen_Open(s, rows, cols);
    std::size_t i = 2;
    while (i < size) {
        const std::uint8_t ctl = data[i++];
        const std::size_t n = std::min<std::size_t>(1 + ctl % 61, size - i);
        if (ctl >= 0xF0 && i + 2 <= size) {
            // A video write or a cursor move between two feeds.
            ss::Screen_Put(s, data[i] % (rows + 2), data[i + 1] % (cols + 2), ss::pc_cell{data[i], data[i + 1]});
            ss::Screen_Set_Cursor(s, data[i] % rows, data[i + 1] % cols);
            i += 2;
            continue;
        }
        ss::Screen_Feed(s, reinterpret_cast<const char*>(data + i), n);
        i += n;
    }
    ss::Screen_Sync(s);
    for (int r = 0; r < s.rows; ++r)
        for (int c = 0; c < s.cols; ++c) (void)ss::Screen_Cell(s, r, c);
    int r, c;
    ss::Screen_Cursor(s, r, c);
    return 0;
}
