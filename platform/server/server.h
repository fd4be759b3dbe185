// The session server's state, in one object: made in Server_Main and
// passed by reference to every module that serves an event, so that nothing
// of it is global and a test starts from a fresh one. Each module keeps its
// own part, of its own type; the functions that need only that part take
// only that part.
//
// What a fatal signal's handler must reach is not here: it stays in plain
// records of the modules that restore the terminal (tty_state) and tell the
// attached client (attach.cpp), which allocate nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/server/attach.h"
#include "platform/server/chain.h"
#include "platform/server/input.h"
#include "platform/server/loop.h"
#include "platform/server/requests.h"
#include "platform/server/session.h"
#include "platform/server/standin.h"
#include "platform/server/tty/render.h"
#include "platform/server/tty/tty.h"
#include "platform/server/tty/view.h"

namespace platform::server {

struct server {
    // Every session, session 0 (the first program) first. A session whose
    // pty closed during an event batch is freed after the batch.
    std::vector<std::unique_ptr<session>> sessions;
    std::uint16_t front_sid = 0;
    // Until the first session starts (or a program draws cells), session 0's
    // output goes straight to the terminal, as it would without the server.
    bool passthrough = true;

    loop_state loop;
    input_state input;
    chain_state chain;
    request_buffers requests;
    standin_state standin;
    attach_state attach;
    render_state render;
    history_view view;
    tty_queue out;  // what the terminal has not taken yet
};

}  // namespace platform::server
