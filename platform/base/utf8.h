// UTF-8 both ways, strict: what the terminal, the sessions' programs and the
// name file exchange. One decoder for every reader, so that what one room
// takes for a character no other room splits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// Writes the UTF-8 form of a code point into out (room for 4 bytes);
// returns the number of bytes written.
inline int Utf8_Encode(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | cp >> 6);
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | cp >> 12);
        out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | cp >> 18);
    out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// One character read off the front of a text. len 0: the text ends inside a
// sequence that more bytes may still complete (a stream waits for them).
struct utf8_char {
    char32_t cp;
    std::uint8_t len;
};

inline constexpr char32_t utf8_replacement = U'\uFFFD';

// The character at the front of text (not empty). A byte that starts no
// valid sequence (a stray continuation, an overlong form, a surrogate,
// anything past U+10FFFF, a lead byte cut short by a byte that does not
// continue it) is U+FFFD of one byte, so that the reader goes on at the next.
inline utf8_char Utf8_Decode(std::string_view text) {
    const auto b = static_cast<std::uint8_t>(text[0]);
    if (b < 0x80) return {b, 1};
    const std::uint8_t need = b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : 0;
    if (need == 0) return {utf8_replacement, 1};
    char32_t cp = b & (0x3F >> need);
    for (std::uint8_t k = 1; k <= need; ++k) {
        if (k >= text.size()) return {0, 0};
        const auto c = static_cast<std::uint8_t>(text[k]);
        // The second byte's range is what rules out overlong forms,
        // surrogates and code points past U+10FFFF.
        const std::uint8_t lo = k > 1 ? 0x80 : b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
        const std::uint8_t hi = k > 1 ? 0xBF : b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
        if (c < lo || c > hi) return {utf8_replacement, 1};
        cp = cp << 6 | (c & 0x3F);
    }
    return {cp, static_cast<std::uint8_t>(need + 1)};
}

// The character at i in a whole text (not a stream), i moved past it; a
// sequence that the text's end cuts short is U+FFFD of one byte as well. A
// U+FFFD that moved i by one byte stands for a byte of no character.
inline char32_t Utf8_Next(std::string_view text, std::size_t& i) {
    const utf8_char c = Utf8_Decode(text.substr(i));
    i += c.len == 0 ? 1 : c.len;
    return c.len == 0 ? utf8_replacement : c.cp;
}

// Whether text is UTF-8 throughout (no sequence cut short at its end).
inline bool Utf8_Valid(std::string_view text) {
    while (!text.empty()) {
        const utf8_char c = Utf8_Decode(text);
        if (c.len == 0 || (c.cp == utf8_replacement && c.len == 1)) return false;
        text.remove_prefix(c.len);
    }
    return true;
}

}  // namespace platform
