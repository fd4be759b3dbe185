// The 14-byte keyboard monitor record. Key word = chScan << 8 | chChar.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#pragma pack(push, 1)

// Fixes the byte layout of one key event: packing removes filler, the masks name bits of fsState
// and DDFlags, and the assertions stop the build if a size or offset shifts. Key_Word joins the
// character and scan bytes into one value.
struct mon_packet {
    std::uint16_t mon_flags;
    std::uint8_t chChar;  // 0x00 or 0xE0 for keys without a character
    std::uint8_t chScan;
    std::uint8_t fbStatus;
    std::uint8_t bNlsShift;
    std::uint16_t fsState;  // 0x01 right Shift, 0x02 left Shift, 0x04 Ctrl, 0x08 Alt, ...
    std::uint32_t time;     // milliseconds
    std::uint16_t DDFlags;  // 0x40 release; (DDFlags & 0x70) == 0x10 special key
};

#pragma pack(pop)

inline constexpr std::uint16_t MON_PACKET_SIZE = 14;

// fsState bits
inline constexpr std::uint16_t KBDSTF_RIGHTSHIFT = 0x0001;
inline constexpr std::uint16_t KBDSTF_LEFTSHIFT = 0x0002;
inline constexpr std::uint16_t KBDSTF_CONTROL = 0x0004;
inline constexpr std::uint16_t KBDSTF_ALT = 0x0008;
inline constexpr std::uint16_t KBDSTF_SCROLLLOCK_ON = 0x0010;
inline constexpr std::uint16_t KBDSTF_NUMLOCK_ON = 0x0020;
inline constexpr std::uint16_t KBDSTF_CAPSLOCK_ON = 0x0040;
inline constexpr std::uint16_t KBDSTF_INSERT_ON = 0x0080;
inline constexpr std::uint16_t KBDSTF_LEFTCONTROL = 0x0100;
inline constexpr std::uint16_t KBDSTF_LEFTALT = 0x0200;
inline constexpr std::uint16_t KBDSTF_RIGHTCONTROL = 0x0400;
inline constexpr std::uint16_t KBDSTF_RIGHTALT = 0x0800;

// DDFlags bits
inline constexpr std::uint16_t DDF_RELEASE = 0x0040;
// Covers the release bit too, so a special key's release (0x50) masks to 0x50 and does not equal
// DDF_SPECIAL.
inline constexpr std::uint16_t DDF_KIND_MASK = 0x0070;
inline constexpr std::uint16_t DDF_SPECIAL = 0x0010;

// Size and offset checks would still pass on a big-endian machine, where the multi-byte fields
// would read swapped.
static_assert(std::endian::native == std::endian::little);
// Without the packing, the 4-byte alignment of time would round the size up to 16.
static_assert(sizeof(mon_packet) == MON_PACKET_SIZE);
static_assert(offsetof(mon_packet, mon_flags) == 0);
static_assert(offsetof(mon_packet, chChar) == 2);
static_assert(offsetof(mon_packet, chScan) == 3);
static_assert(offsetof(mon_packet, fbStatus) == 4);
static_assert(offsetof(mon_packet, bNlsShift) == 5);
static_assert(offsetof(mon_packet, fsState) == 6);
static_assert(offsetof(mon_packet, time) == 8);
static_assert(offsetof(mon_packet, DDFlags) == 12);
static_assert(std::is_trivially_copyable_v<mon_packet>);

// The scan byte is promoted to int before the shift, so no bits are lost: scan 0x3B gives 0x3B00
// with character 0x00, but 0x3BE0 with 0xE0.
inline constexpr std::uint16_t Key_Word(const mon_packet& p) {
    return static_cast<std::uint16_t>(p.chScan << 8 | p.chChar);
}
