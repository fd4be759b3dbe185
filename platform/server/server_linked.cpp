// Compiled into every program that links `platform`: the one strong
// reference to the server, so that the linker takes its code in.
#include "platform/server/loop.h"

namespace platform::server {
namespace {

[[gnu::used]] void (*const server_linked)(const server_start&) = Server_Main;

}  // namespace
}  // namespace platform::server
