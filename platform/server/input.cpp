#include "platform/server/input.h"

#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "common/mon_packet.h"
#include "platform/api/moncalls.h"
#include "platform/server/chain.h"
#include "platform/server/loop.h"
#include "platform/server/standin.h"
#include "platform/server/tty/render.h"
#include "platform/server/tty/tty.h"
#include "platform/server/tty/view.h"

namespace platform::server {

input_state input;

namespace {

using keys::input_kind;

constexpr std::string_view MOUSE_OFF = "\x1b[?1006l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
constexpr std::string_view ALT_SCROLL_ON = "\x1b[?1007h";
constexpr std::string_view ALT_SCROLL_OFF = "\x1b[?1007l";

// The restore bytes as the pushes made so far require. Rebuilt whenever a
// push or pop went out; the lengths are cleared first, so a signal handler
// that runs meanwhile writes less, never a torn sequence.
void Update_Restore_Bytes() {
    tty_state.kbd_on_enter.len = 0;
    tty_state.kbd_on_leave.len = 0;
    tty_state.kbd_on_restore.len = 0;
    for (int i = 0; i < input.pushed_alt; ++i) Tty_Set_Bytes(tty_state.kbd_on_leave, keys::KITTY_POP);
    for (int i = 0; i < input.pushed_main; ++i) Tty_Set_Bytes(tty_state.kbd_on_restore, keys::KITTY_POP);
    if (input.modkeys_set) Tty_Set_Bytes(tty_state.kbd_on_restore, keys::MODKEYS_RESET);
    Tty_Set_Bytes(tty_state.kbd_on_restore, keys::PASTE_OFF);
    if (input.mouse_ever) Tty_Set_Bytes(tty_state.kbd_on_restore, MOUSE_OFF);
    if (input.alt_scroll_asked != 0)
        Tty_Set_Bytes(tty_state.kbd_on_restore, input.neg.alt_scroll() == 1 ? ALT_SCROLL_ON : ALT_SCROLL_OFF);
    // What takes them up again after a stop, in the order they were asked for.
    tty_state.kbd_on_resume.len = 0;
    tty_state.kbd_on_resume_alt.len = 0;
    Tty_Set_Bytes(tty_state.kbd_on_resume, keys::PASTE_ON);
    for (int i = 0; i < input.pushed_main; ++i) Tty_Set_Bytes(tty_state.kbd_on_resume, keys::KITTY_PUSH);
    if (input.modkeys_set) Tty_Set_Bytes(tty_state.kbd_on_resume, keys::MODKEYS_SET);
    for (int i = 0; i < input.pushed_alt; ++i) Tty_Set_Bytes(tty_state.kbd_on_resume_alt, keys::KITTY_PUSH);
    // The mouse reports and the wheel's mode as the front session's program
    // has them now.
    if (input.mouse_asked != 0) {
        const std::string on = "\x1b[?" + std::to_string(input.mouse_asked) + "h\x1b[?1006h";
        Tty_Set_Bytes(tty_state.kbd_on_resume, on);
    }
    if (input.alt_scroll_asked != 0)
        Tty_Set_Bytes(tty_state.kbd_on_resume, input.alt_scroll_asked == 1 ? ALT_SCROLL_ON : ALT_SCROLL_OFF);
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

bool Waits_For_Program(const session& s) {
    return s.keys_wait_until != clock::time_point{} && clock::now() < s.keys_wait_until;
}

bool Is_Switch_Key(const mon_packet& rec) {
    const std::uint16_t word = Key_Word(rec);
    return (rec.DDFlags & DDF_KIND_MASK) == DDF_SPECIAL && (word == 0x3700 || word == 0x5400);
}

bool Has_Monitor(const session& s) {
    for (const auto& m : s.monitors)
        if (m.registered) return true;
    return false;
}

// A key the user typed in s (not a release, not text, not a switch key):
// what its top row said is over.
void Typed_In(session& s, const mon_packet& rec) {
    if (s.notice == 0 || (rec.DDFlags & DDF_RELEASE) || (rec.mon_flags & MONF_TEXT) || Is_Switch_Key(rec)) return;
    s.notice = 0;
    if (&s == &Front_Session()) Render_Invalidate();
}

// Sends the waiting records into the front session's chain, up to and
// including a switch key that its monitors may take, while its queues have
// room.
void Send_Keys() {
    if (input.holding || input.keys.empty()) return;
    session& front = Front_Session();
    if (Waits_For_Program(front)) return;
    bool sent = false;
    while (!input.keys.empty() && !Input_Chain_Full(front)) {
        const mon_packet rec = input.keys.front();
        input.keys.pop_front();
        const bool hold = Is_Switch_Key(rec) && (Has_Monitor(front) || Standin_Switches(front));
        if (hold) {
            input.holding = true;
            input.hold_sid = front.sid;
            input.hold_until = clock::now() + HOLD_MS;
            input.switch_passed = false;
        }
        Typed_In(front, rec);
        Chain_Send(front, rec);
        sent = true;
        if (input.holding) break;
    }
    if (!sent) return;
    // The keys' way to the program first; the monitors' copies after.
    Loop_Flush_Pty(front);
    Chain_Deliver(front);
}

// A record from the terminal, behind those waiting. Pasted text is kept up
// to the bound of what may wait for the front session (with what its pty
// has not taken); the record that reaches it ends the paste, and the rest of
// that paste is dropped. Keys are kept up to KEYS_WAITING_MAX.
void Queue_Key(const mon_packet& rec) {
    session& f = Front_Session();
    if (rec.mon_flags & MONF_TEXT) {
        const bool last = (rec.mon_flags & MONF_TEXT_END) != 0;
        if (input.cutting) {
            if (last) input.cutting = false;
            return;
        }
        input.keys.push_back(rec);
        if (!last && input.keys.text() + f.pty_out.size() >= Input_Paste_Max() + PASTE_SLACK) {
            input.keys.end_text();
            input.cutting = true;
            Input_Note(f, NOTICE_PASTE_CUT);
        }
        return;
    }
    input.cutting = false;
    if (input.keys.size() - input.keys.text() >= KEYS_WAITING_MAX) {
        Input_Note(f, NOTICE_KEYS_DROPPED);
        return;
    }
    input.keys.push_back(rec);
}

// The bound as it is said on the screen and set: 64M, 512K.
std::string Size_Text(std::size_t bytes) {
    if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + "M";
    if (bytes % 1024 == 0) return std::to_string(bytes >> 10) + "K";
    return std::to_string(bytes);
}

// A window over s's screen (a monitor's pop-up, which saved the screen to
// put it back): the screen is the window's then, not the program's. Whether
// a monitor passes records on says nothing here: one that took a key (a
// switch, the pop-up's last) is not passing until a key has passed it again.
bool In_Monitor_Window(const session& s) { return s.scr.save.open; }

// A mouse report of the terminal to the front session's program, in the
// encoding it asked for (libvterm's encoder), when it asked for one.
void Mouse_Event(const keys::input_event& ev) {
    session& f = Front_Session();
    if (View_Showing(f.sid)) {
        // The view's: the wheel moves it, nothing reaches the program.
        if ((ev.value & keys::MOUSE_WHEEL) && !(ev.value & (keys::MOUSE_RELEASE | keys::MOUSE_EXTRA)))
            View_Wheel(f.scr, (ev.value & 3) == 0);
        return;
    }
    // Nor while keys wait: it would overtake them.
    if (passthrough || input.holding || !input.keys.empty() || !f.scr.vt || f.pty_closed ||
        f.scr.mouse_mode == VTERM_PROP_MOUSE_NONE || In_Monitor_Window(f))
        return;
    const std::uint32_t code = ev.value;
    int mods = VTERM_MOD_NONE;
    if (code & keys::MOUSE_SHIFT) mods |= VTERM_MOD_SHIFT;
    if (code & keys::MOUSE_ALT) mods |= VTERM_MOD_ALT;
    if (code & keys::MOUSE_CTRL) mods |= VTERM_MOD_CTRL;
    const auto mod = static_cast<VTermModifier>(mods);
    VTerm* vt = f.scr.vt.get();
    vterm_mouse_move(vt, std::min<int>(ev.row, f.scr.rows - 1), std::min<int>(ev.col, f.scr.cols - 1), mod);
    const int button = static_cast<int>(code & 3);
    if (code & keys::MOUSE_EXTRA) {
        // Buttons 8 to 11: libvterm has no code for them.
    } else if (code & keys::MOUSE_WHEEL) {
        if (!(code & keys::MOUSE_RELEASE)) vterm_mouse_button(vt, 4 + button, true, mod);
    } else if (ev.value & keys::MOUSE_RELEASE) {
        const int which = button == 3 ? input.mouse_button : button + 1;
        if (which != 0) vterm_mouse_button(vt, which, false, mod);
        input.mouse_button = 0;
    } else if (!(code & keys::MOUSE_MOTION) && button != 3) {
        input.mouse_button = button + 1;
        vterm_mouse_button(vt, button + 1, true, mod);
    }
    Loop_Flush_Pty(f);
}

void Dispatch_Events(std::uint32_t now) {
    if (input.events.empty()) return;
    for (const auto& ev : input.events) {
        if (ev.kind == input_kind::key) {
            // The history view's keys go no further, not even to a monitor.
            // Before the first session starts, session 0's output goes
            // straight to the terminal: there is no screen of the server's
            // to cover.
            if (!passthrough) {
                session& f = Front_Session();
                if (View_Key(f.scr, f.sid, ev.packet)) continue;
            }
            Queue_Key(ev.packet);
        } else if (ev.kind == input_kind::mouse) {
            // Keys before it go first.
            Send_Keys();
            Mouse_Event(ev);
        } else {
            Write_Negotiation(input.neg.On_Reply(ev, now));
        }
    }
    input.events.clear();
    Send_Keys();
}

// The terminal's mouse modes as the front session's program wants them:
// none when it wants none, so that the terminal's own selection works; and
// the wheel as cursor keys only where that program is on its alternate
// screen, as in a terminal of its own (elsewhere it would walk the shell's
// history). The history view wants none, so that the selection copies what
// it shows, and the wheel as cursor keys, which move it.
void Sync_Terminal_Modes() {
    if (!input.started) return;
    const session& f = Front_Session();
    const bool viewing = View_Showing(f.sid);
    const int mode = passthrough || viewing ? VTERM_PROP_MOUSE_NONE : f.scr.mouse_mode;
    const int want = mode == VTERM_PROP_MOUSE_CLICK ? 1000
                     : mode == VTERM_PROP_MOUSE_DRAG ? 1002
                     : mode == VTERM_PROP_MOUSE_MOVE ? 1003
                                                     : 0;
    std::string bytes;
    if (want != input.mouse_asked) {
        if (input.mouse_asked != 0) bytes += "\x1b[?" + std::to_string(input.mouse_asked) + "l";
        if (want != 0) bytes += "\x1b[?" + std::to_string(want) + "h\x1b[?1006h";
        else bytes += "\x1b[?1006l";
        input.mouse_asked = want;
        input.mouse_ever = input.mouse_ever || want != 0;
    }
    if (input.neg.alt_scroll() != 0 && !passthrough) {
        const int scroll = want == 0 && (f.scr.alt_screen || viewing) ? 1 : 2;
        if (scroll != input.alt_scroll_asked) {
            bytes += scroll == 1 ? ALT_SCROLL_ON : ALT_SCROLL_OFF;
            input.alt_scroll_asked = scroll;
        }
    }
    if (bytes.empty()) return;
    Update_Restore_Bytes();
    Tty_Write(bytes.data(), bytes.size());
}

// The switch is done, or will not come.
void Release_Hold(clock::time_point now) {
    if (!input.holding) return;
    if (front_sid == input.hold_sid && !input.switch_passed && now < input.hold_until) return;
    input.holding = false;
    Send_Keys();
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
    Write_Negotiation(input.neg.Start(Input_Time(), input.replies_owed));
    input.replies_owed = false;
}

void Input_Stop() {
    // The next terminal may be another kind: nothing of this one's protocol,
    // and no half-read sequence, carries over. But when it is this one again
    // (a stop and continue), replies to a negotiation cut short may still
    // come: the next one starts behind a fence.
    input.replies_owed = input.replies_owed || input.neg.Pending();
    input.decoder = keys::key_decoder{};
    input.neg = keys::key_negotiation{};
    input.events.clear();
    input.pushed_main = 0;
    input.pushed_alt = 0;
    input.modkeys_set = false;
    // Nor its mouse and wheel modes: asked of the next one as the front
    // session's program wants them.
    input.mouse_asked = 0;
    input.mouse_ever = false;
    input.alt_scroll_asked = 0;
    input.mouse_button = 0;
    input.started = false;
    tty_state.kbd_on_enter.len = 0;
    tty_state.kbd_on_leave.len = 0;
    tty_state.kbd_on_restore.len = 0;
    tty_state.kbd_on_resume.len = 0;
    tty_state.kbd_on_resume_alt.len = 0;
}

void Input_Feed(const char* bytes, std::size_t len) {
    std::uint32_t now = Input_Time();
    input.decoder.Feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes), len), now, input.events);
    Dispatch_Events(now);
}

bool Input_Deadline(clock::time_point& when) {
    auto a = input.decoder.Next_Deadline();
    auto b = input.neg.Next_Deadline();
    // Keys waiting for the front session's program go on when it is ready
    // or at the end of its wait.
    const session& f = Front_Session();
    const bool start_wait = !input.keys.empty() && !input.holding && f.keys_wait_until != clock::time_point{};
    if (!a && !b) {
        if (input.holding) when = input.hold_until;
        if (start_wait) when = f.keys_wait_until;
        return input.holding || start_wait;
    }
    auto now = clock::now();
    std::uint32_t now_ms = Input_Time(now);
    // The earlier of the two, compared as wrapping milliseconds.
    std::uint32_t ms = a ? *a : *b;
    if (a && b && static_cast<std::int32_t>(*b - *a) < 0) ms = *b;
    when = At_Ms(ms, now_ms, now);
    if (input.holding && input.hold_until < when) when = input.hold_until;
    if (start_wait && f.keys_wait_until < when) when = f.keys_wait_until;
    return true;
}

void Input_Expire(clock::time_point now) {
    std::uint32_t ms = Input_Time(now);
    Release_Hold(now);
    session& f = Front_Session();
    if (f.keys_wait_until != clock::time_point{} && now >= f.keys_wait_until) Input_Program_Ready(f);
    input.decoder.Timeout(ms, input.events);
    Dispatch_Events(ms);
    // Room in the front session's chain again, once its readers took some.
    Send_Keys();
    Write_Negotiation(input.neg.Timeout(ms));
    Sync_Terminal_Modes();
}

void Input_Program_Ready(session& s) {
    if (s.keys_wait_until == clock::time_point{}) return;
    s.keys_wait_until = {};
    if (&s == &Front_Session()) Send_Keys();
}

void Input_Switch_Passed() {
    if (input.holding) input.switch_passed = true;
}

void Input_Entered_Screen() {
    // Each screen has its own stack: the alternate one gets what the main
    // one has (or is being asked for); leaving it pops it again.
    if (input.pushed_main > 0) Write_Negotiation(keys::KITTY_PUSH);
}

bool Input_Chain_Full(const session& s) {
    if (s.key_buffer.size() >= KEY_BACKLOG_MAX) return true;
    for (const auto& m : s.monitors) {
        if (m.registered && m.queue.size() >= KEY_BACKLOG_MAX) return true;
    }
    return false;
}

std::size_t Input_Paste_Max() { return input.paste_max; }

std::size_t Input_Paste_Max_From(const char* text, bool& ok) {
    ok = true;
    if (!text) return PASTE_DEFAULT;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    std::size_t scale = 1;
    if (end != text && (*end == 'K' || *end == 'k')) {
        scale = 1024;
        ++end;
    } else if (end != text && (*end == 'M' || *end == 'm')) {
        scale = std::size_t{1} << 20;
        ++end;
    }
    constexpr unsigned long long least = 64 * 1024, most = 1ull << 30;
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > most / scale || v * scale < least) {
        ok = false;
        return PASTE_DEFAULT;
    }
    return static_cast<std::size_t>(v * scale);
}

void Input_Set_Paste_Max(std::size_t bytes) { input.paste_max = bytes; }

void Input_Note(session& s, std::uint8_t what) {
    if ((s.notice & what) == what) return;
    s.notice |= what;
    if (&s == &Front_Session()) Render_Invalidate();
}

std::string Input_Notice_Text(const session& s) {
    std::string text;
    if (s.notice & NOTICE_PASTE_CUT)
        text = "[paste cut: " + Size_Text(Input_Paste_Max()) + " unread, the rest dropped]";
    if (s.notice & NOTICE_KEYS_DROPPED) text += "[input full: keys dropped]";
    return text;
}

}  // namespace platform::server
