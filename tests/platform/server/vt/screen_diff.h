// libvterm's own screen layer beside a session's screen, fed every byte the
// screen gives libvterm and resized with it: the reference that the store
// must match cell for cell, with the same cursor, modes and answers.
#pragma once

#include <vterm.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/server/video/screen.h"

namespace screen_diff {

struct reference {
    VTerm* vt = nullptr;
    VTermScreen* vts = nullptr;
    std::string answers;  // what libvterm answered the program
    bool cursor_visible = true;
    bool alt_screen = false;
    int mouse = 0;
    bool broken = false;  // libvterm's screen went wrong (see Tee_Resize): nothing to compare

    reference() = default;
    reference(const reference&) = delete;
    reference& operator=(const reference&) = delete;
    ~reference();
};

// A screen and its reference, opened at one size; the screen's own
// answers are kept beside the reference's.
struct pair {
    platform::server::screen scr;
    reference ref;
    std::string answers;

    void Open(int rows, int cols);
    void Feed(const std::string& bytes) { platform::server::Vt_Feed(scr, bytes.data(), bytes.size()); }
    void Resize(int rows, int cols);
    // The first difference between the store and the reference, "" when
    // there is none; "" also once the
    // reference is broken, as long as the store's cursor is on its screen.
    std::string Differences();
};

// Replays an input of the screen fuzz target on a pair: byte 0 and 1 give
// the size, then each control byte a feed of up to 61 bytes or, from 0xF0,
// a video write and a cursor move. Returns the first difference.
std::string Run_Fuzz_Input(const std::uint8_t* data, std::size_t size);

}  // namespace screen_diff
