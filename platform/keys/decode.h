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
// (CSI ? flags u, primary device attributes), bracketed-paste markers and
// focus events.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/mon_packet.h"
#include "platform/pc_keys.h"

namespace platform::keys {

// How long a lone ESC (or an unfinished sequence) waits for the rest.
inline constexpr std::uint32_t ESC_TIMEOUT_MS = 20;

enum class input_kind : std::uint8_t {
    key,                // packet holds the record
    kitty_flags,        // CSI ? flags u; value = flags
    device_attributes,  // CSI ? ... c (primary DA)
    paste_begin,        // CSI 200 ~
    paste_end,          // CSI 201 ~
    focus_in,           // CSI I
    focus_out,          // CSI O
};

struct input_event {
    input_kind kind;
    mon_packet packet;
    std::uint32_t value;
};

class key_decoder {
public:
    // Decodes bytes received at time now (milliseconds, wrapping) and
    // appends what they complete to out. A pending ESC older than
    // ESC_TIMEOUT_MS is settled first.
    void Feed(std::span<const std::uint8_t> bytes, std::uint32_t now,
              std::vector<input_event>& out);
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
    enum class state : std::uint8_t { ground, esc, csi, csi_linux, ss3, paste };

    void Byte(std::uint8_t b, std::uint32_t now, std::vector<input_event>& out);
    void Ground_Byte(std::uint8_t b, bool alt, std::uint32_t now, std::vector<input_event>& out);
    void Paste_Byte(std::uint8_t b, std::uint32_t now, std::vector<input_event>& out);
    void Csi_Done(std::uint8_t final_, std::uint32_t now, std::vector<input_event>& out);
    void Ss3_Done(std::uint8_t final_, std::uint32_t now, std::vector<input_event>& out);
    void Kitty_Key(std::uint32_t code, std::uint32_t base, std::uint32_t bits,
                   std::uint32_t event, bool with_text, std::uint32_t now,
                   std::vector<input_event>& out);
    void Settle(std::vector<input_event>& out);
    void Text_Byte(std::uint8_t b, std::uint16_t fs, std::uint32_t now, std::vector<input_event>& out);
    // place: the key at this position on a PC-101 layout, when it differs.
    void Key(const pc_key& k, std::uint32_t bits, std::uint32_t event, bool digit,
             bool with_text, std::uint32_t now, std::vector<input_event>& out,
             const pc_key* place = nullptr);
    void Text(std::uint32_t cp, std::uint16_t fs, std::uint32_t now, std::vector<input_event>& out);
    std::uint16_t Shift_State(std::uint32_t bits, bool with_held) const;
    std::uint16_t Key_Shift_State(std::uint32_t bits);
    void Emit(std::uint16_t word, std::uint16_t fs, std::uint16_t dd, std::uint32_t now,
              std::vector<input_event>& out);

    state st = state::ground;
    bool alt_prefix = false;     // ESC ESC: the next key has Alt
    std::uint32_t since = 0;     // arrival of the pending ESC
    std::uint8_t marker = 0;     // CSI private marker (< = > ?)
    std::uint8_t intermediate = 0;
    unsigned seq_len = 0;        // bytes after ESC [ / ESC O
    csi_params p{};
    std::uint8_t paste_match = 0;
    std::uint16_t held = 0;      // side bits of held modifier keys, lock key-down bits
    std::uint16_t locks = 0;     // Scroll, Num, Caps Lock and Insert on bits
};

}  // namespace platform::keys
