// The calculator's value line, shared by the Reduro window and the reduro
// command: "x", hexadecimal, blank, decimal, blank, and for values up to
// 255 (every negative value too) the quoted character and a blank.
#pragma once

#include <cstdint>

namespace nima::calc {

// Builds the line into buf (room for at least 32 bytes), NUL-terminated;
// returns the number of characters built. The character is the raw byte
// (the low 8 bits of the value), as the screen shows it.
int Build_Value_Line(char* buf, std::int32_t value);

}  // namespace nima::calc
