// A session of the server: its program, its pty, its screen, its control
// channels and its keyboard state. The sessions are the server object's
// (server.h); this module makes the processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/mon_packet.h"
#include "platform/base/unique_fd.h"
#include "platform/kernel/shm.h"
#include "platform/server/input_queue.h"
#include "platform/server/video/screen.h"

namespace platform::server {

// A request that waits on a channel for a key record.
struct pending_wait {
    std::uint16_t type = 0;  // 0 none, else REQ_KBD_CHAR_IN or REQ_MON_READ
    std::uint32_t seq = 0;
    std::uint16_t hmon = 0;
};

// One end of a session's control channel, as the server holds it.
struct channel {
    unique_fd fd;
    pending_wait wait;  // while set, no further request is read here
};

// What a monitor declared it would consume while it passes records on.
struct consume_rule {
    std::uint16_t fs_mask, fs_value;
    std::uint16_t dd_mask, dd_value;
    std::uint16_t word_mask, word_value;
};

struct monitor {
    std::uint16_t hmon = 0;
    bool registered = false;
    // Records the monitor has not read yet. Those marked MONF_COPY went on
    // down the chain already (the fast path): the monitor reads them all the
    // same, and they never go on again.
    std::deque<mon_packet> queue;
    std::vector<consume_rule> rules;  // none: every record waits for the monitor
    bool passing = false;             // the monitor passes records on: the rules apply
    // The record its program was handed last that it may take (never a
    // copy), until it passes that one on as the record it read last. While
    // it may hold one, the monitor is not passing, whatever it says.
    std::optional<mon_packet> held;
};

struct session {
    std::uint16_t sid = 0;
    pid_t pid = -1;
    std::uint16_t parent_sid = 0;
    bool has_parent = false;
    std::uint16_t bound_sid = 0;  // DosSetSession's binding, 0 none
    std::string title;
    unique_fd master;
    bool pty_closed = false;  // the pty reported its end: the session is over
    bool exited = false;      // the program was reaped
    int wait_status = 0;
    channel chan[2];  // [0] calls, [1] waits
    screen scr;
    // Bytes not yet taken by the pty: keys typed into it and libvterm's
    // answers. Keys wait here however long the program does not read, up to
    // the session's bound (Input_Paste_Max and INPUT_MARGIN).
    byte_queue pty_out;
    // Where in pty_out libvterm's answers to the program's queries stand:
    // [from, to) counted in bytes since the session started, of which
    // out_base have been taken; answers_queued bytes of them wait.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> answers;
    std::uint64_t out_base = 0;
    std::size_t answers_queued = 0;
    // libvterm's bytes for the program are answers while it reads the
    // program's output, encoded keys otherwise.
    bool feeding = false;
    bool want_out = false;             // EPOLLOUT armed for the master
    bool reading = false;              // EPOLLIN armed for the master
    std::uint32_t watched_events = 0;  // what the master is watched for now
    // Keys
    std::vector<monitor> monitors;  // the chain, front first (unregistered ones too)
    std::uint16_t next_hmon = 1;
    std::deque<mon_packet> key_buffer;  // records for KbdCharIn
    bool kbd_reader = false;            // the program reads the Kbd service: keys are not typed into its pty
    // Until then, or until the program takes its keys (a monitor joins, it
    // reads the Kbd service, its channels close), keys for this session wait
    // in the terminal: typed while it starts, they reach its monitors.
    std::chrono::steady_clock::time_point keys_wait_until{};
    bool pasting = false;     // a paste's text is being typed into the pty
    bool paste_cut = false;   // the rest of a paste cut at the bound is dropped
    std::uint8_t notice = 0;  // NOTICE_ bits: what its top row tells until a key is typed
    bool copies_due = false;  // a monitor waits for a copy queued meanwhile
    std::size_t bytes_since_frame = 0;
    bool rang = false;  // its bell rang while it was not in front, since it last was
};

struct spawn_request {
    std::string name;
    std::vector<std::string> args;  // argv[1...]
    int rows = 24;
    int cols = 80;
    unsigned short xpixel = 0;  // the window's size in pixels, 0 unknown
    unsigned short ypixel = 0;
    // NAME=VALUE entries replacing the inherited ones ("NAME" alone: removed).
    std::vector<std::string> env;
    int call_fd = -1;  // the program's ends of its channels
    int wait_fd = -1;
    std::vector<shr_segment> segments;  // the shared segments the program inherits
};
struct spawn_result {
    std::uint16_t status = 0;
    pid_t pid = -1;          // the pty's holder: the session leader, and its process group
    pid_t program_pid = -1;  // the program itself, the holder's child
    unique_fd master;
    std::string why;  // on failure: what failed, for the user
};
// Starts the program on a new pty, its channels and the shared segments
// inherited and announced in the environment. The session leader is not the
// program but its pty holder, koru-pty (pty_holder.h), a small program of its
// own spawned from beside the program the server runs in: when the program
// dies (a session's nima killed), the kernel would otherwise hang up the pty
// and its shell with it; with the holder as the children's reaper, the shell
// lives on and the session ends only when the last of them has ended (a
// process that left the session, a daemon, does not count). The holder ends
// with the program's exit status (128 + the signal's number when a signal
// ended it). An exec failure comes back as a status, with both processes
// reaped.
spawn_result Spawn_Program(const spawn_request& rq);
// The status for an exec errno.
std::uint16_t Exec_Status(int err);
// What failed and why, for a line to the user: "what: the system's text",
// and with too many open files, the limit that was reached.
std::string Failure_Text(std::string_view what, int err);
// The environment text announcing a channel pair.
std::string Channel_Env(int call_fd, int wait_fd);

}  // namespace platform::server
