// What nima's monitor takes while it passes records on, as its loop tests
// them: a press with Ctrl and left Shift down and right Shift and Alt up
// (the pop-up hot key), and the special keys (Print Screen, SysRq, Ctrl with
// Print Screen). Everything it reads while its pop-up is open, and the
// detached nima passing these keys on, need no rule: the server holds the
// records behind one of these until nima passes a record on again.
//
// Linked into nima only; the platform is where the old system kept the
// monitor chain, and this is how nima's place in it is fast.
#include <iterator>

#include "common/mon_packet.h"
#include "platform/calls/mon_rules.h"

namespace {

constexpr platform::proto::mon_rule nima_rules[] = {
    {0x000F, KBDSTF_CONTROL | KBDSTF_LEFTSHIFT, DDF_RELEASE, 0, 0, 0},
    {0, 0, DDF_KIND_MASK, DDF_SPECIAL, 0, 0},
};

[[maybe_unused]] const bool declared = platform::calls::Mon_Declare_Rules(nima_rules, std::size(nima_rules));

}  // namespace
