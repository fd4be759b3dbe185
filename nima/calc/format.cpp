// Digits come out least significant first, into a scratch area, and are
// copied to the buffer in reverse.
#include "nima/calc/format.h"

namespace nima::calc {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

char* Copy_Reversed(char* buf, const char* scratch, int n) {
    while (n > 0) *buf++ = scratch[--n];
    *buf = '\0';
    return buf;
}

char* Put_Hex(char* buf, std::uint32_t value) {
    char scratch[20];
    int n = 0;
    if (value == 0) scratch[n++] = '0';
    for (; value != 0; value >>= 4) scratch[n++] = hex_digits[value & 0xFu];
    return Copy_Reversed(buf, scratch, n);
}

}  // namespace

char* Put_Hex16(char* buf, std::uint16_t value) { return Put_Hex(buf, value); }

char* Put_Hex32(char* buf, std::uint32_t value) { return Put_Hex(buf, value); }

char* Put_Dec32(char* buf, std::int32_t value) {
    // The magnitude in unsigned arithmetic: -2147483648 has no positive
    // counterpart in 32 signed bits, but 2147483648 fits an unsigned one.
    std::uint32_t magnitude = static_cast<std::uint32_t>(value);
    if (value < 0) {
        *buf++ = '-';
        magnitude = 0u - magnitude;
    }
    char scratch[20];
    int n = 0;
    if (magnitude == 0) scratch[n++] = '0';
    for (; magnitude != 0; magnitude /= 10) scratch[n++] = static_cast<char>('0' + magnitude % 10);
    return Copy_Reversed(buf, scratch, n);
}

}  // namespace nima::calc
