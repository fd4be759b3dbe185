// The terminal's input bytes, decoded into keyboard records for the front
// session's chain, and the keyboard protocol negotiated with the terminal:
// the progressive (kitty) protocol where it answers, else the legacy
// encodings with modifyOtherKeys. The bytes that undo what was asked for
// are kept in tty_state, so every way out (signals and crashes too) puts
// the terminal's keyboard back.
//
// State: input_state. Routines: Input_Start, Input_Stop, Input_Feed, Input_Deadline,
// Input_Expire, Input_Entered_Screen, Input_Time, Input_Backlogged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/keys/decode.h"
#include "platform/keys/negotiate.h"

namespace platform::sesmgr {

using clock = std::chrono::steady_clock;

struct input_state {
    keys::key_decoder decoder;
    keys::key_negotiation neg;
    std::vector<keys::input_event> events;   // reused: no allocation per key
    // Flags pushed on each screen's stack of the terminal (kitty keeps one
    // per screen), so each is popped on its own screen.
    int pushed_main = 0;
    int pushed_alt = 0;
    bool modkeys_set = false;
    bool started = false;
};
extern input_state input;

// Records queued for one reader (a monitor or a key buffer) above which the
// server stops reading the terminal until they are taken: no record is ever
// dropped, and memory stays bounded (about 1 MiB per queue).
inline constexpr std::size_t KEY_BACKLOG_MAX = (1u << 20) / 14;

// Asks the terminal for its keyboard protocol (and turns bracketed paste
// on, so pasted text is text, never keys).
void Input_Start();
// The terminal was let go of (its keyboard already restored or gone):
// forget what was negotiated, so that Input_Start asks the next one afresh.
void Input_Stop();
void Input_Feed(const char* bytes, std::size_t len);
// When the decoder or the negotiation must be woken without input; false
// when never.
bool Input_Deadline(clock::time_point& when);
void Input_Expire(clock::time_point now);
// The alternate screen was just taken: its own flag stack gets the push.
void Input_Entered_Screen();
// The time stamp of a record: milliseconds of the server's clock.
std::uint32_t Input_Time();
std::uint32_t Input_Time(clock::time_point at);
// A queue of the front session's chain is over KEY_BACKLOG_MAX.
bool Input_Backlogged();

}  // namespace platform::sesmgr
