// A session's screen on any output a program can print, in any chunking,
// with video writes and cursor moves in between: never crashes, never
// hangs, every cell stays readable, and the store holds what libvterm's own
// screen layer holds, fed the same bytes. The inputs under regress/screen
// are outputs that crashed or hung the terminal library before its guards.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/platform/server/vt/screen_diff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string d = screen_diff::Run_Fuzz_Input(data, size);
    if (!d.empty()) {
        std::fprintf(stderr, "store and libvterm's screen differ: %s\n", d.c_str());
        std::abort();
    }
    return 0;
}
