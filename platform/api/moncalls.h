// Keyboard monitors ("KBD$"), served by the session server.
#pragma once

#include "platform/api/doscalls.h"

using HMONITOR = USHORT;

// mon_flags bits of the records this platform makes; 0 in typed keys.
// A byte of pasted text: text, never a key (no hot key, no shift state),
// character in the low byte, scan code 0 (0xFF for bytes from 0x80).
inline constexpr std::uint16_t MONF_TEXT = 0x0100;
// The last byte of a paste.
inline constexpr std::uint16_t MONF_TEXT_END = 0x0200;

USHORT DosMonOpen(const char* device, HMONITOR* hmon) noexcept;
// in_buf/out_buf: the caller's buffers, first word = their length (64).
// position 1 = the front of the chain; index -1 = the caller's session.
USHORT DosMonReg(HMONITOR hmon, std::uint8_t* in_buf, std::uint8_t* out_buf, USHORT position, SHORT index) noexcept;
// wait 0: block until a record arrives. count: in the room (14), out the
// record's length.
USHORT DosMonRead(std::uint8_t* in_buf, USHORT wait, void* record, USHORT* count);
// The record goes on down the chain from the writer's place, never back to it.
USHORT DosMonWrite(std::uint8_t* out_buf, const void* record, USHORT count) noexcept;
USHORT DosMonClose(HMONITOR hmon) noexcept;
