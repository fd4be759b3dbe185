// The fast path of a keyboard monitor, declared by the program behind the
// monitor calls. A program whose monitor passes most records on unchanged
// names here the records it would take (not pass on) while it is passing
// records on; every other record then reaches the session at once, and the
// monitor reads it afterwards all the same, in order. What the monitor does
// after taking a record (a pop-up that reads every key) needs no
// declaration: until it passes a record on again, every record waits for it.
//
// The declaration is made before the monitor registers (from a static
// initializer of a file linked into the program) and goes to the server
// with every DosMonReg.
#pragma once

#include <cstddef>

#include "platform/wire/protocol.h"

namespace platform::calls {

// False (and nothing declared) for more than MON_RULES_MAX rules.
bool Mon_Declare_Rules(const proto::mon_rule* rules, std::size_t n) noexcept;

}  // namespace platform::calls
