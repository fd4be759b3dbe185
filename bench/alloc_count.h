// Counts every global operator new of the benchmark binary that links
// alloc_count.cpp: report the difference over the timed loop as a counter.
#pragma once

#include <atomic>

namespace bench {

extern std::atomic<long> alloc_count;

}  // namespace bench
