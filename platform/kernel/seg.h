// The selector table: private segments (DosAllocSeg) and shared segments
// (DosAllocShrSeg, DosGetShrSeg) are handed out as 16-bit selectors, and
// MAKEP turns a selector and an offset back into an address. Selector 0 is
// never handed out.
#pragma once

#include <cstddef>

#include "platform/api/doscalls.h"

namespace platform {

// Called by DosFreeSeg with the segment's base and size; it gives the
// memory back (free, munmap and whatever the owner keeps besides).
using seg_release = void (*)(void* base, std::size_t size);

// Enters a segment; 0 when the table is full (the caller then releases the
// memory itself).
[[nodiscard]] SEL Seg_Add(void* base, std::size_t size, seg_release release);

}  // namespace platform
