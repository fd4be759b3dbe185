/*
 * Keeps a process-wide table of memory segments in which a selector is the slot number plus one.
 * Seg_Add enters a base, size and release function, MAKEP looks the slot up to form an address,
 * and DosFreeSeg empties the slot and calls the release function. One mutex guards the table.
 */
#include "platform/kernel/seg.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/api/doscalls.h"

namespace platform {

namespace {

struct seg_entry {
    void* base = nullptr;  // nullptr: a free entry
    std::size_t size = 0;
    seg_release release = nullptr;
};

std::mutex seg_lock;
std::vector<seg_entry> seg_table;  // entry i is selector i + 1

// A segment of size 0 is the old system's way of asking for a full 64 KiB.
constexpr std::size_t FULL_SEGMENT = 65536;

void Free_Private(void* base, std::size_t) { std::free(base); }

}  // namespace

SEL Seg_Add(void* base, std::size_t size, seg_release release) {
    std::lock_guard guard(seg_lock);
    for (std::size_t i = 0; i < seg_table.size(); ++i) {
        if (seg_table[i].base == nullptr) {
            seg_table[i] = {base, size, release};
            return static_cast<SEL>(i + 1);
        }
    }
    // Slot 65534 gives selector 65535, the largest SEL; one more would wrap to 0, the failure
    // value.
    if (seg_table.size() >= 0xFFFF) return 0;
    seg_table.push_back({base, size, release});
    return static_cast<SEL>(seg_table.size());
}

}  // namespace platform

void* MAKEP(SEL sel, USHORT off) noexcept {
    std::lock_guard guard(platform::seg_lock);
    if (sel == 0 || sel > platform::seg_table.size()) return nullptr;
    const auto& e = platform::seg_table[sel - 1];
    // In a 100-byte segment offset 99 is the last valid one; 100 gives nullptr.
    if (e.base == nullptr || off >= e.size) return nullptr;
    return static_cast<char*>(e.base) + off;
}

USHORT DosAllocSeg(USHORT size, SEL* sel, USHORT /*flags: sharing by give/get is not offered*/) noexcept {
    if (sel == nullptr) return ERROR_INVALID_PARAMETER;
    const std::size_t bytes = size == 0 ? platform::FULL_SEGMENT : size;
    void* base = std::calloc(1, bytes);
    if (base == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    const SEL s = platform::Seg_Add(base, bytes, platform::Free_Private);
    if (s == 0) {
        std::free(base);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *sel = s;
    return NO_ERROR;
}

USHORT DosFreeSeg(SEL sel) noexcept {
    platform::seg_entry e;
    {
        std::lock_guard guard(platform::seg_lock);
        if (sel == 0 || sel > platform::seg_table.size() || platform::seg_table[sel - 1].base == nullptr)
            return ERROR_INVALID_HANDLE;
        e = platform::seg_table[sel - 1];
        platform::seg_table[sel - 1] = {};
    }
    // Called after seg_lock is dropped: Release_Shared takes shm_lock, while Map_Segment calls
    // Seg_Add with shm_lock held, so releasing under seg_lock could deadlock.
    if (e.release != nullptr) e.release(e.base, e.size);
    return NO_ERROR;
}
