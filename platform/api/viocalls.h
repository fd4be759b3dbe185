// The video subsystem on the caller's session screen, served by the session
// server. Cells are 2 bytes: character (code page 437) and PC attribute.
// Positions are (row, column) from 0; writes are clipped to the screen.
#pragma once

#include "platform/api/doscalls.h"

struct VIOMODEINFO {
    USHORT cb;              // length of the record the caller has room for (14)
    std::uint8_t fbType;
    std::uint8_t color;
    USHORT col;
    USHORT row;
    USHORT hres;
    USHORT vres;
    std::uint8_t fmt_ID;
    std::uint8_t attrib;
};

USHORT VioGetMode(VIOMODEINFO* mode, USHORT hvio) noexcept;
USHORT VioGetCurPos(USHORT* row, USHORT* col, USHORT hvio) noexcept;
USHORT VioSetCurPos(USHORT row, USHORT col, USHORT hvio) noexcept;
// Cell strings run on from row to row. len in bytes; the read updates it
// to what was read. (32 bits: a whole modern screen exceeds 64 KiB.)
USHORT VioReadCellStr(std::uint8_t* cells, ULONG* len, USHORT row, USHORT col, USHORT hvio) noexcept;
USHORT VioWrtCellStr(const std::uint8_t* cells, ULONG len, USHORT row, USHORT col, USHORT hvio) noexcept;
USHORT VioWrtCharStr(const char* chars, USHORT len, USHORT row, USHORT col, USHORT hvio) noexcept;
USHORT VioWrtCharStrAtt(const char* chars, USHORT len, USHORT row, USHORT col,
                        const std::uint8_t* attr, USHORT hvio) noexcept;
USHORT VioWrtNCell(const std::uint8_t* cell, USHORT times, USHORT row, USHORT col, USHORT hvio) noexcept;
USHORT VioWrtNChar(const char* ch, USHORT times, USHORT row, USHORT col, USHORT hvio) noexcept;
// Text at the cursor of the caller's own terminal (its fd 1, after stdio
// is flushed), so printf lines and prompts keep their order.
USHORT VioWrtTTY(const char* text, USHORT len, USHORT hvio) noexcept;
