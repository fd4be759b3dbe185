/*
 * Builds a session's terminal variables, reading the server's own COLORTERM on each call.
 */
#include "platform/server/terminfo.h"

#include <stdlib.h>

#include <cstring>

namespace platform::server {

namespace {

// Null, from an unset variable, counts as no.
bool Says_True_Colour(const char* v) { return v && (std::strcmp(v, "truecolor") == 0 || std::strcmp(v, "24bit") == 0); }

}  // namespace

std::vector<std::string> Session_Environment() {
    std::vector<std::string> env = {std::string("TERM=") + SESSION_TERM};
    // An inherited "24bit" is passed on as "truecolor".
    env.emplace_back(Says_True_Colour(::getenv("COLORTERM")) ? "COLORTERM=truecolor" : "COLORTERM");
    return env;
}

}  // namespace platform::server
