/*
 * Chains the number formatters through the returned place of the NUL, which the next piece
 * overwrites.
 */
#include "nima/calc/value_line.h"

#include "nima/calc/format.h"

namespace nima::calc {

int Build_Value_Line(char* buf, std::int32_t value) {
    char* p = buf;
    *p++ = 'x';
    p = Put_Hex32(p, static_cast<std::uint32_t>(value));
    *p++ = ' ';
    p = Put_Dec32(p, value);
    *p++ = ' ';
    // The comparison is signed, so -1 passes and quotes byte 0xFF; 65 gives "x41 65 'A' ".
    if (value <= 255) {
        *p++ = '\'';
        *p++ = static_cast<char>(static_cast<std::uint32_t>(value) & 0xFFu);
        *p++ = '\'';
        *p++ = ' ';
    }
    *p = '\0';
    return static_cast<int>(p - buf);
}

}  // namespace nima::calc
