// The pop-up procedure: the screen and cursor saved, the pop-up run over
// them, both put back, and the pop-up's result turned into requests to koru
// and a text typed into the session.
#include <algorithm>
#include <atomic>

#include "nima/monitor/monitor.h"
#include "nima/popup/popup.h"
#include "platform/api/viocalls.h"

namespace nima::monitor {

namespace {

// A segment's size word cannot say more than 65535 bytes, so a large screen
// is saved in pieces of whole cells, each in its own segment.
constexpr ULONG SAVE_PIECE = 65534;
// 2 MiB of cells: more than any real terminal shows.
constexpr ULONG MAX_PIECES = 32;

struct save_piece {
    SEL sel;
    ULONG size;  // bytes asked for, then as the read returned them
    USHORT row;
    USHORT col;
};

void Free_Pieces(const save_piece* save, ULONG n) {
    for (ULONG k = 0; k < n; ++k) DosFreeSeg(save[k].sel);
}

}  // namespace

void Popup_Procedure() {
    if (block == nullptr) return;
    // In 32 bits: rows x columns x 2 of a large modern terminal exceeds 16
    // bits, and a size cut to 16 bits would restore only part of the screen.
    const ULONG size = static_cast<ULONG>(screen_rows) * screen_cols * 2;
    const ULONG pieces = (size + SAVE_PIECE - 1) / SAVE_PIECE;
    if (pieces > MAX_PIECES) return;

    USHORT saved_row = 0, saved_col = 0;
    VioGetCurPos(&saved_row, &saved_col, 0);

    // Without the whole save area the screen could not be put back: the
    // pop-up does not open, and the key that asked for it is consumed.
    save_piece save[MAX_PIECES];
    for (ULONG k = 0; k < pieces; ++k) {
        const ULONG offset = k * SAVE_PIECE;
        const ULONG first_cell = offset / 2;
        save[k] = {0, std::min(SAVE_PIECE, size - offset), static_cast<USHORT>(first_cell / screen_cols),
                   static_cast<USHORT>(first_cell % screen_cols)};
        if (DosAllocSeg(static_cast<USHORT>(save[k].size), &save[k].sel, 0) != NO_ERROR ||
            MAKEP(save[k].sel, 0) == nullptr) {
            Free_Pieces(save, k);
            return;
        }
    }
    for (ULONG k = 0; k < pieces; ++k)
        VioReadCellStr(static_cast<std::uint8_t*>(MAKEP(save[k].sel, 0)), &save[k].size, save[k].row, save[k].col, 0);

    const std::int16_t result = popup::Popup();

    for (ULONG k = 0; k < pieces; ++k)
        VioWrtCellStr(static_cast<const std::uint8_t*>(MAKEP(save[k].sel, 0)), save[k].size, save[k].row, save[k].col,
                      0);
    VioSetCurPos(saved_row, saved_col, 0);

    // The request words first, the semaphore last; bits koru has not yet
    // served stay set.
    if (block->names_dirty != 0) block->req_flags |= REQ_SAVE_NAMES;
    if (result < 0) {
        block->req_target = static_cast<std::int16_t>(result == -10 ? 0 : -result);
        std::atomic_thread_fence(std::memory_order_release);
        block->req_flags |= REQ_SWITCH;
    }
    std::atomic_thread_fence(std::memory_order_release);
    if (block->req_flags != 0) DosSemClear(&block->wake_sem);

    // Typed only now, with the screen back and koru woken.
    if (result > 0 && Play_Text(cur_row) > 0) Push_Typed_Line();

    Free_Pieces(save, pieces);
    cur_row = 9;
    cur_col = static_cast<std::int16_t>(Text_Cells(typed_line));
}

}  // namespace nima::monitor
