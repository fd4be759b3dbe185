// One named text: the record of name_table, and of nima's typed_line and
// recall_page (whose label stays zero).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#pragma pack(push, 1)

struct name_entry {
    std::int16_t scan;      // scan code of the naming key
    std::int16_t ctl_scan;  // scan code of the same key with Ctrl
    char label[2];          // "F1".."F9", " A".." Z", " <"; zero for unnamed lines
    std::int16_t len;       // 0..81; read from the shared block: clamp before use
    std::uint8_t text[81];  // not terminated
};

#pragma pack(pop)

inline constexpr int NAME_TEXT_MAX = 81;
inline constexpr int NAME_COUNT = 36;

static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(name_entry) == 89);
static_assert(offsetof(name_entry, scan) == 0);
static_assert(offsetof(name_entry, ctl_scan) == 2);
static_assert(offsetof(name_entry, label) == 4);
static_assert(offsetof(name_entry, len) == 6);
static_assert(offsetof(name_entry, text) == 8);
static_assert(std::is_trivially_copyable_v<name_entry>);
