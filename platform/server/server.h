// Entry to the session server, for the platform library that starts it.
#pragma once

#include "platform/server/loop.h"

namespace platform::server {

// Weak here: a program gets the server's code only when it links the
// `platform` target, which holds a strong reference (server_linked.cpp).
// One that links `platform_client` (nima, which never starts a server) is
// spared that code and libvterm, and finds this null.
[[gnu::weak]] void Server_Main(const server_start& st);

}  // namespace platform::server
