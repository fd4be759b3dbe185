// The program's end of the control channel: taken from the environment
// before main runs, or made by starting the session server on first use
// (where the program links the starter, platform/launch).
//
// Discipline: the call channel and the wait channel each have a mutex, held
// for one request and its answer. Only DosMonRead and KbdCharIn with
// IO_WAIT use the wait channel (and DosMonRead's posted REQ_MON_TAKEN, which
// takes no mutex), so a thread blocked there never holds the call channel's
// mutex, and calls of two threads never interleave on either.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::calls {

inline constexpr int CALL = 0;
inline constexpr int WAIT = 1;

// What starts the session server for a process that has no channel: it
// says in one line why it cannot, and returns the status; or it returns
// NO_ERROR in session 0's program, with that program's ends of its
// channels. Given before main by a program that may start a server (the
// starter of platform/launch, linked into koru only); in any other (nima)
// the calls find none.
using server_starter = std::uint16_t (*)(int& call_fd, int& wait_fd);
void Channel_Set_Starter(server_starter start) noexcept;

// NO_ERROR when the channel is there (starting the server if this process
// has none); ERROR_SMG_NO_TERMINAL or ERROR_SMG_NO_SOCKET when it cannot be
// started (said once, in one line on standard error), or another status of
// the starter's; ERROR_SMG_NOT_ALONE, silently, when the program has no
// starter or already runs other threads (the server is forked from it).
std::uint16_t Channel_Ensure() noexcept;
// Sends the request (its header's version and seq are filled in here) and
// waits for its answer into ans (at most ans_max bytes; *ans_len set).
// The status is the answer's, or ERROR_SMG_SERVER_GONE.
std::uint16_t Channel_Call(int which, void* req, std::size_t len, void* ans, std::size_t ans_max,
                           std::size_t* ans_len = nullptr) noexcept;
// Sends the request without waiting for an answer, on the call channel or,
// for a post that must stay in order with the waits, on the wait channel
// (without its mutex: a thread blocked there in a wait must not hold it up).
std::uint16_t Channel_Post(void* req, std::size_t len, int which = CALL) noexcept;

}  // namespace platform::calls
