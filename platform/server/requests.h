// The requests of a session's program on its control channels: read,
// validated (length, version, type, identifiers, positions, lengths) and
// served. A malformed request gets a failure status; none can harm the
// server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/mon_packet.h"
#include "platform/server/session.h"
#include "platform/server/video/pc_cell.h"
#include "platform/wire/protocol.h"

namespace platform::server {

// Requests read from one channel per wake-up, so one chatty program cannot
// starve the others.
inline constexpr int REQUESTS_PER_WAKE = 64;

struct server;

// What a request is read into and its answer built in, reused.
struct request_buffers {
    std::uint8_t in_msg[proto::MAX_MESSAGE + 1];
    std::uint8_t out_msg[proto::MAX_MESSAGE];
    std::vector<pc_cell> cell_buf;
};

// Serves what is waiting on s.chan[which]. The channel is closed (and the
// session's monitors dropped) when the program's end is gone.
void Requests_Read(server& sv, session& s, int which);
// Serves one request message (exposed for the tests).
void Requests_Serve(server& sv, session& s, channel& ch, const std::uint8_t* msg, std::size_t len);
// Completes the wait pending on ch with a key record; false when the
// program's end is gone (the record did not reach it).
bool Answer_Record(server& sv, session& s, channel& ch, const mon_packet& rec);
void Answer_Failure(server& sv, session& s, channel& ch, std::uint16_t status);
// The wait on ch is over: the call channel is read again (the wait channel
// is read all along).
void Resume_Reading(server& sv, session& s, channel& ch);
// How many of `count` cells from linear position `start` on fit on the
// screen: a cell string (a save or its restore) runs on from row to row.
std::size_t Vio_Cells_Fit(const screen& scr, std::size_t start, std::size_t count);

}  // namespace platform::server
