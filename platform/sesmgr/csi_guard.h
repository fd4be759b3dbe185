// A guard in front of libvterm's parser for a session's output. libvterm
// 0.1.4 keeps the parameters of a control sequence in a fixed array and
// writes past it when a sequence carries more than 16; any program in a
// session could crash the server with one line of output. The guard drops
// every parameter separator past the 15th of a sequence (what libvterm then
// sees is an over-long, meaningless parameter instead of a write out of
// bounds); nothing else is changed.
//
// Routines: Csi_Guard_Filter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::sesmgr {

struct csi_guard {
    enum : std::uint8_t { ground, escape, params } state = ground;
    std::uint8_t separators = 0;   // ';' and ':' seen in the sequence so far
};

// libvterm counts both separators towards its array of 16 arguments.
inline constexpr std::uint8_t CSI_MAX_SEPARATORS = 15;

// Copies in[0..n) to out (room for n bytes) without the separators the
// guard drops; returns the number of bytes written. Sequences may be split
// across calls.
std::size_t Csi_Guard_Filter(csi_guard& g, const char* in, std::size_t n, char* out);

}  // namespace platform::sesmgr
