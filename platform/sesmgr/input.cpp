#include "platform/sesmgr/input.h"

#include "common/mon_packet.h"
#include "platform/sesmgr/chain.h"
#include "platform/sesmgr/loop.h"

namespace platform::sesmgr {

input_state input;

namespace {

void Emit(std::uint8_t ch, std::uint8_t scan) {
    mon_packet rec = {};
    rec.chChar = ch;
    rec.chScan = scan;
    rec.fbStatus = 0x40;
    rec.time = Input_Time();
    Chain_Send(Front_Session(), rec);
}

}  // namespace

std::uint32_t Input_Time() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch()).count());
}

void Input_Feed(const char* bytes, std::size_t len) {
    if (len == 0) return;
    if (input.esc_held) {
        // More bytes came in time: the Esc starts a sequence, passed on as it is.
        input.esc_held = false;
        Emit(0x1B, 0);
    }
    std::size_t n = len;
    if (static_cast<std::uint8_t>(bytes[len - 1]) == 0x1B) {
        --n;
        input.esc_held = true;
        input.esc_deadline = clock::now() + ESC_TIMEOUT;
    }
    for (std::size_t i = 0; i < n; ++i) Emit(static_cast<std::uint8_t>(bytes[i]), 0);
}

bool Input_Deadline(clock::time_point& when) {
    if (!input.esc_held) return false;
    when = input.esc_deadline;
    return true;
}

void Input_Expire(clock::time_point now) {
    if (input.esc_held && now >= input.esc_deadline) {
        input.esc_held = false;
        Emit(0x1B, 0x01);
    }
}

}  // namespace platform::sesmgr
