#include "platform/keys/negotiate.h"

namespace platform::keys {

namespace {

// Query then DA: a terminal without the protocol answers only the DA.
// The alternate scroll mode is asked between them, so the DA bounds the wait.
constexpr std::string_view START_BYTES = "\x1b[?u\x1b[?1007$p\x1b[c";
// The same behind a device status report: terminals answer in order.
constexpr std::string_view FENCED_START_BYTES = "\x1b[5n\x1b[?u\x1b[?1007$p\x1b[c";
// Push, then read back what was taken; the DA after it bounds the wait.
constexpr std::string_view PUSH_BYTES = "\x1b[>31u\x1b[?u\x1b[c";
constexpr std::string_view POP_THEN_MODKEYS = "\x1b[<u\x1b[>4;2m";

static_assert(FENCED_START_BYTES.substr(4) == START_BYTES);
static_assert(START_BYTES.substr(0, 4) == KITTY_QUERY && START_BYTES.substr(4, 9) == ALT_SCROLL_QUERY &&
              START_BYTES.substr(13) == DA_QUERY);
static_assert(PUSH_BYTES.substr(0, 6) == KITTY_PUSH && PUSH_BYTES.substr(6, 4) == KITTY_QUERY);
static_assert(POP_THEN_MODKEYS.substr(0, 4) == KITTY_POP && POP_THEN_MODKEYS.substr(4) == MODKEYS_SET);

}  // namespace

std::string_view key_negotiation::Start(std::uint32_t now, bool stale) {
    proto = stale ? key_protocol::fencing : key_protocol::asking;
    deadline = now + REPLY_TIMEOUT_MS;
    granted = 0;
    da_seen = 0;
    return stale ? FENCED_START_BYTES : START_BYTES;
}

std::string_view key_negotiation::On_Reply(const input_event& ev, std::uint32_t now) {
    if (ev.kind == input_kind::mode_report && ev.value == ALT_SCROLL_MODE &&
        (proto == key_protocol::asking || proto == key_protocol::pushed))
        alt_scroll_state = ev.row == 1 || ev.row == 2 ? ev.row : 0;
    switch (proto) {
        case key_protocol::fencing:
            if (ev.kind == input_kind::status_ok) proto = key_protocol::asking;
            return {};
        case key_protocol::asking:
            if (ev.kind == input_kind::kitty_flags) {
                proto = key_protocol::pushed;
                deadline = now + REPLY_TIMEOUT_MS;
                da_seen = 0;
                return PUSH_BYTES;
            }
            if (ev.kind == input_kind::device_attributes) {
                proto = key_protocol::legacy;
                return MODKEYS_SET;
            }
            return {};
        case key_protocol::pushed:
            if (ev.kind == input_kind::kitty_flags) {
                granted = ev.value;
                if ((granted & KITTY_NEEDED) == KITTY_NEEDED) {
                    proto = key_protocol::kitty;
                    return {};
                }
                proto = key_protocol::legacy;
                return POP_THEN_MODKEYS;
            }
            // The first DA answers the start query; a second one without a
            // read-back means the terminal took the push but will not say.
            if (ev.kind == input_kind::device_attributes && ++da_seen == 2) {
                proto = key_protocol::legacy;
                return POP_THEN_MODKEYS;
            }
            return {};
        default:
            return {};
    }
}

std::optional<std::uint32_t> key_negotiation::Next_Deadline() const {
    if (Pending()) return deadline;
    return std::nullopt;
}

std::string_view key_negotiation::Timeout(std::uint32_t now) {
    if (!Pending() || static_cast<std::int32_t>(now - deadline) < 0) return {};
    const bool was_pushed = proto == key_protocol::pushed;
    proto = key_protocol::legacy;
    return was_pushed ? POP_THEN_MODKEYS : MODKEYS_SET;
}

std::string_view key_negotiation::Restore() const noexcept {
    switch (proto) {
        case key_protocol::pushed:
        case key_protocol::kitty:
            return KITTY_POP;
        case key_protocol::legacy:
            return MODKEYS_RESET;
        default:
            return {};
    }
}

std::string_view key_negotiation::Resume() const noexcept {
    switch (proto) {
        case key_protocol::kitty:
            return KITTY_PUSH;
        case key_protocol::legacy:
            return MODKEYS_SET;
        default:
            return {};
    }
}

}  // namespace platform::keys
