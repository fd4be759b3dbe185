// The one table of PC keys (US 101/102-key layout) and the lookups derived
// from it. The terminal input decoder and the encoder both work from these
// rows; no other list of key words exists.
//
// A key word is scan code << 8 | character, as the PC keyboard BIOS (INT 16h
// function 10h) returns it. A zero word means the BIOS stores none for that
// combination.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include <vterm_keycodes.h>

namespace platform {

enum class key_group : std::uint8_t {
    text,          // main block: makes characters
    function,      // F1-F12
    grey,          // the separate cursor and editing block (E0 prefix, char E0)
    keypad,        // numeric keypad
    modifier,      // Shift, Ctrl, Alt, Super: held, no word
    lock,          // Caps, Num, Scroll Lock: toggle, no word
    print_screen,  // Print Screen / SysRq / Ctrl+Print Screen: special records
    none,          // exists on PC keyboards but gives no word (Menu)
};

enum key_column : std::uint8_t { COL_PLAIN, COL_SHIFT, COL_CTRL, COL_ALT };

struct pc_key {
    std::uint8_t scan;  // make code, without the E0 prefix
    bool e0;            // make code prefixed with E0
    key_group group;
    std::array<std::uint16_t, 4> word;  // by key_column
    // Kitty keyboard protocol key codes. 0: the plain column's character
    // (text keys) or none. Keypad: kitty = the digit (Num Lock on) code,
    // kitty_alt = the navigation (Num Lock off) code.
    std::uint32_t kitty;
    std::uint32_t kitty_alt;
    char csi_final;          // legacy CSI 1;m <final> and SS3 <final>; 0 none
    std::uint8_t tilde;      // legacy CSI n;m ~; 0 none
    std::uint8_t tilde_alt;  // a second n some terminals send for the same key
    VTermKey vterm;          // what the encoder hands libvterm; NONE: characters
    // modifier: the fsState bit of this very key while held (0 for Super);
    // lock: its "key down" bit; the lock's on bit is that >> 8.
    std::uint16_t state_bit;
};

namespace pc_rows {

constexpr pc_key Text(std::uint8_t scan, std::uint16_t plain, std::uint16_t shift, std::uint16_t ctrl,
                      std::uint16_t alt, VTermKey vk = VTERM_KEY_NONE, std::uint32_t kitty = 0) {
    return {scan, false, key_group::text, {plain, shift, ctrl, alt}, kitty, 0, 0, 0, 0, vk, 0};
}
constexpr pc_key Fkey(std::uint8_t scan, std::uint16_t plain, std::uint16_t shift, std::uint16_t ctrl,
                      std::uint16_t alt, int n, char final_, std::uint8_t tilde) {
    return {scan,
            false,
            key_group::function,
            {plain, shift, ctrl, alt},
            0,
            0,
            final_,
            tilde,
            0,
            static_cast<VTermKey>(VTERM_KEY_FUNCTION_0 + n),
            0};
}
constexpr pc_key Grey(std::uint8_t scan, std::uint16_t ctrl, std::uint16_t alt, char final_, std::uint8_t tilde,
                      std::uint8_t tilde_alt, VTermKey vk) {
    const auto plain = static_cast<std::uint16_t>(scan << 8 | 0xE0);
    return {scan, true, key_group::grey, {plain, plain, ctrl, alt}, 0, 0, final_, tilde, tilde_alt, vk, 0};
}
constexpr pc_key Pad(std::uint8_t scan, bool e0, std::uint16_t plain, std::uint16_t shift, std::uint16_t ctrl,
                     std::uint16_t alt, std::uint32_t kitty, std::uint32_t kitty_nav, VTermKey vk, char final_ = 0) {
    return {scan, e0, key_group::keypad, {plain, shift, ctrl, alt}, kitty, kitty_nav, final_, 0, 0, vk, 0};
}
constexpr pc_key Held(std::uint8_t scan, bool e0, key_group g, std::uint32_t kitty, std::uint16_t bit) {
    return {scan, e0, g, {0, 0, 0, 0}, kitty, 0, 0, 0, 0, VTERM_KEY_NONE, bit};
}

}  // namespace pc_rows

// Sorted by (scan, e0); see the static_assert below.
inline constexpr auto pc_keys = [] {
    using namespace pc_rows;
    constexpr auto F = VTERM_KEY_NONE;
    return std::array{
        Text(0x01, 0x011B, 0x011B, 0x011B, 0x0100, VTERM_KEY_ESCAPE),
        Text(0x02, 0x0231, 0x0221, 0, 0x7800),
        Text(0x03, 0x0332, 0x0340, 0x0300, 0x7900),
        Text(0x04, 0x0433, 0x0423, 0, 0x7A00),
        Text(0x05, 0x0534, 0x0524, 0, 0x7B00),
        Text(0x06, 0x0635, 0x0625, 0, 0x7C00),
        Text(0x07, 0x0736, 0x075E, 0x071E, 0x7D00),
        Text(0x08, 0x0837, 0x0826, 0, 0x7E00),
        Text(0x09, 0x0938, 0x092A, 0, 0x7F00),
        Text(0x0A, 0x0A39, 0x0A28, 0, 0x8000),
        Text(0x0B, 0x0B30, 0x0B29, 0, 0x8100),
        Text(0x0C, 0x0C2D, 0x0C5F, 0x0C1F, 0x8200),
        Text(0x0D, 0x0D3D, 0x0D2B, 0, 0x8300),
        Text(0x0E, 0x0E08, 0x0E08, 0x0E7F, 0x0E00, VTERM_KEY_BACKSPACE, 127),
        Text(0x0F, 0x0F09, 0x0F00, 0x9400, 0xA500, VTERM_KEY_TAB),
        Text(0x10, 0x1071, 0x1051, 0x1011, 0x1000),
        Text(0x11, 0x1177, 0x1157, 0x1117, 0x1100),
        Text(0x12, 0x1265, 0x1245, 0x1205, 0x1200),
        Text(0x13, 0x1372, 0x1352, 0x1312, 0x1300),
        Text(0x14, 0x1474, 0x1454, 0x1414, 0x1400),
        Text(0x15, 0x1579, 0x1559, 0x1519, 0x1500),
        Text(0x16, 0x1675, 0x1655, 0x1615, 0x1600),
        Text(0x17, 0x1769, 0x1749, 0x1709, 0x1700),
        Text(0x18, 0x186F, 0x184F, 0x180F, 0x1800),
        Text(0x19, 0x1970, 0x1950, 0x1910, 0x1900),
        Text(0x1A, 0x1A5B, 0x1A7B, 0x1A1B, 0x1A00),
        Text(0x1B, 0x1B5D, 0x1B7D, 0x1B1D, 0x1B00),
        Text(0x1C, 0x1C0D, 0x1C0D, 0x1C0A, 0x1C00, VTERM_KEY_ENTER),
        Pad(0x1C, true, 0xE00D, 0xE00D, 0xE00A, 0xA600, 57414, 0, VTERM_KEY_KP_ENTER),
        Held(0x1D, false, key_group::modifier, 57442, 0x0100),
        Held(0x1D, true, key_group::modifier, 57448, 0x0400),
        Text(0x1E, 0x1E61, 0x1E41, 0x1E01, 0x1E00),
        Text(0x1F, 0x1F73, 0x1F53, 0x1F13, 0x1F00),
        Text(0x20, 0x2064, 0x2044, 0x2004, 0x2000),
        Text(0x21, 0x2166, 0x2146, 0x2106, 0x2100),
        Text(0x22, 0x2267, 0x2247, 0x2207, 0x2200),
        Text(0x23, 0x2368, 0x2348, 0x2308, 0x2300),
        Text(0x24, 0x246A, 0x244A, 0x240A, 0x2400),
        Text(0x25, 0x256B, 0x254B, 0x250B, 0x2500),
        Text(0x26, 0x266C, 0x264C, 0x260C, 0x2600),
        Text(0x27, 0x273B, 0x273A, 0, 0x2700),
        Text(0x28, 0x2827, 0x2822, 0, 0x2800),
        Text(0x29, 0x2960, 0x297E, 0, 0x2900),
        Held(0x2A, false, key_group::modifier, 57441, 0x0002),
        Text(0x2B, 0x2B5C, 0x2B7C, 0x2B1C, 0x2B00),
        Text(0x2C, 0x2C7A, 0x2C5A, 0x2C1A, 0x2C00),
        Text(0x2D, 0x2D78, 0x2D58, 0x2D18, 0x2D00),
        Text(0x2E, 0x2E63, 0x2E43, 0x2E03, 0x2E00),
        Text(0x2F, 0x2F76, 0x2F56, 0x2F16, 0x2F00),
        Text(0x30, 0x3062, 0x3042, 0x3002, 0x3000),
        Text(0x31, 0x316E, 0x314E, 0x310E, 0x3100),
        Text(0x32, 0x326D, 0x324D, 0x320D, 0x3200),
        Text(0x33, 0x332C, 0x333C, 0, 0x3300),
        Text(0x34, 0x342E, 0x343E, 0, 0x3400),
        Text(0x35, 0x352F, 0x353F, 0, 0x3500),
        Pad(0x35, true, 0xE02F, 0xE02F, 0x9500, 0xA400, 57410, 0, VTERM_KEY_KP_DIVIDE),
        Held(0x36, false, key_group::modifier, 57447, 0x0001),
        Pad(0x37, false, 0x372A, 0x372A, 0x9600, 0x3700, 57411, 0, VTERM_KEY_KP_MULT),
        Held(0x37, true, key_group::print_screen, 57361, 0),
        Held(0x38, false, key_group::modifier, 57443, 0x0200),
        Held(0x38, true, key_group::modifier, 57449, 0x0800),
        Text(0x39, 0x3920, 0x3920, 0x3920, 0x3920),
        Held(0x3A, false, key_group::lock, 57358, 0x4000),
        Fkey(0x3B, 0x3B00, 0x5400, 0x5E00, 0x6800, 1, 'P', 11),
        Fkey(0x3C, 0x3C00, 0x5500, 0x5F00, 0x6900, 2, 'Q', 12),
        Fkey(0x3D, 0x3D00, 0x5600, 0x6000, 0x6A00, 3, 'R', 13),
        Fkey(0x3E, 0x3E00, 0x5700, 0x6100, 0x6B00, 4, 'S', 14),
        Fkey(0x3F, 0x3F00, 0x5800, 0x6200, 0x6C00, 5, 0, 15),
        Fkey(0x40, 0x4000, 0x5900, 0x6300, 0x6D00, 6, 0, 17),
        Fkey(0x41, 0x4100, 0x5A00, 0x6400, 0x6E00, 7, 0, 18),
        Fkey(0x42, 0x4200, 0x5B00, 0x6500, 0x6F00, 8, 0, 19),
        Fkey(0x43, 0x4300, 0x5C00, 0x6600, 0x7000, 9, 0, 20),
        Fkey(0x44, 0x4400, 0x5D00, 0x6700, 0x7100, 10, 0, 21),
        Held(0x45, false, key_group::lock, 57360, 0x2000),
        Held(0x46, false, key_group::lock, 57359, 0x1000),
        Pad(0x47, false, 0x4700, 0x4737, 0x7700, 0, 57406, 57423, VTERM_KEY_HOME),
        Grey(0x47, 0x77E0, 0x9700, 'H', 1, 7, VTERM_KEY_HOME),
        Pad(0x48, false, 0x4800, 0x4838, 0x8D00, 0, 57407, 57419, VTERM_KEY_UP),
        Grey(0x48, 0x8DE0, 0x9800, 'A', 0, 0, VTERM_KEY_UP),
        Pad(0x49, false, 0x4900, 0x4939, 0x8400, 0, 57408, 57421, VTERM_KEY_PAGEUP),
        Grey(0x49, 0x84E0, 0x9900, 0, 5, 0, VTERM_KEY_PAGEUP),
        Pad(0x4A, false, 0x4A2D, 0x4A2D, 0x8E00, 0x4A00, 57412, 0, VTERM_KEY_KP_MINUS),
        Pad(0x4B, false, 0x4B00, 0x4B34, 0x7300, 0, 57403, 57417, VTERM_KEY_LEFT),
        Grey(0x4B, 0x73E0, 0x9B00, 'D', 0, 0, VTERM_KEY_LEFT),
        // Keypad 5 with Num Lock off: libvterm has no key for it.
        Pad(0x4C, false, 0x4C00, 0x4C35, 0x8F00, 0, 57404, 57427, F, 'E'),
        Pad(0x4D, false, 0x4D00, 0x4D36, 0x7400, 0, 57405, 57418, VTERM_KEY_RIGHT),
        Grey(0x4D, 0x74E0, 0x9D00, 'C', 0, 0, VTERM_KEY_RIGHT),
        Pad(0x4E, false, 0x4E2B, 0x4E2B, 0x9000, 0x4E00, 57413, 0, VTERM_KEY_KP_PLUS),
        Pad(0x4F, false, 0x4F00, 0x4F31, 0x7500, 0, 57400, 57424, VTERM_KEY_END),
        Grey(0x4F, 0x75E0, 0x9F00, 'F', 4, 8, VTERM_KEY_END),
        Pad(0x50, false, 0x5000, 0x5032, 0x9100, 0, 57401, 57420, VTERM_KEY_DOWN),
        Grey(0x50, 0x91E0, 0xA000, 'B', 0, 0, VTERM_KEY_DOWN),
        Pad(0x51, false, 0x5100, 0x5133, 0x7600, 0, 57402, 57422, VTERM_KEY_PAGEDOWN),
        Grey(0x51, 0x76E0, 0xA100, 0, 6, 0, VTERM_KEY_PAGEDOWN),
        Pad(0x52, false, 0x5200, 0x5230, 0x9200, 0, 57399, 57425, VTERM_KEY_INS),
        Grey(0x52, 0x92E0, 0xA200, 0, 2, 0, VTERM_KEY_INS),
        Pad(0x53, false, 0x5300, 0x532E, 0x9300, 0, 57409, 57426, VTERM_KEY_DEL),
        Grey(0x53, 0x93E0, 0xA300, 0, 3, 0, VTERM_KEY_DEL),
        Text(0x56, 0x565C, 0x567C, 0, 0),
        Fkey(0x57, 0x8500, 0x8700, 0x8900, 0x8B00, 11, 0, 23),
        Fkey(0x58, 0x8600, 0x8800, 0x8A00, 0x8C00, 12, 0, 24),
        Held(0x5B, true, key_group::modifier, 57444, 0),
        Held(0x5C, true, key_group::modifier, 57450, 0),
        Held(0x5D, true, key_group::none, 57363, 0),
    };
}();

inline constexpr std::uint16_t NO_ROW = 0xFFFF;

namespace pc_rows {

constexpr unsigned Order(const pc_key& k) { return unsigned{k.scan} << 1 | unsigned{k.e0}; }

// Every nonzero word names one key, so a record's word leads back to its row.
constexpr bool Words_Unique() {
    for (std::size_t i = 0; i < pc_keys.size(); ++i)
        for (std::size_t j = i + 1; j < pc_keys.size(); ++j)
            for (auto a : pc_keys[i].word)
                for (auto b : pc_keys[j].word)
                    if (a != 0 && a == b) return false;
    return true;
}

// ASCII character -> row | 0x8000 when it is the row's Shift character.
// The first row in table order wins: the main block before the keypad and
// the 102nd key.
constexpr std::array<std::uint16_t, 128> Make_Char_Index() {
    std::array<std::uint16_t, 128> idx{};
    idx.fill(NO_ROW);
    for (std::size_t r = 0; r < pc_keys.size(); ++r) {
        const auto& k = pc_keys[r];
        if (k.group != key_group::text && k.group != key_group::keypad) continue;
        for (int c : {COL_PLAIN, COL_SHIFT}) {
            const auto ch = pc_keys[r].word[c] & 0xFF;
            if (ch == 0 || ch == 0xE0 || ch >= 0x80 || idx[ch] != NO_ROW) continue;
            idx[ch] = static_cast<std::uint16_t>(r | (c == COL_SHIFT ? 0x8000 : 0));
        }
    }
    return idx;
}

}  // namespace pc_rows

static_assert(std::ranges::is_sorted(pc_keys, {}, pc_rows::Order));
static_assert(std::ranges::adjacent_find(pc_keys, {}, pc_rows::Order) == pc_keys.end());
static_assert(pc_rows::Words_Unique());

inline constexpr auto char_index = pc_rows::Make_Char_Index();

static_assert([] {
    for (int c = 0x20; c < 0x7F; ++c)
        if (char_index[c] == NO_ROW) return false;
    return char_index['\t'] != NO_ROW && char_index['\r'] != NO_ROW && char_index[0x1B] != NO_ROW;
}());

// The row of an ASCII character and whether it is that key's Shift
// character; nullptr when no key types it.
constexpr const pc_key* Key_Of_Char(std::uint32_t ch, bool* shifted = nullptr) {
    if (ch >= 128 || char_index[ch] == NO_ROW) return nullptr;
    if (shifted) *shifted = (char_index[ch] & 0x8000) != 0;
    return &pc_keys[char_index[ch] & 0x7FFF];
}

// The row that a word belongs to, and its column; nullptr for 0 and unknown words.
constexpr const pc_key* Key_Of_Word(std::uint16_t w, key_column* col = nullptr) {
    if (w == 0) return nullptr;
    for (const auto& k : pc_keys)
        for (int c = COL_PLAIN; c <= COL_ALT; ++c)
            if (k.word[c] == w) {
                if (col) *col = static_cast<key_column>(c);
                return &k;
            }
    return nullptr;
}

// A kitty key code (or a modifyOtherKeys / CSI u character) to its row.
// shifted: the code is the key's Shift character (xterm and tmux send those);
// digit: the keypad's Num Lock digit code.
constexpr const pc_key* Key_Of_Kitty(std::uint32_t code, bool* shifted = nullptr, bool* digit = nullptr) {
    if (shifted) *shifted = false;
    if (digit) *digit = false;
    if (code == 0) return nullptr;
    for (const auto& k : pc_keys) {
        if (k.kitty == code) {
            if (digit) *digit = k.group == key_group::keypad && k.kitty_alt != 0;
            return &k;
        }
        if (k.kitty_alt == code) return &k;
    }
    return Key_Of_Char(code, shifted);
}

constexpr const pc_key* Key_Of_Final(char f) {
    for (const auto& k : pc_keys)
        if (k.csi_final == f) return &k;
    return nullptr;
}

constexpr const pc_key* Key_Of_Tilde(std::uint32_t n) {
    for (const auto& k : pc_keys)
        if (n != 0 && (k.tilde == n || k.tilde_alt == n)) return &k;
    return nullptr;
}

// The table's facts that the lookups above rely on.
static_assert(Key_Of_Char('?')->word[COL_SHIFT] == 0x353F);
static_assert(Key_Of_Char('*')->scan == 0x09 && Key_Of_Char('\\')->scan == 0x2B);
static_assert(Key_Of_Final('A')->group == key_group::grey);
static_assert(Key_Of_Kitty(127)->vterm == VTERM_KEY_BACKSPACE);

}  // namespace platform
