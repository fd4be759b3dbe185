// Splitting an argument string into words the way a POSIX shell splits a
// simple command line, with no shell involved: blanks (space, tab, newline)
// separate words; single quotes keep everything literally; double quotes
// keep everything but a backslash before $ ` " \ or newline; a backslash
// outside quotes keeps the next character literally (backslash-newline is
// removed). Nothing is expanded or globbed: $, *, ~, ; and | are ordinary
// characters. An unterminated quote runs to the end of the text; a trailing
// lone backslash is kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::vector<std::string> Split_Words(std::string_view text);

}  // namespace platform
