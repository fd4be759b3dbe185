#include "platform/server/vt/csi_guard.h"

#include <algorithm>
#include <cstring>

namespace platform::server {

namespace {

// Whether b may come next in the character held (the ranges of well-formed
// UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF).
bool Continues(const csi_guard& g, std::uint8_t b) {
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (g.utf8_len == 1) {
        switch (static_cast<std::uint8_t>(g.utf8[0])) {
        case 0xE0: lo = 0xA0; break;
        case 0xED: hi = 0x9F; break;
        case 0xF0: lo = 0x90; break;
        case 0xF4: hi = 0x8F; break;
        default: break;
        }
    }
    return b >= lo && b <= hi;
}

// The end of the run of bytes below 0x80 other than ESC that starts at i,
// eight at a time where it can.
std::size_t Ascii_Run(const char* in, std::size_t i, std::size_t n) {
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u, escs = 0x1B * ones;
    while (i + 8 <= n) {
        std::uint64_t x;
        std::memcpy(&x, in + i, 8);
        const std::uint64_t e = x ^ escs;
        if ((x | ((e - ones) & ~e)) & highs) break;
        i += 8;
    }
    while (i < n && static_cast<std::uint8_t>(in[i]) < 0x80 && in[i] != 0x1B) ++i;
    return i;
}

std::size_t Put_Replacement(char* out, std::size_t w) {
    out[w++] = '\xEF';
    out[w++] = '\xBF';
    out[w++] = '\xBD';
    return w;
}

std::uint16_t Add_Digit(std::uint16_t v, std::uint8_t b) {
    const std::uint32_t x = v * 10u + static_cast<std::uint32_t>(b - '0');
    return x > CSI_PARAM_MAX ? CSI_PARAM_MAX : static_cast<std::uint16_t>(x);
}

std::size_t Put_Number(char* out, std::size_t w, std::uint16_t v) {
    char digits[5];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v = static_cast<std::uint16_t>(v / 10);
    } while (v != 0);
    while (n > 0) out[w++] = digits[--n];
    return w;
}

void Start_Held(csi_guard& g) {
    g.holding = true;
    g.leader = 0;
    g.list_count = 0;
    g.list_given = 0;
    g.list[0] = 0;
    g.tail = 0;
    g.tail_given = false;
}

// The sequence held is no mode list: its parameters go on (canonical),
// the separators past the 15th dropped; the rest of it streams.
std::size_t Put_Held(csi_guard& g, char* out, std::size_t w) {
    const int n = std::min<int>(g.list_count, CSI_MAX_SEPARATORS + 1);
    for (int i = 0; i < n; ++i) {
        if (i > 0) out[w++] = ';';
        if (i == CSI_MAX_SEPARATORS) {
            if (g.tail_given) w = Put_Number(out, w, g.tail);
        } else if (g.list_given >> i & 1) {
            w = Put_Number(out, w, g.list[i]);
        }
    }
    g.separators = static_cast<std::uint8_t>(n > 0 ? n - 1 : 0);
    g.holding = false;
    return w;
}

// A mode list ends: a sequence a mode, the first in the one begun.
std::size_t Put_Modes(csi_guard& g, char final_byte, char* out, std::size_t w) {
    bool first = true;
    const int n = std::min<int>(g.list_count, CSI_MODE_LIST_MAX);
    for (int i = 0; i < n; ++i) {
        if (!(g.list_given >> i & 1)) continue;
        if (!first) {
            out[w++] = 0x1B;
            out[w++] = '[';
            if (g.leader != 0) out[w++] = g.leader;
        }
        w = Put_Number(out, w, g.list[i]);
        out[w++] = final_byte;
        first = false;
    }
    if (first) out[w++] = final_byte;   // no mode in it: a sequence that sets none
    g.holding = false;
    return w;
}

// A byte of a sequence whose parameters are held; false when it is no
// longer held (the byte then goes on as in any other sequence).
bool Hold(csi_guard& g, std::uint8_t b, char* out, std::size_t& w) {
    if (b >= '0' && b <= '9') {
        if (g.list_count == 0) g.list_count = 1;
        const int i = g.list_count - 1;
        if (i < CSI_MODE_LIST_MAX) {
            g.list[i] = Add_Digit(g.list[i], b);
            g.list_given |= 1u << i;
        }
        if (i >= CSI_MAX_SEPARATORS) {
            g.tail = Add_Digit(g.tail, b);
            g.tail_given = true;
        }
        return true;
    }
    if (b == ';') {
        if (g.list_count == 0) g.list_count = 1;
        if (g.list_count < 255) ++g.list_count;
        if (g.list_count <= CSI_MODE_LIST_MAX) g.list[g.list_count - 1] = 0;
        return true;
    }
    if (b == '?' && g.list_count == 0 && g.leader == 0) {
        g.leader = '?';
        out[w++] = '?';
        return true;
    }
    if ((b < 0x20 && b != 0x18 && b != 0x1A && b != 0x1B) || b == 0x7F) {
        out[w++] = static_cast<char>(b);   // carried out (DEL skipped) before the sequence, as inside it
        return true;
    }
    if (b == 'h' || b == 'l') {
        w = Put_Modes(g, static_cast<char>(b), out, w);
        g.state = csi_guard::ground;
        return true;
    }
    w = Put_Held(g, out, w);
    return false;
}

}  // namespace

std::size_t Csi_Guard_Filter(csi_guard& g, const char* in, std::size_t n, char* out) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (g.state == csi_guard::ground && g.utf8_need == 0) {
            // ASCII other than ESC passes as it is: copy it in one go.
            const std::size_t j = Ascii_Run(in, i, n);
            std::memcpy(out + w, in + i, j - i);
            w += j - i;
            i = j;
            if (i == n) break;
        }
        const auto b = static_cast<std::uint8_t>(in[i]);
        switch (g.state) {
        case csi_guard::ground:
            if (g.utf8_need > 0) {
                if (Continues(g, b)) {
                    g.utf8[g.utf8_len++] = static_cast<char>(b);
                    if (--g.utf8_need > 0) continue;
                    // U+0080..U+009F arrive as C2 80..C2 9F.
                    const bool c1 = g.utf8_len == 2 && static_cast<std::uint8_t>(g.utf8[0]) == 0xC2 &&
                                    static_cast<std::uint8_t>(g.utf8[1]) <= 0x9F;
                    if (!c1)
                        for (std::uint8_t k = 0; k < g.utf8_len; ++k) out[w++] = g.utf8[k];
                    g.utf8_len = 0;
                    continue;
                }
                // Executed (or, DEL, skipped) inside it.
                if ((b < 0x20 && b != 0x1B && b != 0x18 && b != 0x1A) || b == 0x7F) break;
                // Anything else breaks the character. Given to libvterm, its
                // start would wait there for the rest (across sequences and
                // writes), so it goes as the replacement character it shows.
                w = Put_Replacement(out, w);
                g.utf8_len = g.utf8_need = 0;
            }
            if (b >= 0xC2 && b <= 0xF4) {
                g.utf8[0] = static_cast<char>(b);
                g.utf8_len = 1;
                g.utf8_need = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
                continue;
            }
            if (b >= 0x80) {
                w = Put_Replacement(out, w);   // a byte that starts no character
                continue;
            }
            if (b == 0x1B) {
                g.state = csi_guard::escape;
                g.held_len = 0;
            }
            break;
        case csi_guard::escape:
            // libvterm skips bytes of 0x80 and up after an ESC; the trackers
            // after the guard must not read them as the escape's end.
            if (b >= 0x80) continue;
            if (b >= 0x20 && b <= 0x2F) {
                if (g.held_len < sizeof g.held) g.held[g.held_len++] = static_cast<char>(b);
                continue;
            }
            if ((b == '_' || b == '^' || b == 'X') && g.held_len == 0) {
                // The ESC is already out: ESC \ (a lone string terminator)
                // makes it a no-op, and the string itself never goes out.
                out[w++] = '\\';
                g.state = csi_guard::string;
                continue;
            }
            if (b == '[') {
                // After intermediates too (ESC & [): libvterm starts a plain
                // control sequence and forgets them.
                g.held_len = 0;
                g.state = csi_guard::params;
                g.separators = 0;
                Start_Held(g);
            } else if (b == ']' || b == 'P') {
                // So do OSC and DCS strings: libvterm hides what follows.
                g.held_len = 0;
                g.state = csi_guard::ground;
            } else if (b >= 0x30 && b <= 0x7E) {
                for (std::uint8_t k = 0; k < g.held_len; ++k) out[w++] = g.held[k];
                g.held_len = 0;
                g.state = csi_guard::ground;
            } else if (b == 0x18 || b == 0x1A || b == 0x1B) {
                g.held_len = 0;   // cancelled or started anew: the intermediates mean nothing
                if (b != 0x1B) g.state = csi_guard::ground;
            }
            // Other C0 controls and DEL are executed or skipped inside it.
            break;
        case csi_guard::string:
            if (b == 0x1B) g.state = csi_guard::string_esc;
            else if (b == 0x07 || b == 0x18 || b == 0x1A) g.state = csi_guard::ground;
            continue;
        case csi_guard::string_esc:
            if (b == '\\') {
                g.state = csi_guard::ground;
                continue;
            }
            // Any other ESC ends the string and starts an escape of its own.
            out[w++] = 0x1B;
            g.state = csi_guard::escape;
            g.held_len = 0;
            --i;
            continue;
        case csi_guard::params:
            if (g.holding && Hold(g, b, out, w)) continue;
            if (b == ';' || b == ':') {
                if (g.separators >= CSI_MAX_SEPARATORS) continue;
                ++g.separators;
            } else if (b == 0x1B) {
                g.state = csi_guard::escape;   // ESC abandons the sequence
                g.held_len = 0;
            } else if (b >= 0x80) {
                // libvterm abandons the sequence here and prints the byte;
                // CAN abandons it the same way and leaves nothing to guess.
                g.state = csi_guard::ground;
                out[w++] = 0x18;
                continue;
            } else if (b == 0x18 || b == 0x1A || (b >= 0x40 && b <= 0x7E)) {
                g.state = csi_guard::ground;   // CAN, SUB or the final byte ends it
            }
            // Other C0 controls are executed inside the sequence, DEL is
            // skipped; both leave it open.
            break;
        }
        out[w++] = static_cast<char>(b);
    }
    return w;
}

}  // namespace platform::server
