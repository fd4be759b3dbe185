#include "platform/sesmgr/csi_guard.h"

namespace platform::sesmgr {

std::size_t Csi_Guard_Filter(csi_guard& g, const char* in, std::size_t n, char* out) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto b = static_cast<std::uint8_t>(in[i]);
        switch (g.state) {
        case csi_guard::ground:
            if (b == 0x1B) g.state = csi_guard::escape;
            break;
        case csi_guard::escape:
            if (b == '[') {
                g.state = csi_guard::params;
                g.separators = 0;
            } else if (b != 0x1B) {
                g.state = csi_guard::ground;
            }
            break;
        case csi_guard::params:
            if (b == ';' || b == ':') {
                if (g.separators >= CSI_MAX_SEPARATORS) continue;
                ++g.separators;
            } else if (b == 0x1B) {
                g.state = csi_guard::escape;   // ESC abandons the sequence
            } else if (b == 0x18 || b == 0x1A || (b >= 0x40 && b <= 0x7E)) {
                g.state = csi_guard::ground;   // CAN, SUB or the final byte ends it
            }
            // Other C0 controls are executed inside the sequence and leave it open.
            break;
        }
        out[w++] = static_cast<char>(b);
    }
    return w;
}

}  // namespace platform::sesmgr
