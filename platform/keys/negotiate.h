// Start-up negotiation of the keyboard protocol with the user's terminal.
//
// The server writes what Start returns, hands every reply event the
// decoder reports to On_Reply (writing what that returns), calls Timeout
// when Next_Deadline passes, and writes Restore on every way out (exit,
// signal, suspend, leaving the alternate screen) and Resume when it takes
// the terminal back. The strings are static, so Restore can be written from
// a signal handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/keys/decode.h"

namespace platform::keys {

inline constexpr std::string_view KITTY_QUERY = "\x1b[?u";
inline constexpr std::string_view DA_QUERY = "\x1b[c";
inline constexpr std::string_view KITTY_PUSH = "\x1b[>31u";
inline constexpr std::string_view KITTY_POP = "\x1b[<u";
inline constexpr std::string_view MODKEYS_SET = "\x1b[>4;2m";
inline constexpr std::string_view MODKEYS_RESET = "\x1b[>4m";
inline constexpr std::string_view PASTE_ON = "\x1b[?2004h";
inline constexpr std::string_view PASTE_OFF = "\x1b[?2004l";
// Whether the wheel makes cursor keys on the alternate screen (DEC mode 1007).
inline constexpr std::string_view ALT_SCROLL_QUERY = "\x1b[?1007$p";
inline constexpr std::uint32_t ALT_SCROLL_MODE = 1007;

// The kitty flags needed: disambiguate, event types, all keys as escape codes.
inline constexpr std::uint32_t KITTY_NEEDED = 1 | 2 | 8;
// How long a terminal may take to answer before it counts as legacy.
inline constexpr std::uint32_t REPLY_TIMEOUT_MS = 1000;

enum class key_protocol : std::uint8_t {
    unknown,  // before Start
    fencing,  // CSI 5 n sent first: replies before its answer belong to an earlier negotiation
    asking,   // CSI ? u + CSI c sent, no answer yet
    pushed,   // flags pushed, waiting for the terminal's read-back
    kitty,    // progressive protocol on: flags() tells which
    legacy,   // modifyOtherKeys level 2 asked for
};

class key_negotiation {
public:
    // stale: a negotiation with this terminal was cut short, so its replies
    // may still come; the new one then starts behind a status report whose
    // answer tells where they end.
    std::string_view Start(std::uint32_t now, bool stale = false);
    // Asked but not yet answered: replies are still owed.
    bool Pending() const noexcept {
        return proto == key_protocol::fencing || proto == key_protocol::asking || proto == key_protocol::pushed;
    }
    // A decoder event that is not a key; returns bytes to write (often none).
    std::string_view On_Reply(const input_event& ev, std::uint32_t now);
    std::optional<std::uint32_t> Next_Deadline() const;
    std::string_view Timeout(std::uint32_t now);
    // Puts the terminal's keyboard back as found.
    std::string_view Restore() const noexcept;
    // Asks again for what Restore undid.
    std::string_view Resume() const noexcept;

    key_protocol protocol() const noexcept { return proto; }
    std::uint32_t flags() const noexcept { return granted; }
    // Mode 1007 as the terminal had it at start, when it said (DECRQM):
    // 1 set, 2 reset; 0 unknown (then it is never touched).
    int alt_scroll() const noexcept { return alt_scroll_state; }

private:
    key_protocol proto = key_protocol::unknown;
    std::uint32_t deadline = 0;
    std::uint32_t granted = 0;
    int da_seen = 0;  // device-attribute answers since the push
    int alt_scroll_state = 0;
};

}  // namespace platform::keys
