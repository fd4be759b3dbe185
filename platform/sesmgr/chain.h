// A session's keyboard chain: its monitors front to back, then its key
// buffer, from which a record goes to a waiting KbdCharIn or, for a program
// that does not read the Kbd service, is typed into the pty.
//
// Routines: Chain_Send, Chain_Pass, Keybuf_Put, Encode_To_Pty,
// Chain_Open, Chain_Register, Chain_Close, Chain_Drop_All.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/mon_packet.h"
#include "platform/sesmgr/session.h"

namespace platform::sesmgr {

// A record from the terminal, into the front of the chain.
void Chain_Send(session& s, const mon_packet& rec);
// A record written by the monitor at index `from`, to the next one on.
void Chain_Pass(session& s, std::size_t from, const mon_packet& rec);
// The end of the chain. A program that reads the Kbd service gets every
// press (Print Screen and SysRq are the system's, not its keys); the keys
// of any other program are typed into its pty.
void Keybuf_Put(session& s, const mon_packet& rec);
// The bytes a shell expects for the record, appended to s.pty_out, in the
// cursor-key and keypad modes the session's program has set.
void Encode_To_Pty(session& s, const mon_packet& rec);
// Monitor handles of the session. Chain_Register: position 1 front, 2 back,
// 0 no preference (back). Statuses as the calls return them.
std::uint16_t Chain_Open(session& s, std::uint16_t& hmon);
std::uint16_t Chain_Register(session& s, std::uint16_t hmon, std::uint16_t position);
// Takes the monitor out; what it had queued goes on down the chain.
std::uint16_t Chain_Close(session& s, std::uint16_t hmon);
// The session's program is gone: every monitor out, queues passed on.
void Chain_Drop_All(session& s);
// Index of the registered monitor, or -1.
int Chain_Find(const session& s, std::uint16_t hmon);

}  // namespace platform::sesmgr
