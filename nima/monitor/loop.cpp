// The monitor set-up and loop: every key record of the session passes here,
// and the hot keys turn into requests to koru or the pop-up.
#include <atomic>
#include <cstring>

#include "nima/monitor/monitor.h"
#include "platform/api/moncalls.h"
#include "platform/api/viocalls.h"

namespace nima::monitor {

USHORT screen_rows = 0;
USHORT screen_cols = 0;
bool monitor_ok = false;

namespace {

constexpr std::uint16_t KEY_PRINT_SCREEN = 0x3700;
constexpr std::uint16_t KEY_SYSRQ = 0x5400;
constexpr std::uint16_t KEY_CTRL_PRINT_SCREEN = 0x7200;
// Ctrl and left Shift down, right Shift and Alt up; lock and side bits do
// not count.
constexpr std::uint16_t HOT_MASK = 0x0F;
constexpr std::uint16_t HOT_STATE = KBDSTF_CONTROL | KBDSTF_LEFTSHIFT;

void Set_Buffer_Length(std::uint8_t* buf) {
    const USHORT len = 64;
    std::memcpy(buf, &len, sizeof len);
}

// The bytes of a character typed in the session, on their way into the
// typed line.
char_gather typed_gather;

void Pass_On() { DosMonWrite(mon_out, &mon_rec, rec_count); }

void Post_Switch(std::int16_t target) {
    block->req_target = target;
    // Target first, then the flag: a koru that is already awake must never
    // see REQ_SWITCH with an old target.
    std::atomic_thread_fence(std::memory_order_release);
    block->req_flags = REQ_SWITCH;  // a plain store: a pending REQ_SAVE_NAMES is dropped
    std::atomic_thread_fence(std::memory_order_release);
    DosSemClear(&block->wake_sem);
}

// Special keys while attached: true when the record is consumed.
bool Session_Hot_Key() {
    switch (Key_Word(mon_rec)) {
        case KEY_PRINT_SCREEN:
            Post_Switch(block->prev_session);
            return true;
        case KEY_SYSRQ:
            Post_Switch(-1);
            return true;
        case KEY_CTRL_PRINT_SCREEN:
            return true;
        default:
            return false;
    }
}

}  // namespace

void Monitor_Setup() {
    HMONITOR hmon = 0;
    monitor_ok = DosMonOpen("KBD$", &hmon) == NO_ERROR;
    Set_Buffer_Length(mon_in);
    Set_Buffer_Length(mon_out);
    if (monitor_ok) monitor_ok = DosMonReg(hmon, mon_in, mon_out, 1, -1) == NO_ERROR;
    VIOMODEINFO mode{};
    mode.cb = 14;
    VioGetMode(&mode, 0);
    screen_rows = mode.row;
    screen_cols = mode.col;
    DosSetPrty(0, 3, 30, 0);
    cur_row = 9;
    cur_col = 0;
}

void Monitor_Loop() {
    if (!monitor_ok) Idle_Forever();
    for (;;) {
        Mon_Read_Record();
        if ((mon_rec.DDFlags & DDF_RELEASE) == 0) {
            // Detached, there is no block to post to and no name table to
            // show: the hot keys go on like any other key.
            if (!detached && (mon_rec.fsState & HOT_MASK) == HOT_STATE) {
                Popup_Procedure();
                continue;
            }
            const std::uint8_t ch = mon_rec.chChar;
            if (Is_Text_Byte(Key_Word(mon_rec)) && (mon_rec.DDFlags & DDF_KIND_MASK) != DDF_SPECIAL) {
                const std::string_view whole = typed_gather.Take(ch);
                if (!whole.empty()) Insert_Char(whole);
            } else {
                typed_gather.Reset();
                if ((mon_rec.DDFlags & DDF_KIND_MASK) == DDF_SPECIAL) {
                    if (!detached && Session_Hot_Key()) continue;
                } else if (ch >= 0x20 && ch <= 0x7E) {
                    Insert_Char({reinterpret_cast<const char*>(&ch), 1});
                } else if (ch == 0x0D) {
                    Push_Typed_Line();
                }
            }
        }
        Pass_On();
    }
}

}  // namespace nima::monitor
