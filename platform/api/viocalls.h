// The video subsystem on the caller's session screen, served by the session
// server. Cells are 2 bytes: character (code page 437) and PC attribute.
// Positions are (row, column) from 0; writes are clipped to the screen.
//
// The caller's code page (VioSetCp) says what the character strings of
// VioWrtCharStr and VioWrtCharStrAtt are: 437 (the start), a byte a cell;
// 1208, UTF-8: each character takes the cells its width gives (a wide one
// two, a combining mark none: it joins the character before it), len
// counts bytes, and a cell then reads back (VioReadCellStr) as the
// code-page-437 byte nearest its character ('?' when none is; the right
// half of a wide one a blank). Cells (VioReadCellStr, VioWrtCellStr,
// VioWrtNCell) and VioWrtNChar's character are PC bytes in every code page.
#pragma once

#include "platform/api/doscalls.h"

struct VIOMODEINFO {
    USHORT cb;  // length of the record the caller has room for (14)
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
USHORT VioWrtCharStrAtt(const char* chars, USHORT len, USHORT row, USHORT col, const std::uint8_t* attr,
                        USHORT hvio) noexcept;
USHORT VioWrtNCell(const std::uint8_t* cell, USHORT times, USHORT row, USHORT col, USHORT hvio) noexcept;
USHORT VioWrtNChar(const char* ch, USHORT times, USHORT row, USHORT col, USHORT hvio) noexcept;
inline constexpr USHORT CP_PC = 437;
inline constexpr USHORT CP_UTF8 = 1208;
// reserved must be 0; any page but 437 and 1208 is ERROR_VIO_BAD_CP.
USHORT VioSetCp(USHORT reserved, USHORT code_page, USHORT hvio) noexcept;
USHORT VioGetCp(USHORT reserved, USHORT* code_page, USHORT hvio) noexcept;
// Text at the cursor of the caller's own terminal (its fd 1, after stdio
// is flushed), so printf lines and prompts keep their order.
USHORT VioWrtTTY(const char* text, USHORT len, USHORT hvio) noexcept;
