// Terminal input -> 14-byte keyboard records.
//
// key_decoder takes the bytes the user's terminal sends, in any chunking,
// and turns them into mon_packet records with the PC key word, the shift
// state and the release / special-key flags. It understands both the kitty
// keyboard protocol (presses, repeats, releases, modifier keys, associated
// text) and the legacy xterm encodings with modifyOtherKeys; it needs no
// mode switch, since each form is recognised by its own bytes.
//
// Besides keys it reports the terminal's replies seen during negotiation
// (CSI ? flags u, primary device attributes, DEC private mode reports),
// bracketed-paste markers, focus events and mouse reports.
//
// A bracketed paste is text, never keys: one record per byte marked
// MONF_TEXT (the last one MONF_TEXT_END), scan code 0, no shift state.
// Markers inside a paste are not text. A paste may itself hold a false end
// marker (a terminal that does not filter what it pastes), and what follows
// it must not be read as keys: the bytes that arrive without a pause after
// an end marker wait (PASTE_GAP_MS, at most PASTE_TAIL_MAX bytes); when
// another end marker comes among them the paste went on up to that one,
// else they are keys.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/mon_packet.h"
#include "platform/keys/pc_keys.h"

namespace platform::keys {

// How long a lone ESC (or an unfinished sequence) waits for the rest.
inline constexpr std::uint32_t ESC_TIMEOUT_MS = 20;
// The pause after a paste's end marker that makes the next bytes keys, and
// how many may come without one before they count as more of the paste.
inline constexpr std::uint32_t PASTE_GAP_MS = 50;
inline constexpr std::size_t PASTE_TAIL_MAX = 4096;

enum class input_kind : std::uint8_t {
    key,                // packet holds the record
    kitty_flags,        // CSI ? flags u; value = flags
    device_attributes,  // CSI ? ... c (primary DA)
    paste_begin,        // CSI 200 ~
    paste_end,          // CSI 201 ~
    focus_in,           // CSI I
    focus_out,          // CSI O
    mouse,              // CSI < b ; x ; y M/m or CSI M b x y; value = b (SGR's code), row, col
    mode_report,        // CSI ? mode ; state $ y (DECRQM); value = mode, row = state
    status_ok,          // CSI 0 n (the answer to the device status report CSI 5 n)
};

// SGR's button code: low bits the button (3 none), then these.
inline constexpr std::uint32_t MOUSE_SHIFT = 4, MOUSE_ALT = 8, MOUSE_CTRL = 16, MOUSE_MOTION = 32, MOUSE_WHEEL = 64,
                               MOUSE_EXTRA = 128;
// value bit of a mouse event: a button's release.
inline constexpr std::uint32_t MOUSE_RELEASE = 0x100;

struct input_event {
    input_kind kind;
    mon_packet packet;
    std::uint32_t value;
    std::uint16_t row = 0;  // mouse: from 0
    std::uint16_t col = 0;
};

class key_decoder {
public:
    // Decodes bytes received at time now (milliseconds, wrapping) and
    // appends what they complete to out. A pending ESC older than
    // ESC_TIMEOUT_MS is settled first.
    void Feed(std::span<const std::uint8_t> bytes, std::uint32_t now, std::vector<input_event>& out);
    // When Timeout must be called; nullopt while nothing is pending.
    std::optional<std::uint32_t> Next_Deadline() const;
    // Settles a pending ESC or unfinished sequence if its deadline has passed:
    // ESC alone is Esc, ESC [ is Alt+[, ESC O is Alt+O, anything else is dropped.
    void Timeout(std::uint32_t now, std::vector<input_event>& out);
    // Forgets held keys and any partial sequence (after a suspend, a focus loss).
    void Reset();

    // Alt+PgUp gives Print Screen and Alt+PgDn SysRq (special records).
    bool substitutes = true;

    struct csi_params {
        static constexpr int MAX_PARAMS = 8;
        static constexpr int MAX_SUBS = 8;
        std::uint32_t v[MAX_PARAMS][MAX_SUBS];  // 0xFFFFFFFF where not given
        int pi, si;                             // the parameter being read, its sub-parameter
    };

private:
    enum class state : std::uint8_t { ground, esc, csi, csi_linux, ss3, paste, after_paste, mouse_x10 };

    void Byte(std::uint8_t b, std::uint32_t now, std::vector<input_event>& out);
    void Ground_Byte(std::uint8_t b, bool alt, std::uint32_t now, std::vector<input_event>& out);
    void Paste_Byte(std::uint8_t b, std::uint32_t now, std::vector<input_event>& out);
    void Paste_Text(std::uint8_t b, std::uint32_t now, std::vector<input_event>& out);
    void Paste_End(std::uint32_t now, std::vector<input_event>& out);
    void Tail_Byte(std::uint8_t b, std::uint32_t now, std::vector<input_event>& out);
    void Tail_Settle(std::vector<input_event>& out);
    void Csi_Done(std::uint8_t final_, std::uint32_t now, std::vector<input_event>& out);
    void Ss3_Done(std::uint8_t final_, std::uint32_t now, std::vector<input_event>& out);
    void Kitty_Key(std::uint32_t code, std::uint32_t base, std::uint32_t bits, std::uint32_t event, bool with_text,
                   std::uint32_t now, std::vector<input_event>& out);
    void Settle(std::vector<input_event>& out);
    bool Esc_Pending() const {
        return st == state::esc || st == state::csi || st == state::csi_linux || st == state::ss3 ||
               st == state::mouse_x10;
    }
    void Text_Byte(std::uint8_t b, std::uint16_t fs, std::uint32_t now, std::vector<input_event>& out);
    // place: the key at this position on a PC-101 layout, when it differs.
    void Key(const pc_key& k, std::uint32_t bits, std::uint32_t event, bool digit, bool with_text, std::uint32_t now,
             std::vector<input_event>& out, const pc_key* place = nullptr);
    void Text(std::uint32_t cp, std::uint16_t fs, std::uint32_t now, std::vector<input_event>& out);
    std::uint16_t Shift_State(std::uint32_t bits, bool with_held) const;
    std::uint16_t Key_Shift_State(std::uint32_t bits);
    void Emit(std::uint16_t word, std::uint16_t fs, std::uint16_t dd, std::uint32_t now, std::vector<input_event>& out);

    state st = state::ground;
    bool alt_prefix = false;  // ESC ESC: the next key has Alt
    std::uint32_t since = 0;  // arrival of the pending ESC
    std::uint8_t marker = 0;  // CSI private marker (< = > ?)
    std::uint8_t intermediate = 0;
    unsigned seq_len = 0;  // bytes after ESC [ / ESC O
    csi_params p{};
    std::uint8_t paste_match = 0;  // bytes of a marker matched so far
    std::uint8_t paste_digit = 0;  // its fifth: '0' begin, '1' end
    bool paste_held = false;       // paste_last waits: is it the paste's last byte?
    mon_packet paste_last{};
    std::string tail;          // bytes right after an end marker, not yet known
    std::uint8_t x10[3] = {};  // the three bytes of an X10 mouse report
    std::uint8_t x10_len = 0;
    std::uint32_t tail_at = 0;  // arrival of the last of them
    std::uint16_t held = 0;     // side bits of held modifier keys, lock key-down bits
    std::uint16_t locks = 0;    // Scroll, Num, Caps Lock and Insert on bits
};

}  // namespace platform::keys
