/*
 * Checks the text that the hex and decimal formatters and the value line builder write into a
 * caller's buffer. The single-number tests run tables through Expect_Text, which compares the
 * text, the returned end pointer and the byte after the NUL. Another test chains formatters
 * through that pointer, and the last compares whole lines by length, since they can contain a NUL.
 */
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "nima/calc/format.h"
#include "nima/calc/value_line.h"

using namespace nima::calc;

namespace {

// 2147483648 does not fit a 32-bit int, so the minimum is reached by subtracting 1 from
// -2147483647.
constexpr std::int32_t INT_MIN32 = -2147483647 - 1;

// Each formatter must write exactly its text and a NUL, and return the
// NUL's place: the canary after it must survive.
template <typename F, typename V>
void Expect_Text(F put, V value, const char* want) {
    // The longest text here, "-2147483648", has 11 characters, so the canary checked after its NUL
    // is at index 12.
    char buf[24];
    std::memset(buf, '#', sizeof buf);
    char* end = put(buf, value);
    const std::size_t n = std::strlen(want);
    EXPECT_EQ(std::string(buf, std::strlen(buf)), want);
    EXPECT_EQ(end, buf + n);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(buf[n + 1], '#');
}

TEST(PutHex16, Values) {
    const struct {
        std::uint16_t value;
        const char* text;
    } cases[] = {{0, "0"}, {0x011B, "11b"}, {0xFFFF, "ffff"}, {0x4800, "4800"}, {0x0A, "a"}, {0x1000, "1000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Expect_Text(Put_Hex16, c.value, c.text);
    }
}

TEST(PutHex32, Values) {
    const struct {
        std::uint32_t value;
        const char* text;
    } cases[] = {{0, "0"},
                 {255, "ff"},
                 {0xFFFFFFFFu, "ffffffff"},
                 {0x80000000u, "80000000"},
                 {0x10, "10"},
                 {0xDEADBEEFu, "deadbeef"},
                 {0x00010000u, "10000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Expect_Text(Put_Hex32, c.value, c.text);
    }
}

TEST(PutDec32, Values) {
    const struct {
        std::int32_t value;
        const char* text;
    } cases[] = {{0, "0"},   {7, "7"},     {-1, "-1"},          {2147483647, "2147483647"}, {INT_MIN32, "-2147483648"},
                 {10, "10"}, {-10, "-10"}, {1000000, "1000000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Expect_Text(Put_Dec32, c.value, c.text);
    }
}

TEST(PutHex32, PiecesJoinWithoutGaps) {
    char buf[16];
    char* p = buf;
    *p++ = 'x';
    // The returned pointer stands on the NUL after "1f", so the blank written next replaces it.
    p = Put_Hex32(p, 31);
    *p++ = ' ';
    p = Put_Dec32(p, -5);
    *p = '\0';
    EXPECT_STREQ(buf, "x1f -5");
}

struct line_case {
    std::int32_t value;
    std::string text;  // may hold a NUL: the character of code 0
};

TEST(BuildValueLine, Values) {
    // The quoted character is expected for 255 and for negative values, but not for 256 or
    // 2147483647. Texts with code 0 pass their length, as a plain literal would be cut at the
    // embedded NUL.
    const line_case cases[] = {
        {65, "x41 65 'A' "},
        {256, "x100 256 "},
        {255, "xff 255 '\xff' "},
        {-1, "xffffffff -1 '\xff' "},
        {0, std::string("x0 0 '\0' ", 9)},
        {INT_MIN32, std::string("x80000000 -2147483648 '\0' ", 26)},
        {-191, "xffffff41 -191 'A' "},  // the low 8 bits of a negative value
        {2147483647, "x7fffffff 2147483647 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        char buf[32];
        std::memset(buf, '#', sizeof buf);
        const int n = Build_Value_Line(buf, c.value);
        // A wrong length must end the test here, because n then sizes the string and indexes buf.
        ASSERT_EQ(n, static_cast<int>(c.text.size()));
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), c.text);
        EXPECT_EQ(buf[n], '\0');
    }
}

}  // namespace
