// The terminal's input bytes, decoded into keyboard records for the front
// session's chain. This decoder knows only bytes: each byte is one record
// (character in the low byte), and a lone Esc becomes the Esc key
// (0x011B) once no sequence has followed it within ESC_TIMEOUT.
//
// State: input_state. Routines: Input_Feed, Input_Deadline, Input_Expire,
// Input_Time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform::sesmgr {

using clock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds ESC_TIMEOUT{20};

struct input_state {
    bool esc_held = false;          // an Esc ended the last read
    clock::time_point esc_deadline;
};
extern input_state input;

void Input_Feed(const char* bytes, std::size_t len);
// When the decoder must be woken without input; false when never.
bool Input_Deadline(clock::time_point& when);
void Input_Expire(clock::time_point now);
// The time stamp of a record: milliseconds of the server's clock.
std::uint32_t Input_Time();

}  // namespace platform::sesmgr
