#include "bench/alloc_count.h"

#include <cstdlib>
#include <new>

namespace bench {

std::atomic<long> alloc_count{0};

}  // namespace bench

void* operator new(std::size_t n) {
    bench::alloc_count.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t n) { return operator new(n); }

// GCC 12 takes the free() below for a mismatch with the new above, which is
// exactly the pairing a replacement must make.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
