// The terminal input decoder on any byte stream, in any chunking and with
// any clock: never crashes, never leaves a sequence pending past its
// deadline, and makes only well-formed records.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/keys/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    platform::keys::key_decoder d;
    std::vector<platform::keys::input_event> out;
    std::uint32_t now = 0;
    std::size_t i = 0;
    // Each chunk: one control byte (chunk length, time step), then the bytes.
    while (i < size) {
        std::uint8_t ctl = data[i++];
        std::size_t n = std::min<std::size_t>(ctl & 0x1F, size - i);
        now += (ctl >> 5) * 7u;
        d.Feed(std::span<const std::uint8_t>(data + i, n), now, out);
        i += n;
        if (auto deadline = d.Next_Deadline(); deadline && ctl & 0x80) {
            now = *deadline;
            d.Timeout(now, out);
        }
    }
    if (auto deadline = d.Next_Deadline()) {
        d.Timeout(*deadline, out);
        if (d.Next_Deadline()) std::abort();  // settled by its own deadline
    }
    for (const auto& e : out) {
        if (e.kind != platform::keys::input_kind::key) continue;
        if (e.packet.fbStatus != 0x40) std::abort();
        if (e.packet.DDFlags & ~(DDF_RELEASE | DDF_KIND_MASK)) std::abort();
    }
    return 0;
}
