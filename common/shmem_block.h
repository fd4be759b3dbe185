// The shared session block: the one channel between koru and every nima.
// Packed, little-endian, no filler; every offset is pinned below.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/name_entry.h"

#pragma pack(push, 1)

// A RAM semaphore: a 32-bit cell that only DosSemSet/Clear/Wait touch.
// Kept as its own record so that &block->wake_sem never forms an
// unaligned std::uint32_t*; the block's mapping puts both cells on
// 4-byte boundaries.
struct ram_sem {
    std::uint32_t cell;
};

struct sess_slot {
    std::uint16_t Sid;
    std::uint16_t Pid;
    std::uint16_t KidPid;
    std::uint8_t stat;  // nonzero: the session's nima is attached and its shell runs
};

struct shmem_block {
    ram_sem wake_sem;
    ram_sem start_sem;
    std::int16_t new_session;
    std::int16_t shell_ended;
    std::uint16_t req_flags;
    std::int16_t req_target;
    std::int16_t prev_session;
    std::int16_t max_session;
    std::int16_t q_mode;
    std::int16_t names_dirty;
    sess_slot sess_slots[10];  // slot i belongs to session i
    name_entry name_table[36];
};

#pragma pack(pop)

inline constexpr std::uint16_t REQ_SWITCH = 1;
inline constexpr std::uint16_t REQ_SAVE_NAMES = 2;

inline constexpr const char* shmem_name = "\\SHAREMEM\\KORU_VT.ZEL";
inline constexpr std::uint16_t SHMEM_SIZE = 3298;

static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(ram_sem) == 4);
static_assert(sizeof(sess_slot) == 7);
static_assert(offsetof(sess_slot, Sid) == 0);
static_assert(offsetof(sess_slot, Pid) == 2);
static_assert(offsetof(sess_slot, KidPid) == 4);
static_assert(offsetof(sess_slot, stat) == 6);

static_assert(sizeof(shmem_block) == SHMEM_SIZE);
static_assert(offsetof(shmem_block, wake_sem) == 0);
static_assert(offsetof(shmem_block, start_sem) == 4);
static_assert(offsetof(shmem_block, new_session) == 8);
static_assert(offsetof(shmem_block, shell_ended) == 10);
static_assert(offsetof(shmem_block, req_flags) == 12);
static_assert(offsetof(shmem_block, req_target) == 14);
static_assert(offsetof(shmem_block, prev_session) == 16);
static_assert(offsetof(shmem_block, max_session) == 18);
static_assert(offsetof(shmem_block, q_mode) == 20);
static_assert(offsetof(shmem_block, names_dirty) == 22);
static_assert(offsetof(shmem_block, sess_slots) == 24);
static_assert(offsetof(shmem_block, name_table) == 94);
// The futex cells must be 4-byte aligned within a page-aligned mapping.
static_assert(offsetof(shmem_block, wake_sem) % 4 == 0 && offsetof(shmem_block, start_sem) % 4 == 0);
static_assert(std::is_trivially_copyable_v<shmem_block>);
static_assert(std::is_standard_layout_v<shmem_block>);
