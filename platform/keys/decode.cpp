#include "platform/keys/decode.h"

#include "platform/api/moncalls.h"
#include "platform/base/cp437.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

namespace platform::keys {

namespace {

constexpr std::uint32_t ABSENT = 0xFFFFFFFF;
constexpr std::uint32_t MAX_VALUE = 9'999'999;

// Modifier parameter minus 1, as both the kitty protocol and xterm send it.
constexpr std::uint32_t MOD_SHIFT = 1;
constexpr std::uint32_t MOD_ALT = 2;
constexpr std::uint32_t MOD_CTRL = 4;
constexpr std::uint32_t MOD_CAPS = 64;
constexpr std::uint32_t MOD_NUM = 128;

constexpr std::uint32_t EV_PRESS = 1;
constexpr std::uint32_t EV_RELEASE = 3;

constexpr std::uint16_t SHIFT_BITS = KBDSTF_RIGHTSHIFT | KBDSTF_LEFTSHIFT;
constexpr std::uint16_t CTRL_SIDES = KBDSTF_LEFTCONTROL | KBDSTF_RIGHTCONTROL;
constexpr std::uint16_t ALT_SIDES = KBDSTF_LEFTALT | KBDSTF_RIGHTALT;
constexpr std::uint16_t LOCK_DOWN_BITS = 0x7000;

constexpr std::uint16_t WORD_PRINT_SCREEN = 0x3700;
constexpr std::uint16_t WORD_SYSRQ = 0x5400;
constexpr std::uint16_t WORD_CTRL_PRINT_SCREEN = 0x7200;
constexpr std::uint16_t WORD_ALT_PGUP = 0x9900;
constexpr std::uint16_t WORD_ALT_PGDN = 0xA100;

// ESC [ 2 0 0 ~ and ESC [ 2 0 1 ~: the begin and end markers.
constexpr std::uint8_t PASTE_MARKER[] = {0x1B, '[', '2', '0', '0', '~'};
constexpr std::size_t MARKER_LEN = sizeof PASTE_MARKER;

std::uint32_t Value(const key_decoder::csi_params& p, int i, int s, std::uint32_t dflt) {
    if (i >= key_decoder::csi_params::MAX_PARAMS || s >= key_decoder::csi_params::MAX_SUBS) return dflt;
    return p.v[i][s] == ABSENT ? dflt : p.v[i][s];
}

void Params_Start(key_decoder::csi_params& p) {
    for (auto& row : p.v) std::fill(std::begin(row), std::end(row), ABSENT);
    p.pi = 0;
    p.si = 0;
}

void Params_Digit(key_decoder::csi_params& p, std::uint8_t d) {
    if (p.pi >= key_decoder::csi_params::MAX_PARAMS || p.si >= key_decoder::csi_params::MAX_SUBS) return;
    auto& v = p.v[p.pi][p.si];
    v = std::min<std::uint32_t>((v == ABSENT ? 0 : v) * 10 + d, MAX_VALUE);
}

std::uint32_t Mod_Bits(std::uint32_t mods) { return mods == 0 || mods == ABSENT ? 0 : mods - 1; }

// A code point a key may type: no control, and none of kitty's private-use
// codes for keys without a character.
bool Is_Character(std::uint32_t cp) {
    return cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp < 0xA0) && !(cp >= 0xE000 && cp <= 0xF8FF);
}

// A letter of any script in the other case (capital or small), the code
// point itself for anything else. The case tables are the C.UTF-8 locale's,
// whatever the server's own locale; without that locale nothing changes case.
std::uint32_t In_Case(std::uint32_t cp, bool capital) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 == locale_t{}) return cp;
    const auto c = static_cast<wint_t>(cp);
    return static_cast<std::uint32_t>(capital ? towupper_l(c, utf8) : towlower_l(c, utf8));
}

bool Is_Letter(const pc_key& k) {
    const auto ch = k.word[COL_PLAIN] & 0xFF;
    return k.group == key_group::text && ch >= 'a' && ch <= 'z';
}

}  // namespace

void key_decoder::Feed(std::span<const std::uint8_t> bytes, std::uint32_t now, std::vector<input_event>& out) {
    for (auto b : bytes) {
        Timeout(now, out);
        Byte(b, now, out);
    }
}

std::optional<std::uint32_t> key_decoder::Next_Deadline() const {
    if (st == state::after_paste) return tail_at + PASTE_GAP_MS;
    if (!Esc_Pending()) return std::nullopt;
    return since + ESC_TIMEOUT_MS;
}

void key_decoder::Timeout(std::uint32_t now, std::vector<input_event>& out) {
    // A paste's tail may hold another paste with a tail of its own.
    for (;;) {
        if (st == state::after_paste && now - tail_at >= PASTE_GAP_MS) {
            Tail_Settle(out);
        } else if (Esc_Pending() && now - since >= ESC_TIMEOUT_MS) {
            Settle(out);
        } else {
            return;
        }
    }
}

void key_decoder::Reset() {
    st = state::ground;
    alt_prefix = false;
    paste_match = 0;
    paste_held = false;
    tail.clear();
    held = 0;
}

void key_decoder::Settle(std::vector<input_event>& out) {
    const auto s = st;
    const bool alt = alt_prefix;
    st = state::ground;
    alt_prefix = false;
    if (s == state::esc) Ground_Byte(0x1B, alt, since, out);
    else if (s == state::csi && seq_len == 0) Ground_Byte('[', true, since, out);
    else if (s == state::ss3 && seq_len == 0) Ground_Byte('O', true, since, out);
    // Anything longer is an unfinished sequence: dropped, not typed.
}

void key_decoder::Byte(std::uint8_t b, std::uint32_t now, std::vector<input_event>& out) {
    switch (st) {
        case state::ground:
            if (b == 0x1B) {
                st = state::esc;
                since = now;
                alt_prefix = false;
            } else {
                Ground_Byte(b, false, now, out);
            }
            return;
        case state::esc:
            if (b == '[' || b == 'O') {
                st = b == '[' ? state::csi : state::ss3;
                Params_Start(p);
                marker = 0;
                intermediate = 0;
                seq_len = 0;
            } else if (b == 0x1B) {
                // ESC ESC: Alt on what follows (ESC ESC [ A is Alt+Up); a third
                // ESC makes the first two Alt+Esc.
                if (alt_prefix) Ground_Byte(0x1B, true, since, out);
                alt_prefix = !alt_prefix;
                since = now;
            } else {
                st = state::ground;
                if (alt_prefix) Ground_Byte(0x1B, false, since, out);
                alt_prefix = false;
                if (b < 0x80) {
                    Ground_Byte(b, true, now, out);
                } else {
                    // UTF-8 after ESC is text, not Alt+character.
                    Ground_Byte(0x1B, false, since, out);
                    Text_Byte(b, locks, now, out);
                }
            }
            return;
        case state::csi:
            ++seq_len;
            if (b >= '0' && b <= '9') {
                Params_Digit(p, static_cast<std::uint8_t>(b - '0'));
            } else if (b == ';') {
                ++p.pi;
                p.si = 0;
            } else if (b == ':') {
                ++p.si;
            } else if (b >= 0x3C && b <= 0x3F) {
                marker = seq_len == 1 ? b : 0xFF;
            } else if (b >= 0x20 && b <= 0x2F) {
                intermediate = b;
            } else if (b == '[' && seq_len == 1) {
                st = state::csi_linux;
            } else if (b == 'M' && seq_len == 1) {
                // CSI M and three bytes: a mouse report in the X10 encoding
                // (no key sends a bare CSI M).
                st = state::mouse_x10;
                x10_len = 0;
            } else if (b >= 0x40 && b <= 0x7E) {
                st = state::ground;
                Csi_Done(b, now, out);
            } else {
                // A control or non-ASCII byte cannot be inside a sequence: the
                // sequence so far is dropped and the byte is a key again.
                st = state::ground;
                alt_prefix = false;
                Byte(b, now, out);
            }
            return;
        case state::csi_linux:
            st = state::ground;
            if (b >= 'A' && b <= 'E') {
                // The Linux console's F1-F5.
                const bool alt = alt_prefix;
                alt_prefix = false;
                for (const auto& k : pc_keys)
                    if (k.vterm == VTERM_KEY_FUNCTION_0 + 1 + (b - 'A'))
                        Key(k, alt ? MOD_ALT : 0, EV_PRESS, false, false, now, out);
            } else if (b < 0x20 || b > 0x7E) {
                alt_prefix = false;
                Byte(b, now, out);
            }
            return;
        case state::ss3:
            ++seq_len;
            if (b >= '0' && b <= '9') {
                Params_Digit(p, static_cast<std::uint8_t>(b - '0'));
            } else if (b >= 0x40 && b <= 0x7E) {
                st = state::ground;
                Ss3_Done(b, now, out);
            } else {
                st = state::ground;
                alt_prefix = false;
                Byte(b, now, out);
            }
            return;
        case state::mouse_x10:
            x10[x10_len++] = b;
            if (x10_len == 3) {
                st = state::ground;
                alt_prefix = false;
                const std::uint32_t code = x10[0] >= 32 ? x10[0] - 32u : 0;
                // Button 3 is X10's release of whichever button.
                const bool release = (code & 3) == 3 && !(code & MOUSE_WHEEL);
                input_event ev{input_kind::mouse, {}, code | (release ? MOUSE_RELEASE : 0)};
                ev.col = static_cast<std::uint16_t>(x10[1] > 32 ? x10[1] - 33 : 0);
                ev.row = static_cast<std::uint16_t>(x10[2] > 32 ? x10[2] - 33 : 0);
                out.push_back(ev);
            }
            return;
        case state::paste:
            Paste_Byte(b, now, out);
            return;
        case state::after_paste:
            Tail_Byte(b, now, out);
            return;
    }
}

// A byte outside any sequence: a key of the legacy encoding, or text.
void key_decoder::Ground_Byte(std::uint8_t b, bool alt, std::uint32_t now, std::vector<input_event>& out) {
    if (b >= 0x80) {
        Text_Byte(b, locks, now, out);
        return;
    }
    std::uint32_t bits = alt ? MOD_ALT : 0;
    bool shifted = false;
    const pc_key* k;
    if (b == 0x7F) {
        k = Key_Of_Kitty(127);  // terminals send DEL for Backspace
    } else if (b == '\t' || b == '\r' || b == 0x1B) {
        k = Key_Of_Char(b);
    } else if (b < 0x20) {
        // C0 = Ctrl with the key of b | 0x40: 01 Ctrl+A, 00 Ctrl+2 (@), 1E Ctrl+6 (^).
        k = Key_Of_Char(b | 0x40u);
        bits |= MOD_CTRL;
    } else {
        k = Key_Of_Char(b, &shifted);
        if (shifted) bits |= MOD_SHIFT;
    }
    const auto col = (bits & MOD_ALT) ? COL_ALT : (bits & MOD_CTRL) ? COL_CTRL : shifted ? COL_SHIFT : COL_PLAIN;
    auto word = k->word[col];
    if (word == 0) word = k->word[COL_PLAIN] & 0xFF00;
    Emit(word, Shift_State(bits, false), 0, now, out);
}

// One byte of text that no key produced (paste, input method): the
// character in the low byte; printable ASCII keeps its key's scan code,
// other bytes carry the sign of the character as played text does.
void key_decoder::Text_Byte(std::uint8_t b, std::uint16_t fs, std::uint32_t now, std::vector<input_event>& out) {
    bool shifted = false;
    std::uint16_t word;
    if (const pc_key* k = b >= 0x20 && b < 0x7F ? Key_Of_Char(b, &shifted) : nullptr)
        word = k->word[shifted ? COL_SHIFT : COL_PLAIN];
    else word = static_cast<std::uint16_t>((b >= 0x80 ? 0xFF00 : 0) | b);
    Emit(word, fs, 0, now, out);
}

void key_decoder::Text(std::uint32_t cp, std::uint16_t fs, std::uint32_t now, std::vector<input_event>& out) {
    // No character: a terminal's text field out of range, a lone surrogate.
    if (cp >= 0x110000 || (cp >= 0xD800 && cp < 0xE000)) return;
    char buf[4];
    const int n = Utf8_Encode(static_cast<char32_t>(cp), buf);
    for (int i = 0; i < n; ++i) Text_Byte(static_cast<std::uint8_t>(buf[i]), fs, now, out);
}

void key_decoder::Paste_Byte(std::uint8_t b, std::uint32_t now, std::vector<input_event>& out) {
    const bool at_digit = paste_match == 4;  // the one byte where the markers differ
    if (b == PASTE_MARKER[paste_match] || (at_digit && b == '1')) {
        if (at_digit) paste_digit = b;
        if (++paste_match < MARKER_LEN) return;
        paste_match = 0;
        // A begin marker inside a paste means nothing.
        if (paste_digit == '1') Paste_End(now, out);
        return;
    }
    // Not a marker after all: what matched so far was text.
    const std::uint8_t matched = paste_match;
    paste_match = 0;
    for (std::uint8_t i = 0; i < matched; ++i) Paste_Text(i == 4 ? paste_digit : PASTE_MARKER[i], now, out);
    if (b == PASTE_MARKER[0]) paste_match = 1;
    else Paste_Text(b, now, out);
}

// A byte of the paste. The one before it goes out now: only the end marker
// tells which one is the last.
void key_decoder::Paste_Text(std::uint8_t b, std::uint32_t now, std::vector<input_event>& out) {
    if (paste_held) out.push_back({input_kind::key, paste_last, 0});
    paste_last = {};
    paste_last.mon_flags = MONF_TEXT;
    paste_last.chChar = b;
    paste_last.chScan = b >= 0x80 ? 0xFF : 0x00;
    paste_last.fbStatus = 0x40;
    paste_last.time = now;
    paste_held = true;
}

void key_decoder::Paste_End(std::uint32_t now, std::vector<input_event>& out) {
    if (paste_held) {
        paste_last.mon_flags |= MONF_TEXT_END;
        out.push_back({input_kind::key, paste_last, 0});
        paste_held = false;
    }
    out.push_back({input_kind::paste_end, {}, 0});
    st = state::after_paste;
    tail.clear();
    tail_at = now;
}

// A byte right after an end marker, before the pause that makes it a key.
void key_decoder::Tail_Byte(std::uint8_t b, std::uint32_t now, std::vector<input_event>& out) {
    tail += static_cast<char>(b);
    tail_at = now;
    const bool ended =
        tail.size() >= MARKER_LEN && tail.compare(tail.size() - MARKER_LEN, MARKER_LEN, "\x1b[201~") == 0;
    if (!ended && tail.size() <= PASTE_TAIL_MAX) return;
    // The end marker was part of the paste: the paste went on.
    std::string more;
    more.swap(tail);
    if (ended) more.resize(more.size() - MARKER_LEN);
    if (more.empty()) return;  // two end markers in a row: the window starts again
    st = state::paste;
    paste_match = 0;
    out.push_back({input_kind::paste_begin, {}, 0});
    for (char c : more) Paste_Byte(static_cast<std::uint8_t>(c), now, out);
    if (ended) Paste_End(now, out);
}

// The pause came: the bytes after the end marker are keys.
void key_decoder::Tail_Settle(std::vector<input_event>& out) {
    st = state::ground;
    std::string keys;
    keys.swap(tail);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (st == state::after_paste) {
            // A new paste began and ended among them.
            tail = keys.substr(i);
            return;
        }
        Byte(static_cast<std::uint8_t>(keys[i]), tail_at, out);
    }
}

void key_decoder::Csi_Done(std::uint8_t final_, std::uint32_t now, std::vector<input_event>& out) {
    const std::uint32_t extra = alt_prefix ? MOD_ALT : 0;
    alt_prefix = false;
    if (marker != 0 || intermediate != 0) {
        // No key has a marker: the ESC before this one (a reply that came
        // right after the user's Esc) was the Esc key.
        if (extra) Ground_Byte(0x1B, false, since, out);
        if (marker == '?' && intermediate == 0) {
            if (final_ == 'u') out.push_back({input_kind::kitty_flags, {}, Value(p, 0, 0, 0)});
            else if (final_ == 'c') out.push_back({input_kind::device_attributes, {}, Value(p, 0, 0, 0)});
        } else if (marker == '?' && intermediate == '$' && final_ == 'y') {
            input_event ev{input_kind::mode_report, {}, Value(p, 0, 0, 0)};
            ev.row = static_cast<std::uint16_t>(std::min<std::uint32_t>(Value(p, 1, 0, 0), 0xFFFF));
            out.push_back(ev);
        } else if (marker == '<' && intermediate == 0 && (final_ == 'M' || final_ == 'm')) {
            // SGR mouse report: button code, column, row (from 1).
            input_event ev{input_kind::mouse, {}, (Value(p, 0, 0, 0) & 0xFF) | (final_ == 'm' ? MOUSE_RELEASE : 0)};
            ev.col = static_cast<std::uint16_t>(std::min<std::uint32_t>(Value(p, 1, 0, 1), 0x10000) - 1);
            ev.row = static_cast<std::uint16_t>(std::min<std::uint32_t>(Value(p, 2, 0, 1), 0x10000) - 1);
            if (Value(p, 1, 0, 1) == 0 || Value(p, 2, 0, 1) == 0) return;  // no cell 0
            out.push_back(ev);
        }
        return;
    }

    const std::uint32_t bits = Mod_Bits(Value(p, 1, 0, 1)) | extra;
    const std::uint32_t event = Value(p, 1, 1, EV_PRESS);
    const std::uint32_t p0 = Value(p, 0, 0, ABSENT);
    switch (final_) {
        case 'u':
            if (p0 != ABSENT) Kitty_Key(p0, Value(p, 0, 2, ABSENT), bits, event, true, now, out);
            return;
        case '~':
            if (p0 == 27) {
                // modifyOtherKeys: CSI 27 ; m ; character ~
                if (const auto c = Value(p, 2, 0, ABSENT); c != ABSENT)
                    Kitty_Key(c, ABSENT, bits, EV_PRESS, false, now, out);
            } else if (p0 == 200) {
                st = state::paste;
                paste_match = 0;
                paste_held = false;
                out.push_back({input_kind::paste_begin, {}, 0});
            } else if (p0 == 201) {
                // An end marker without a paste: nothing to end.
            } else if (const pc_key* k = Key_Of_Tilde(p0)) {
                Key(*k, bits, event, false, false, now, out);
            }
            return;
        case 'Z':
            Key(*Key_Of_Char('\t'), bits | MOD_SHIFT, event, false, false, now, out);
            return;
        case 'n':
            // No key ends in n: this is a status report.
            if (p0 == 0 && p.pi == 0) out.push_back({input_kind::status_ok, {}, 0});
            return;
        case 'I':
        case 'O':
            if (p0 == ABSENT && p.pi == 0) {
                // Releases made while the window had no focus never arrive.
                held &= LOCK_DOWN_BITS;
                out.push_back({final_ == 'I' ? input_kind::focus_in : input_kind::focus_out, {}, 0});
            }
            return;
        default:
            // A first parameter other than 1 is no key: CSI 24;80 R is a cursor report.
            if (p0 != ABSENT && p0 != 1) return;
            if (const pc_key* k = Key_Of_Final(static_cast<char>(final_))) Key(*k, bits, event, false, false, now, out);
            return;
    }
}

void key_decoder::Ss3_Done(std::uint8_t final_, std::uint32_t now, std::vector<input_event>& out) {
    const std::uint32_t bits = Mod_Bits(Value(p, 0, 0, 1)) | (alt_prefix ? MOD_ALT : 0);
    alt_prefix = false;
    if (const pc_key* k = Key_Of_Final(static_cast<char>(final_))) {
        Key(*k, bits, EV_PRESS, false, false, now, out);
        return;
    }
    // Application keypad: SS3 M is Enter, SS3 j..y the keys of * + , - . / 0-9.
    const std::uint32_t ch = final_ == 'M' ? '\r' : final_ >= 'j' && final_ <= 'y' ? final_ - 0x40u : 0;
    for (const auto& k : pc_keys) {
        if (ch == 0 || k.group != key_group::keypad) continue;
        const auto plain = k.word[COL_PLAIN] & 0xFFu, shift = k.word[COL_SHIFT] & 0xFFu;
        if (plain == ch || shift == ch) {
            Key(k, bits, EV_PRESS, k.kitty_alt != 0, false, now, out);
            return;
        }
    }
}

void key_decoder::Kitty_Key(std::uint32_t code, std::uint32_t base, std::uint32_t bits, std::uint32_t event,
                            bool with_text, std::uint32_t now, std::vector<input_event>& out) {
    bool shifted = false, digit = false;
    const pc_key* k = Key_Of_Kitty(code, &shifted, &digit);
    // The key's place on a PC-101 layout, when the terminal tells it, gives
    // the scan code; the character stays the one of the user's layout.
    const pc_key* place = base != ABSENT && base < 0x80 ? Key_Of_Char(base) : nullptr;
    if (k == nullptr) {
        // A character no PC key types (ü, €, ß, 日 ...). With Ctrl or Alt it
        // is a chord: its place names the key (Ctrl+C on a Cyrillic layout).
        // Otherwise it is text, whatever key sits at that place.
        if (bits & (MOD_CTRL | MOD_ALT)) {
            if (place != nullptr) Key(*place, bits, event, false, false, now, out);
            return;
        }
        if (event == EV_RELEASE) return;
        const std::uint16_t fs = Key_Shift_State(bits);
        if (with_text && p.v[2][0] != ABSENT) {
            for (int s = 0; s < csi_params::MAX_SUBS && p.v[2][s] != ABSENT; ++s) Text(p.v[2][s], fs, now, out);
            return;
        }
        // No text field (kitty 0.26.5 sends none beyond ASCII): the key's own
        // code, or with Shift its shifted one, unless the code is a capital
        // already (a dead key's, whose shifted key is the bare letter). Caps
        // Lock turns a letter the other way, as the layout does.
        const std::uint32_t shifted_code = Value(p, 0, 1, ABSENT);
        std::uint32_t cp = code;
        if ((bits & MOD_SHIFT) && shifted_code != ABSENT && In_Case(code, false) == code) cp = shifted_code;
        if (bits & MOD_CAPS) {
            const std::uint32_t capital = In_Case(code, true);
            if (capital != code) cp = (bits & MOD_SHIFT) ? code : capital;
        }
        if (Is_Character(cp)) Text(cp, fs, now, out);
        return;
    }
    if (shifted) bits |= MOD_SHIFT;
    Key(*k, bits, event, digit, with_text, now, out, place);
}

// The shift state of an ordinary key's record. Its modifier field is the
// truth: a clear bit means that no key of that kind is down, whatever
// releases were missed.
std::uint16_t key_decoder::Key_Shift_State(std::uint32_t bits) {
    if (!(bits & MOD_SHIFT)) held &= ~SHIFT_BITS;
    if (!(bits & MOD_CTRL)) held &= ~CTRL_SIDES;
    if (!(bits & MOD_ALT)) held &= ~ALT_SIDES;
    locks = (locks & (KBDSTF_SCROLLLOCK_ON | KBDSTF_INSERT_ON)) | ((bits & MOD_CAPS) ? KBDSTF_CAPSLOCK_ON : 0) |
            ((bits & MOD_NUM) ? KBDSTF_NUMLOCK_ON : 0);
    return Shift_State(bits, true);
}

std::uint16_t key_decoder::Shift_State(std::uint32_t bits, bool with_held) const {
    const std::uint16_t h = with_held ? held : 0;
    std::uint16_t fs = locks | (h & LOCK_DOWN_BITS) | (h & SHIFT_BITS);
    // Shift of unknown side (no Shift key event seen) counts as left Shift.
    if ((bits & MOD_SHIFT) && !(h & SHIFT_BITS)) fs |= KBDSTF_LEFTSHIFT;
    if ((bits & MOD_CTRL) || (h & CTRL_SIDES)) fs |= KBDSTF_CONTROL | (h & CTRL_SIDES);
    if ((bits & MOD_ALT) || (h & ALT_SIDES)) fs |= KBDSTF_ALT | (h & ALT_SIDES);
    return fs;
}

void key_decoder::Key(const pc_key& k, std::uint32_t bits, std::uint32_t event, bool digit, bool with_text,
                      std::uint32_t now, std::vector<input_event>& out, const pc_key* place) {
    const bool release = event == EV_RELEASE;
    if (k.group == key_group::modifier) {
        held = release ? held & ~k.state_bit : held | k.state_bit;
        return;
    }
    if (k.group == key_group::lock) {
        if (release) {
            held &= ~k.state_bit;
        } else if (!(held & k.state_bit)) {
            held |= k.state_bit;
            locks ^= k.state_bit >> 8;  // with kitty, the next key's lock bits confirm it
        }
        return;
    }
    if (k.group == key_group::none) return;

    const std::uint16_t mods = Key_Shift_State(bits);
    const bool shift = mods & SHIFT_BITS, ctrl = mods & KBDSTF_CONTROL, alt = mods & KBDSTF_ALT;

    std::uint16_t word;
    std::uint16_t dd = release ? DDF_RELEASE : 0;
    if (k.group == key_group::print_screen) {
        word = alt ? WORD_SYSRQ : ctrl ? WORD_CTRL_PRINT_SCREEN : WORD_PRINT_SCREEN;
        dd |= DDF_SPECIAL;
    } else {
        // Alt wins over Ctrl, Ctrl over Shift; Caps Lock swaps the letters,
        // the keypad's digit code stands for Num Lock.
        const bool swap = digit || (Is_Letter(k) && (locks & KBDSTF_CAPSLOCK_ON));
        const auto col = alt ? COL_ALT : ctrl ? COL_CTRL : shift != swap ? COL_SHIFT : COL_PLAIN;
        const std::uint16_t scan = (place ? place : &k)->word[COL_PLAIN] & 0xFF00;
        word = k.word[col];
        if (place != nullptr || word == 0)  // no BIOS word: the scan alone
            word = static_cast<std::uint16_t>(scan | (word & 0xFF));
        if (with_text && !ctrl && !alt && !release && p.v[2][0] != ABSENT) {
            // The text the key makes on the user's layout (Shift and Caps included).
            if (p.v[2][0] >= 0x20 && p.v[2][0] < 0x7F && p.v[2][1] == ABSENT) {
                word = static_cast<std::uint16_t>(scan | p.v[2][0]);
            } else {
                for (int s = 0; s < csi_params::MAX_SUBS && p.v[2][s] != ABSENT; ++s) Text(p.v[2][s], mods, now, out);
                return;
            }
        }
        if (substitutes && (word == WORD_ALT_PGUP || word == WORD_ALT_PGDN)) {
            word = word == WORD_ALT_PGUP ? WORD_PRINT_SCREEN : WORD_SYSRQ;
            dd |= DDF_SPECIAL;
        }
        if (!release && (word == k.word[COL_PLAIN]) && k.vterm == VTERM_KEY_INS) locks ^= KBDSTF_INSERT_ON;
    }
    Emit(word, Shift_State(bits, true), dd, now, out);
}

void key_decoder::Emit(std::uint16_t word, std::uint16_t fs, std::uint16_t dd, std::uint32_t now,
                       std::vector<input_event>& out) {
    input_event ev{input_kind::key, {}, 0};
    ev.packet.chChar = static_cast<std::uint8_t>(word & 0xFF);
    ev.packet.chScan = static_cast<std::uint8_t>(word >> 8);
    ev.packet.fbStatus = 0x40;
    ev.packet.fsState = fs;
    ev.packet.time = now;
    ev.packet.DDFlags = dd;
    out.push_back(ev);
}

}  // namespace platform::keys
