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
#include "platform/server/server.h"
#include "platform/server/standin.h"
#include "platform/server/tty/render.h"
#include "platform/server/tty/tty.h"
#include "platform/server/tty/view.h"

namespace platform::server {

namespace {

using keys::input_kind;

constexpr std::string_view MOUSE_OFF = "\x1b[?1006l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
constexpr std::string_view ALT_SCROLL_ON = "\x1b[?1007h";
constexpr std::string_view ALT_SCROLL_OFF = "\x1b[?1007l";

// The restore bytes as the pushes made so far require. Rebuilt whenever a
// push or pop went out; the lengths are cleared first, so a signal handler
// that runs meanwhile writes less, never a torn sequence.
void Update_Restore_Bytes(server& sv) {
    tty_state.kbd_on_enter.len = 0;
    tty_state.kbd_on_leave.len = 0;
    tty_state.kbd_on_restore.len = 0;
    for (int i = 0; i < sv.input.pushed_alt; ++i) Tty_Set_Bytes(tty_state.kbd_on_leave, keys::KITTY_POP);
    for (int i = 0; i < sv.input.pushed_main; ++i) Tty_Set_Bytes(tty_state.kbd_on_restore, keys::KITTY_POP);
    if (sv.input.modkeys_set) Tty_Set_Bytes(tty_state.kbd_on_restore, keys::MODKEYS_RESET);
    Tty_Set_Bytes(tty_state.kbd_on_restore, keys::PASTE_OFF);
    if (sv.input.mouse_ever) Tty_Set_Bytes(tty_state.kbd_on_restore, MOUSE_OFF);
    if (sv.input.alt_scroll_asked != 0)
        Tty_Set_Bytes(tty_state.kbd_on_restore, sv.input.neg.alt_scroll() == 1 ? ALT_SCROLL_ON : ALT_SCROLL_OFF);
    // What takes them up again after a stop, in the order they were asked for.
    tty_state.kbd_on_resume.len = 0;
    tty_state.kbd_on_resume_alt.len = 0;
    Tty_Set_Bytes(tty_state.kbd_on_resume, keys::PASTE_ON);
    for (int i = 0; i < sv.input.pushed_main; ++i) Tty_Set_Bytes(tty_state.kbd_on_resume, keys::KITTY_PUSH);
    if (sv.input.modkeys_set) Tty_Set_Bytes(tty_state.kbd_on_resume, keys::MODKEYS_SET);
    for (int i = 0; i < sv.input.pushed_alt; ++i) Tty_Set_Bytes(tty_state.kbd_on_resume_alt, keys::KITTY_PUSH);
    // The mouse reports and the wheel's mode as the front session's program
    // has them now.
    if (sv.input.mouse_asked != 0) {
        const std::string on = "\x1b[?" + std::to_string(sv.input.mouse_asked) + "h\x1b[?1006h";
        Tty_Set_Bytes(tty_state.kbd_on_resume, on);
    }
    if (sv.input.alt_scroll_asked != 0)
        Tty_Set_Bytes(tty_state.kbd_on_resume, sv.input.alt_scroll_asked == 1 ? ALT_SCROLL_ON : ALT_SCROLL_OFF);
}

// Writes bytes of the negotiation, counting the pushes and pops in them on
// the screen shown now.
void Write_Negotiation(server& sv, std::string_view bytes) {
    if (bytes.empty()) return;
    int& depth = tty_state.alt_screen ? sv.input.pushed_alt : sv.input.pushed_main;
    for (std::size_t at = 0; (at = bytes.find(keys::KITTY_PUSH, at)) != std::string_view::npos; at += 1) ++depth;
    for (std::size_t at = 0; (at = bytes.find(keys::KITTY_POP, at)) != std::string_view::npos; at += 1) {
        if (depth > 0) --depth;
    }
    if (bytes.find(keys::MODKEYS_SET) != std::string_view::npos) sv.input.modkeys_set = true;
    // Depths first: a crash while the bytes go out still pops what was pushed.
    Update_Restore_Bytes(sv);
    Tty_Write(sv.out, bytes.data(), bytes.size());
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
void Typed_In(server& sv, session& s, const mon_packet& rec) {
    if (s.notice == 0 || (rec.DDFlags & DDF_RELEASE) || (rec.mon_flags & MONF_TEXT) || Is_Switch_Key(rec)) return;
    s.notice = 0;
    if (&s == &Front_Session(sv)) Render_Invalidate(sv.render);
}

// Sends the waiting records into the front session's chain, up to and
// including a switch key that its monitors may take, while its queues have
// room.
void Send_Keys(server& sv) {
    if (sv.input.holding || sv.input.keys.empty()) return;
    session& front = Front_Session(sv);
    if (Waits_For_Program(front)) return;
    bool sent = false;
    while (!sv.input.keys.empty() && !Input_Chain_Full(front)) {
        const mon_packet rec = sv.input.keys.front();
        sv.input.keys.pop_front();
        const bool hold = Is_Switch_Key(rec) && (Has_Monitor(front) || Standin_Switches(sv.standin, front));
        if (hold) {
            sv.input.holding = true;
            sv.input.hold_sid = front.sid;
            sv.input.hold_until = clock::now() + HOLD_MS;
            sv.input.switch_passed = false;
        }
        Typed_In(sv, front, rec);
        Chain_Send(sv, front, rec);
        sent = true;
        if (sv.input.holding) break;
    }
    if (!sent) return;
    // The keys' way to the program first; the monitors' copies after.
    Loop_Flush_Pty(sv, front);
    Chain_Deliver(sv, front);
}

// A record from the terminal, behind those waiting. Pasted text is kept up
// to the bound of what may wait for the front session (with what its pty
// has not taken); the record that reaches it ends the paste, and the rest of
// that paste is dropped. Keys are kept up to KEYS_WAITING_MAX.
void Queue_Key(server& sv, const mon_packet& rec) {
    session& f = Front_Session(sv);
    if (rec.mon_flags & MONF_TEXT) {
        const bool last = (rec.mon_flags & MONF_TEXT_END) != 0;
        if (sv.input.cutting) {
            if (last) sv.input.cutting = false;
            return;
        }
        sv.input.keys.push_back(rec);
        if (!last && sv.input.keys.text() + f.pty_out.size() >= Input_Paste_Max(sv) + PASTE_SLACK) {
            sv.input.keys.end_text();
            sv.input.cutting = true;
            Input_Note(sv, f, NOTICE_PASTE_CUT);
        }
        return;
    }
    sv.input.cutting = false;
    if (sv.input.keys.size() - sv.input.keys.text() >= KEYS_WAITING_MAX) {
        Input_Note(sv, f, NOTICE_KEYS_DROPPED);
        return;
    }
    sv.input.keys.push_back(rec);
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
void Mouse_Event(server& sv, const keys::input_event& ev) {
    session& f = Front_Session(sv);
    if (View_Showing(sv.view, f.sid)) {
        // The view's: the wheel moves it, nothing reaches the program.
        if ((ev.value & keys::MOUSE_WHEEL) && !(ev.value & (keys::MOUSE_RELEASE | keys::MOUSE_EXTRA)))
            View_Wheel(sv.view, f.scr, (ev.value & 3) == 0);
        return;
    }
    // Nor while keys wait: it would overtake them.
    if (sv.passthrough || sv.input.holding || !sv.input.keys.empty() || !f.scr.vt || f.pty_closed ||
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
        const int which = button == 3 ? sv.input.mouse_button : button + 1;
        if (which != 0) vterm_mouse_button(vt, which, false, mod);
        sv.input.mouse_button = 0;
    } else if (!(code & keys::MOUSE_MOTION) && button != 3) {
        sv.input.mouse_button = button + 1;
        vterm_mouse_button(vt, button + 1, true, mod);
    }
    Loop_Flush_Pty(sv, f);
}

void Dispatch_Events(server& sv, std::uint32_t now) {
    if (sv.input.events.empty()) return;
    for (const auto& ev : sv.input.events) {
        if (ev.kind == input_kind::key) {
            // The history view's keys go no further, not even to a monitor.
            // Before the first session starts, session 0's output goes
            // straight to the terminal: there is no screen of the server's
            // to cover.
            if (!sv.passthrough) {
                session& f = Front_Session(sv);
                if (View_Key(sv.view, f.scr, f.sid, ev.packet)) continue;
            }
            Queue_Key(sv, ev.packet);
        } else if (ev.kind == input_kind::mouse) {
            // Keys before it go first.
            Send_Keys(sv);
            Mouse_Event(sv, ev);
        } else {
            Write_Negotiation(sv, sv.input.neg.On_Reply(ev, now));
        }
    }
    sv.input.events.clear();
    Send_Keys(sv);
}

// The terminal's mouse modes as the front session's program wants them:
// none when it wants none, so that the terminal's own selection works; and
// the wheel as cursor keys only where that program is on its alternate
// screen, as in a terminal of its own (elsewhere it would walk the shell's
// history). The history view wants none, so that the selection copies what
// it shows, and the wheel as cursor keys, which move it.
void Sync_Terminal_Modes(server& sv) {
    if (!sv.input.started) return;
    const session& f = Front_Session(sv);
    const bool viewing = View_Showing(sv.view, f.sid);
    const int mode = sv.passthrough || viewing ? VTERM_PROP_MOUSE_NONE : f.scr.mouse_mode;
    const int want = mode == VTERM_PROP_MOUSE_CLICK  ? 1000
                     : mode == VTERM_PROP_MOUSE_DRAG ? 1002
                     : mode == VTERM_PROP_MOUSE_MOVE ? 1003
                                                     : 0;
    std::string bytes;
    if (want != sv.input.mouse_asked) {
        if (sv.input.mouse_asked != 0) bytes += "\x1b[?" + std::to_string(sv.input.mouse_asked) + "l";
        if (want != 0) bytes += "\x1b[?" + std::to_string(want) + "h\x1b[?1006h";
        else bytes += "\x1b[?1006l";
        sv.input.mouse_asked = want;
        sv.input.mouse_ever = sv.input.mouse_ever || want != 0;
    }
    if (sv.input.neg.alt_scroll() != 0 && !sv.passthrough) {
        const int scroll = want == 0 && (f.scr.alt_screen || viewing) ? 1 : 2;
        if (scroll != sv.input.alt_scroll_asked) {
            bytes += scroll == 1 ? ALT_SCROLL_ON : ALT_SCROLL_OFF;
            sv.input.alt_scroll_asked = scroll;
        }
    }
    if (bytes.empty()) return;
    Update_Restore_Bytes(sv);
    Tty_Write(sv.out, bytes.data(), bytes.size());
}

// The switch is done, or will not come.
void Release_Hold(server& sv, clock::time_point now) {
    if (!sv.input.holding) return;
    if (sv.front_sid == sv.input.hold_sid && !sv.input.switch_passed && now < sv.input.hold_until) return;
    sv.input.holding = false;
    Send_Keys(sv);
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

void Input_Start(server& sv) {
    if (sv.input.started) return;
    sv.input.started = true;
    sv.input.events.reserve(4096);
    Update_Restore_Bytes(sv);
    Tty_Write(sv.out, keys::PASTE_ON.data(), keys::PASTE_ON.size());
    Write_Negotiation(sv, sv.input.neg.Start(Input_Time(), sv.input.replies_owed));
    sv.input.replies_owed = false;
}

void Input_Stop(server& sv) {
    // The next terminal may be another kind: nothing of this one's protocol,
    // and no half-read sequence, carries over. But when it is this one again
    // (a stop and continue), replies to a negotiation cut short may still
    // come: the next one starts behind a fence.
    sv.input.replies_owed = sv.input.replies_owed || sv.input.neg.Pending();
    sv.input.decoder = keys::key_decoder{};
    sv.input.neg = keys::key_negotiation{};
    sv.input.events.clear();
    sv.input.pushed_main = 0;
    sv.input.pushed_alt = 0;
    sv.input.modkeys_set = false;
    // Nor its mouse and wheel modes: asked of the next one as the front
    // session's program wants them.
    sv.input.mouse_asked = 0;
    sv.input.mouse_ever = false;
    sv.input.alt_scroll_asked = 0;
    sv.input.mouse_button = 0;
    sv.input.started = false;
    tty_state.kbd_on_enter.len = 0;
    tty_state.kbd_on_leave.len = 0;
    tty_state.kbd_on_restore.len = 0;
    tty_state.kbd_on_resume.len = 0;
    tty_state.kbd_on_resume_alt.len = 0;
}

void Input_Feed(server& sv, const char* bytes, std::size_t len) {
    std::uint32_t now = Input_Time();
    sv.input.decoder.Feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes), len), now, sv.input.events);
    Dispatch_Events(sv, now);
}

bool Input_Deadline(server& sv, clock::time_point& when) {
    auto a = sv.input.decoder.Next_Deadline();
    auto b = sv.input.neg.Next_Deadline();
    // Keys waiting for the front session's program go on when it is ready
    // or at the end of its wait.
    const session& f = Front_Session(sv);
    const bool start_wait = !sv.input.keys.empty() && !sv.input.holding && f.keys_wait_until != clock::time_point{};
    if (!a && !b) {
        if (sv.input.holding) when = sv.input.hold_until;
        if (start_wait) when = f.keys_wait_until;
        return sv.input.holding || start_wait;
    }
    auto now = clock::now();
    std::uint32_t now_ms = Input_Time(now);
    // The earlier of the two, compared as wrapping milliseconds.
    std::uint32_t ms = a ? *a : *b;
    if (a && b && static_cast<std::int32_t>(*b - *a) < 0) ms = *b;
    when = At_Ms(ms, now_ms, now);
    if (sv.input.holding && sv.input.hold_until < when) when = sv.input.hold_until;
    if (start_wait && f.keys_wait_until < when) when = f.keys_wait_until;
    return true;
}

void Input_Expire(server& sv, clock::time_point now) {
    std::uint32_t ms = Input_Time(now);
    Release_Hold(sv, now);
    session& f = Front_Session(sv);
    if (f.keys_wait_until != clock::time_point{} && now >= f.keys_wait_until) Input_Program_Ready(sv, f);
    sv.input.decoder.Timeout(ms, sv.input.events);
    Dispatch_Events(sv, ms);
    // Room in the front session's chain again, once its readers took some.
    Send_Keys(sv);
    Write_Negotiation(sv, sv.input.neg.Timeout(ms));
    Sync_Terminal_Modes(sv);
}

void Input_Program_Ready(server& sv, session& s) {
    if (s.keys_wait_until == clock::time_point{}) return;
    s.keys_wait_until = {};
    if (&s == &Front_Session(sv)) Send_Keys(sv);
}

void Input_Switch_Passed(server& sv) {
    if (sv.input.holding) sv.input.switch_passed = true;
}

void Input_Entered_Screen(server& sv) {
    // Each screen has its own stack: the alternate one gets what the main
    // one has (or is being asked for); leaving it pops it again.
    if (sv.input.pushed_main > 0) Write_Negotiation(sv, keys::KITTY_PUSH);
}

bool Input_Chain_Full(const session& s) {
    if (s.key_buffer.size() >= KEY_BACKLOG_MAX) return true;
    for (const auto& m : s.monitors) {
        if (m.registered && m.queue.size() >= KEY_BACKLOG_MAX) return true;
    }
    return false;
}

std::size_t Input_Paste_Max(server& sv) { return sv.input.paste_max; }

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

void Input_Set_Paste_Max(server& sv, std::size_t bytes) { sv.input.paste_max = bytes; }

void Input_Note(server& sv, session& s, std::uint8_t what) {
    if ((s.notice & what) == what) return;
    s.notice |= what;
    if (&s == &Front_Session(sv)) Render_Invalidate(sv.render);
}

std::string Input_Notice_Text(server& sv, const session& s) {
    std::string text;
    if (s.notice & NOTICE_PASTE_CUT)
        text = "[paste cut: " + Size_Text(Input_Paste_Max(sv)) + " unread, the rest dropped]";
    if (s.notice & NOTICE_KEYS_DROPPED) text += "[input full: keys dropped]";
    return text;
}

}  // namespace platform::server
