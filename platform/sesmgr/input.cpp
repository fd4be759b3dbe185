#include "platform/sesmgr/input.h"

#include <span>
#include <string_view>

#include "common/mon_packet.h"
#include "platform/sesmgr/chain.h"
#include "platform/sesmgr/loop.h"
#include "platform/sesmgr/tty.h"

namespace platform::sesmgr {

input_state input;

namespace {

using keys::input_kind;

// The restore bytes as the pushes made so far require. Rebuilt whenever a
// push or pop went out; the lengths are cleared first, so a signal handler
// that runs meanwhile writes less, never a torn sequence.
void Update_Restore_Bytes() {
    tty_state.kbd_on_enter.len = 0;
    tty_state.kbd_on_leave.len = 0;
    tty_state.kbd_on_restore.len = 0;
    for (int i = 0; i < input.pushed_alt; ++i)
        (void)Tty_Set_Bytes(tty_state.kbd_on_leave, keys::KITTY_POP.data(), keys::KITTY_POP.size());
    for (int i = 0; i < input.pushed_main; ++i)
        (void)Tty_Set_Bytes(tty_state.kbd_on_restore, keys::KITTY_POP.data(), keys::KITTY_POP.size());
    if (input.modkeys_set)
        (void)Tty_Set_Bytes(tty_state.kbd_on_restore, keys::MODKEYS_RESET.data(), keys::MODKEYS_RESET.size());
    (void)Tty_Set_Bytes(tty_state.kbd_on_restore, keys::PASTE_OFF.data(), keys::PASTE_OFF.size());
    // What takes them up again after a stop, in the order they were asked for.
    tty_state.kbd_on_resume.len = 0;
    tty_state.kbd_on_resume_alt.len = 0;
    (void)Tty_Set_Bytes(tty_state.kbd_on_resume, keys::PASTE_ON.data(), keys::PASTE_ON.size());
    for (int i = 0; i < input.pushed_main; ++i)
        (void)Tty_Set_Bytes(tty_state.kbd_on_resume, keys::KITTY_PUSH.data(), keys::KITTY_PUSH.size());
    if (input.modkeys_set)
        (void)Tty_Set_Bytes(tty_state.kbd_on_resume, keys::MODKEYS_SET.data(), keys::MODKEYS_SET.size());
    for (int i = 0; i < input.pushed_alt; ++i)
        (void)Tty_Set_Bytes(tty_state.kbd_on_resume_alt, keys::KITTY_PUSH.data(), keys::KITTY_PUSH.size());
}

// Writes bytes of the negotiation, counting the pushes and pops in them on
// the screen shown now.
void Write_Negotiation(std::string_view bytes) {
    if (bytes.empty()) return;
    int& depth = tty_state.alt_screen ? input.pushed_alt : input.pushed_main;
    for (std::size_t at = 0; (at = bytes.find(keys::KITTY_PUSH, at)) != std::string_view::npos; at += 1) ++depth;
    for (std::size_t at = 0; (at = bytes.find(keys::KITTY_POP, at)) != std::string_view::npos; at += 1) {
        if (depth > 0) --depth;
    }
    if (bytes.find(keys::MODKEYS_SET) != std::string_view::npos) input.modkeys_set = true;
    // Depths first: a crash while the bytes go out still pops what was pushed.
    Update_Restore_Bytes();
    Tty_Write(bytes.data(), bytes.size());
}

void Dispatch_Events(std::uint32_t now) {
    if (input.events.empty()) return;
    session& front = Front_Session();
    for (const auto& ev : input.events) {
        if (ev.kind == input_kind::key) {
            Chain_Send(front, ev.packet);
        } else {
            Write_Negotiation(input.neg.On_Reply(ev, now));
        }
    }
    input.events.clear();
    Loop_Flush_Pty(front);
}

// ms of the server's clock to a time point, from a reference pair.
clock::time_point At_Ms(std::uint32_t ms, std::uint32_t now_ms, clock::time_point now) {
    auto delta = static_cast<std::int32_t>(ms - now_ms);
    return now + std::chrono::milliseconds(delta < 0 ? 0 : delta);
}

}  // namespace

std::uint32_t Input_Time(clock::time_point at) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}

std::uint32_t Input_Time() { return Input_Time(clock::now()); }

void Input_Start() {
    if (input.started) return;
    input.started = true;
    input.events.reserve(4096);
    Update_Restore_Bytes();
    Tty_Write(keys::PASTE_ON.data(), keys::PASTE_ON.size());
    Write_Negotiation(input.neg.Start(Input_Time()));
}

void Input_Stop() {
    // The next terminal may be another kind: nothing of this one's protocol,
    // and no half-read sequence, carries over.
    input.decoder = keys::key_decoder{};
    input.neg = keys::key_negotiation{};
    input.events.clear();
    input.pushed_main = 0;
    input.pushed_alt = 0;
    input.modkeys_set = false;
    input.started = false;
    tty_state.kbd_on_enter.len = 0;
    tty_state.kbd_on_leave.len = 0;
    tty_state.kbd_on_restore.len = 0;
}

void Input_Feed(const char* bytes, std::size_t len) {
    std::uint32_t now = Input_Time();
    input.decoder.Feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes), len), now, input.events);
    Dispatch_Events(now);
}

bool Input_Deadline(clock::time_point& when) {
    auto a = input.decoder.Next_Deadline();
    auto b = input.neg.Next_Deadline();
    if (!a && !b) return false;
    auto now = clock::now();
    std::uint32_t now_ms = Input_Time(now);
    // The earlier of the two, compared as wrapping milliseconds.
    std::uint32_t ms = a ? *a : *b;
    if (a && b && static_cast<std::int32_t>(*b - *a) < 0) ms = *b;
    when = At_Ms(ms, now_ms, now);
    return true;
}

void Input_Expire(clock::time_point now) {
    std::uint32_t ms = Input_Time(now);
    input.decoder.Timeout(ms, input.events);
    Dispatch_Events(ms);
    Write_Negotiation(input.neg.Timeout(ms));
}

void Input_Entered_Screen() {
    // Each screen has its own stack: the alternate one gets what the main
    // one has (or is being asked for); leaving it pops it again.
    if (input.pushed_main > 0) Write_Negotiation(keys::KITTY_PUSH);
}

bool Input_Backlogged() {
    const session& s = Front_Session();
    if (s.key_buffer.size() > KEY_BACKLOG_MAX) return true;
    for (const auto& m : s.monitors) {
        if (m.queue.size() > KEY_BACKLOG_MAX) return true;
    }
    return false;
}

}  // namespace platform::sesmgr
