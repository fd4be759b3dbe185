// The cells a character takes, the characters of a text as the screen
// shows them, and the glyph table both ways.
#include "platform/base/char_width.h"
#include "platform/base/cp437.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(CharWidth, NarrowWideAndZero) {
    struct width_case {
        char32_t cp;
        int width;
    };
    constexpr width_case cases[] = {
        {U'a', 1},          {U'\u00FC', 1},     {U'\u20AC', 1},     {U'\u0001', 1},  // controls show their PC glyph
        {U'\u0300', 0},     {U'\u0301', 0},     {U'\u036F', 0},     {U'\u0370', 1},  // the combining block's edges
        {U'\u200D', 0},     {U'\uFE0F', 0},     {U'\U000E0100', 0}, {U'\u10FF', 1},
        {U'\u1100', 2},     {U'\u115F', 2},     {U'\u1160', 0},  // Hangul jamo: wide lead, joining vowel
        {U'\u3042', 2},     {U'\u65E5', 2},     {U'\uAC00', 2},     {U'\uD7A3', 2},
        {U'\uD7A4', 1},     {U'\uFF01', 2},     {U'\uFF61', 1},     {U'\U0001F600', 2},
        {U'\U0001F650', 1}, {U'\U00020000', 2}, {U'\U0003FFFD', 2}, {U'\U0003FFFE', 1},
    };
    for (const width_case& c : cases) EXPECT_EQ(platform::Char_Width(c.cp), c.width) << std::hex << +c.cp;
}

TEST(TextChar, BaseAndMarksAreOneCharacter) {
    struct char_case {
        const char* what;
        std::string_view text;
        int bytes, cells;
    };
    const char_case cases[] = {
        {"ASCII", "ab", 1, 1},
        {"two bytes",
         "\xC3\xBC"
         "x",
         2, 1},
        {"three bytes, narrow", "\xE2\x82\xAC", 3, 1},
        {"three bytes, wide", "\xE6\x97\xA5\xE6\x9C\xAC", 3, 2},
        {"four bytes, wide", "\xF0\x9F\x98\x80", 4, 2},
        {"a base and two marks",
         "e\xCC\x81\xCC\xA3"
         "x",
         5, 1},
        {"a wide base and a mark", "\xE6\x97\xA5\xCC\x81", 5, 2},
        {"a mark with no base",
         "\xCC\x81"
         "a",
         2, 1},
        {"a mark after it is not joined to a broken byte", "\xFF\xCC\x81", 1, 1},
        {"a byte that starts nothing",
         "\x84"
         "a",
         1, 1},
        {"a sequence cut short by the end", "\xE2\x82", 1, 1},
        {"empty", "", 0, 0},
    };
    for (const char_case& c : cases) {
        SCOPED_TRACE(c.what);
        const platform::text_char t = platform::Text_Char(c.text);
        EXPECT_EQ(t.bytes, c.bytes);
        EXPECT_EQ(t.cells, c.cells);
    }
    EXPECT_EQ(platform::Text_Cells("echo ABC-Gr\xC3\xBC\xC3\x9F"
                                   "e-\xE2\x82\xAC-\xE6\x97\xA5\xE6\x9C\xAC"),
              21);
    EXPECT_EQ(platform::Text_Cells("e\xCC\x81\xF0\x9F\x98\x80"), 3);
}

TEST(Cp437, EveryGlyphComesBackAsItsByte) {
    for (int b = 0x20; b < 0x100; ++b) EXPECT_EQ(platform::Cp437_Of(platform::cp437_glyph[b]), b) << b;
    EXPECT_EQ(platform::Cp437_Of(U'\u65E5'), '?');
    EXPECT_EQ(platform::Cp437_Of(U'\u20AC'), '?');
}

}  // namespace
