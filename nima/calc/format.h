// Number formatting into a caller's buffer. Each writes its text and a NUL
// and returns the place of the NUL, so pieces join without gaps.
#pragma once

#include <cstdint>

namespace nima::calc {

char* Put_Hex16(char* buf, std::uint16_t value);
char* Put_Hex32(char* buf, std::uint32_t value);
char* Put_Dec32(char* buf, std::int32_t value);

}  // namespace nima::calc
