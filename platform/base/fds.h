// Descriptors a process is handed and makes.
#pragma once

#include <span>

namespace platform {

class unique_fd;

// Closes every descriptor from 3 up but those in keep: what a process
// inherited that is not its own to hold (close_range, where the kernel has
// it; else each descriptor open).
void Close_All_But(std::span<const int> keep) noexcept;

// A connected pair of SOCK_SEQPACKET sockets, both close-on-exec: a control
// channel, or the link to a terminal client. False with errno on failure.
[[nodiscard]] bool Seqpacket_Pair(unique_fd& a, unique_fd& b);

}  // namespace platform
