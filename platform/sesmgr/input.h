// The terminal's input bytes, decoded into keyboard records for the front
// session's chain (and mouse reports for its program), the keyboard protocol
// negotiated with the terminal, and the terminal's mouse modes kept as the
// front session's program wants them:
// the progressive (kitty) protocol where it answers, else the legacy
// encodings with modifyOtherKeys. The bytes that undo what was asked for
// are kept in tty_state, so every way out (signals and crashes too) puts
// the terminal's keyboard back.
//
// State: input_state. Routines: Input_Start, Input_Stop, Input_Feed, Input_Deadline,
// Input_Expire, Input_Entered_Screen, Input_Time, Input_Backlogged,
// Input_Switch_Passed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "common/mon_packet.h"

#include "platform/keys/decode.h"
#include "platform/keys/negotiate.h"

namespace platform::sesmgr {

struct session;

using clock = std::chrono::steady_clock;

struct input_state {
    keys::key_decoder decoder;
    keys::key_negotiation neg;
    std::vector<keys::input_event> events;   // reused: no allocation per key
    // Records not yet sent into the front session's chain: those after a
    // session-switch key wait until the switch is done (or HOLD_MS).
    std::deque<mon_packet> keys;
    bool holding = false;
    std::uint16_t hold_sid = 0;              // the session in front when the switch key went in
    clock::time_point hold_until;
    bool switch_passed = false;              // the switch key reached the end of the chain
    // What the terminal was asked for, following the front session's program:
    // its mouse mode (1000, 1002, 1003 with 1006; 0 none) and, where the
    // terminal told its own, the wheel as cursor keys (1007).
    int mouse_asked = 0;
    bool mouse_ever = false;
    int alt_scroll_asked = 0;                // 0 as found, 1 set, 2 reset
    int mouse_button = 0;                    // pressed, for X10's release without a button
    // Flags pushed on each screen's stack of the terminal (kitty keeps one
    // per screen), so each is popped on its own screen.
    int pushed_main = 0;
    int pushed_alt = 0;
    bool modkeys_set = false;
    bool replies_owed = false;   // a negotiation was cut short by letting the terminal go
    bool started = false;
};
extern input_state input;

// Records queued for one reader (a monitor or a key buffer) above which the
// server stops reading the terminal until they are taken: no record is ever
// dropped, and memory stays bounded (about 1 MiB per queue) whatever the
// size of a paste.
inline constexpr std::size_t KEY_BACKLOG_MAX = (1u << 20) / 14;

// Print Screen and SysRq ask koru for another session. The keys after one
// that the front session's monitors take wait until another session is in
// front, so they go where the user meant them, for at most this long.
inline constexpr auto HOLD_MS = std::chrono::milliseconds(200);
// A new session's keys wait at most this long for its program to take them:
// a program that never joins the chain (not a monitor) gets them after it.
inline constexpr auto START_WAIT_MS = std::chrono::milliseconds(1500);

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
// s's program takes its keys now (or never will): keys waiting for it go on.
void Input_Program_Ready(session& s);
// The alternate screen was just taken: its own flag stack gets the push.
void Input_Entered_Screen();
// The time stamp of a record: milliseconds of the server's clock.
std::uint32_t Input_Time();
std::uint32_t Input_Time(clock::time_point at);
// A queue of the front session's chain is over KEY_BACKLOG_MAX, or keys
// wait for a switch of session.
bool Input_Backlogged();
// A session-switch key reached the end of a chain: no monitor took it, so
// no switch is coming.
void Input_Switch_Passed();

}  // namespace platform::sesmgr
