// The stand-in for a session's monitor that is gone. koru's sessions 1-9
// each run a nima, which posts the session hot keys to koru through the
// shared block and, when its shell ends, marks the session's slot dead and
// wakes koru. Where no nima is left to do it (it was killed, it refused to
// start), the server does the same
// on the block, in the block's own order, so that the user is never held in
// a session and koru learns of every session's end the moment it happens:
// koru's waits have no time limit and nothing looks at the sessions in
// between.
//
// The block is the one koru made before the server was forked (the server
// keeps its memory file for the sessions' programs); its layout is
// common/shmem_block.h, the header both programs use. Without it (a server
// started by another program) nothing here acts. A session's number is the
// block's new_session while koru starts it, as its nima reads it when it
// attaches.
#pragma once

#include <cstdint>
#include <vector>

#include "common/mon_packet.h"
#include "platform/kernel/shm.h"

struct shmem_block;

namespace platform::server {

struct session;

struct standin_state {
    shmem_block* block = nullptr;  // koru's, mapped; nullptr without one
    // The session last started for each slot, 0 for none (session 0 is never
    // a slot's). A session started anew in its slot takes the slot over: what
    // an older one of it does then is no longer the slot's.
    std::uint16_t slot_sid[10] = {};
    // The session koru started last: the one its start hand-shake is about.
    std::uint16_t last_started = 0;

    standin_state() = default;
    standin_state(const standin_state&) = delete;
    standin_state& operator=(const standin_state&) = delete;
    ~standin_state();
};

// At the server's start, from the segments it keeps: maps koru's block
// (a block mapped before, and what was known of its sessions, are let go).
void Standin_Attach(standin_state& si, const std::vector<shr_segment>& segments);
// `caller` has started s. When the caller is session 0 (koru), s is the
// session numbered new_session.
void Standin_Started(standin_state& si, const session& caller, const session& s);
// A press that reached the end of s's chain. True when s is a numbered
// session whose slot is live (its nima went live) with no monitor left in
// its chain, and the record is one of nima's
// session hot keys: Print Screen and SysRq are posted as nima posts them,
// Ctrl with Print Screen is dropped; the record goes no further.
bool Standin_Key(standin_state& si, session& s, const mon_packet& rec);
// A session switch key sent into s's chain now would be posted by the
// stand-in.
bool Standin_Switches(const standin_state& si, const session& s);
// s has ended: a slot of its that still says live is marked dead, and koru
// is woken, from its start hand-shake too when it is waiting for s's.
void Standin_Ended(standin_state& si, const session& s);

}  // namespace platform::server
