// A session's keyboard chain: its monitors front to back, then its key
// buffer, from which a record goes to a waiting KbdCharIn or, for a program
// that does not read the Kbd service, is typed into the pty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "common/mon_packet.h"
#include "platform/server/session.h"

namespace platform::server {

struct server;

struct chain_state {
    // In-flight counts by session and monitor handle; a handle is new to the
    // table when opened (a session's id and handles are used again).
    std::map<std::uint32_t, std::size_t> in_flight;
    std::string encoded;  // reused: a key's bytes for a pty
};

// A record from the terminal, into the front of the chain.
void Chain_Send(server& sv, session& s, const mon_packet& rec);
// A record written by the monitor at index `from`, to the next one on.
void Chain_Pass(server& sv, session& s, std::size_t from, const mon_packet& rec);
// The end of the chain. A program that reads the Kbd service gets every
// press (Print Screen and SysRq are the system's, not its keys); the keys
// of any other program are typed into its pty.
void Keybuf_Put(server& sv, session& s, const mon_packet& rec);
// The bytes a shell expects for the record, appended to s.pty_out, in the
// cursor-key and keypad modes the session's program has set.
void Encode_To_Pty(server& sv, session& s, const mon_packet& rec);
// Monitor handles of the session. Chain_Register: position 1 front, 2 back,
// 0 no preference (back). Statuses as the calls return them.
std::uint16_t Chain_Open(server& sv, session& s, std::uint16_t& hmon);
std::uint16_t Chain_Register(session& s, std::uint16_t hmon, std::uint16_t position);
// Takes the monitor out; what it had queued goes on down the chain.
std::uint16_t Chain_Close(server& sv, session& s, std::uint16_t hmon);
// The session's program is gone: every monitor out, queues passed on.
void Chain_Drop_All(server& sv, session& s);
// Index of the registered monitor, or -1.
int Chain_Find(const session& s, std::uint16_t hmon);

// Records at the front of a monitor's queue that its program has fetched in
// a batch but not yet handed on to the caller of DosMonRead. They stay
// queued (counted for flow control, passed on if the monitor leaves) until
// the program reports them taken.
std::size_t Chain_In_Flight(server& sv, const session& s, std::uint16_t hmon);
// n more records behind those in flight were fetched.
void Chain_Fetched(server& sv, session& s, std::uint16_t hmon, std::size_t n);
// n of those in flight reached the program: out of the queue, oldest first
// (a count beyond those in flight is ignored).
void Chain_Taken(server& sv, session& s, std::uint16_t hmon, std::size_t n);

// The fast path. A monitor with rules that is passing records on gets every
// record that matches none of them as a copy (MONF_COPY), after the record
// itself went on down the chain; one that matches holds everything after it
// at the monitor. Chain_Rules sets the rules. Chain_Handed notes a record
// that reached the program (as the first of a read's answer; those taken
// later from a batch Chain_Taken notes). Chain_Resumed says the monitor
// passed `passed` on as the record it read last: when that is the record it
// was handed last (or it holds none) and nothing fetched is in flight, it is
// passing again, and what waited goes on up to the next record that matches.
// Chain_Deliver answers the reads waiting for copies queued since (after the
// pty has been written, so the key's way to it comes first).
std::uint16_t Chain_Rules(session& s, std::uint16_t hmon, const consume_rule* rules, std::size_t n);
void Chain_Handed(session& s, std::uint16_t hmon, const mon_packet& rec);
void Chain_Resumed(server& sv, session& s, std::uint16_t hmon, const mon_packet& passed);
void Chain_Deliver(server& sv, session& s);

}  // namespace platform::server
