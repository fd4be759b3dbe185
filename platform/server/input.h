// The terminal's input bytes, decoded into keyboard records for the front
// session's chain (and mouse reports for its program), the keyboard protocol
// negotiated with the terminal, and the terminal's mouse modes kept as the
// front session's program wants them:
// the progressive (kitty) protocol where it answers, else the legacy
// encodings with modifyOtherKeys. The bytes that undo what was asked for
// are kept in tty_state, so every way out (signals and crashes too) puts
// the terminal's keyboard back.
//
// The terminal is always read: what a session has not taken waits in the
// server, compactly and within a bound (Input_Paste_Max), never in the
// terminal, so that keys behind a paste that a program does not read are
// still read, and a switch of session still goes through.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/mon_packet.h"

#include "platform/keys/decode.h"
#include "platform/keys/negotiate.h"
#include "platform/server/input_queue.h"

namespace platform::server {

struct server;
struct session;

using clock = std::chrono::steady_clock;

// Records queued for one reader (a monitor or a key buffer) above which no
// more go into the front session's chain: they wait in input.keys, where a
// paste takes a byte a record, until the reader takes some. A monitor works
// through this many in a few milliseconds, so a switch key behind them is
// not held up.
inline constexpr std::size_t KEY_BACKLOG_MAX = 65536;
// How much of a paste waits for a program that does not read it, by
// default: a paste of this size waits whole (KORU_PASTE sets another bound).
// Past it, the rest of that paste is dropped and the session's top row says
// so; keys after it are kept up to INPUT_MARGIN more (and are dropped past
// that, said likewise: a terminal that sends megabytes of keys to a session
// that takes none).
inline constexpr std::size_t PASTE_DEFAULT = std::size_t{64} << 20;
inline constexpr std::size_t INPUT_MARGIN = std::size_t{1} << 20;
// Room besides the bound for the markers around a paste and a line typed
// before it, so that a paste of the bound's size waits whole.
inline constexpr std::size_t PASTE_SLACK = 4096;
// Keys (records that are not pasted text) waiting in input.keys, at most.
inline constexpr std::size_t KEYS_WAITING_MAX = INPUT_MARGIN / sizeof(mon_packet);

// What a session's top row tells, until a key is typed there.
inline constexpr std::uint8_t NOTICE_PASTE_CUT = 1;
inline constexpr std::uint8_t NOTICE_KEYS_DROPPED = 2;

struct input_state {
    keys::key_decoder decoder;
    keys::key_negotiation neg;
    std::vector<keys::input_event> events;  // reused: no allocation per key
    // Records not yet sent into the front session's chain: those after a
    // session-switch key wait until the switch is done (or HOLD_MS), those
    // for a session that starts until its program takes them, and any while
    // a queue of the front session's chain is full.
    key_queue keys;
    bool cutting = false;                   // the rest of a paste cut at the bound is dropped
    std::size_t paste_max = PASTE_DEFAULT;  // Input_Paste_Max
    bool holding = false;
    std::uint16_t hold_sid = 0;  // the session in front when the switch key went in
    clock::time_point hold_until;
    bool switch_passed = false;  // the switch key reached the end of the chain
    // What the terminal was asked for, following the front session's program:
    // its mouse mode (1000, 1002, 1003 with 1006; 0 none) and, where the
    // terminal told its own, the wheel as cursor keys (1007).
    int mouse_asked = 0;
    bool mouse_ever = false;
    int alt_scroll_asked = 0;  // 0 as found, 1 set, 2 reset
    int mouse_button = 0;      // pressed, for X10's release without a button
    // Flags pushed on each screen's stack of the terminal (kitty keeps one
    // per screen), so each is popped on its own screen.
    int pushed_main = 0;
    int pushed_alt = 0;
    bool modkeys_set = false;
    bool replies_owed = false;  // a negotiation was cut short by letting the terminal go
    bool started = false;
};

// Print Screen and SysRq ask koru for another session. The keys after one
// that the front session's monitors take wait until another session is in
// front, so they go where the user meant them, for at most this long.
inline constexpr auto HOLD_MS = std::chrono::milliseconds(200);
// A new session's keys wait at most this long for its program to take them:
// a program that never joins the chain (not a monitor) gets them after it.
inline constexpr auto START_WAIT_MS = std::chrono::milliseconds(1500);

// Asks the terminal for its keyboard protocol (and turns bracketed paste
// on, so pasted text is text, never keys).
void Input_Start(server& sv);
// The terminal was let go of (its keyboard already restored or gone):
// forget what was negotiated, so that Input_Start asks the next one afresh.
void Input_Stop(server& sv);
void Input_Feed(server& sv, const char* bytes, std::size_t len);
// When the decoder or the negotiation must be woken without input; false
// when never.
bool Input_Deadline(server& sv, clock::time_point& when);
void Input_Expire(server& sv, clock::time_point now);
// s's program takes its keys now (or never will): keys waiting for it go on.
void Input_Program_Ready(server& sv, session& s);
// The alternate screen was just taken: its own flag stack gets the push.
void Input_Entered_Screen(server& sv);
// The time stamp of a record: milliseconds of the server's clock.
std::uint32_t Input_Time();
std::uint32_t Input_Time(clock::time_point at);
// A session-switch key reached the end of a chain: no monitor took it, so
// no switch is coming.
void Input_Switch_Passed(server& sv);
// A queue of s's chain holds KEY_BACKLOG_MAX records or more: no more go in
// from the terminal until its reader has taken some.
bool Input_Chain_Full(const session& s);
// The bound of a paste waiting for a session's program, in bytes.
std::size_t Input_Paste_Max(server& sv);
// The bound KORU_PASTE gives: bytes, with K or M (binary) after the number,
// from 64K to 1G. nullptr gives the default; a text that is no such size
// too, and ok is then false.
std::size_t Input_Paste_Max_From(const char* text, bool& ok);
void Input_Set_Paste_Max(server& sv, std::size_t bytes);
// Something of s's input was dropped (NOTICE_ bits): its top row says so.
void Input_Note(server& sv, session& s, std::uint8_t what);
// The words of s's notice, "" for none.
std::string Input_Notice_Text(server& sv, const session& s);

}  // namespace platform::server
