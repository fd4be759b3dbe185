#include "platform/base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using platform::Utf8_Decode;

namespace {

struct decode_case {
    const char* what;
    std::string_view bytes;
    char32_t cp;
    int len;
};

const decode_case decode_cases[] = {
    {"ASCII", "A", U'A', 1},
    {"two bytes", "\xC3\xA4", U'\u00E4', 2},
    {"three bytes", "\xE2\x82\xAC", U'\u20AC', 3},
    {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
    {"the last code point", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
    {"U+FFFD itself is a character", "\xEF\xBF\xBD", U'\uFFFD', 3},
    {"cut short: a stream waits", "\xE2\x82", 0, 0},
    {"cut short after the lead", "\xF0", 0, 0},
    {"a stray continuation",
     "\x80"
     "A",
     U'\uFFFD', 1},
    {"an overlong two-byte form", "\xC0\xAF", U'\uFFFD', 1},
    {"an overlong three-byte form", "\xE0\x80\xAF", U'\uFFFD', 1},
    {"an overlong four-byte form", "\xF0\x80\x80\xAF", U'\uFFFD', 1},
    {"a surrogate", "\xED\xA0\x80", U'\uFFFD', 1},
    {"past U+10FFFF", "\xF4\x90\x80\x80", U'\uFFFD', 1},
    {"a lead byte no form has", "\xF8\x88\x80\x80\x80", U'\uFFFD', 1},
    {"a lead byte broken by ASCII",
     "\xC3"
     "A",
     U'\uFFFD', 1},
    {"a code page 437 umlaut",
     "\x84"
     "a",
     U'\uFFFD', 1},
};

TEST(Utf8, DecodesEachFormAndRefusesWhatIsNotUtf8) {
    for (const decode_case& c : decode_cases) {
        const platform::utf8_char got = Utf8_Decode(c.bytes);
        EXPECT_EQ(got.cp, c.cp) << c.what;
        EXPECT_EQ(got.len, c.len) << c.what;
    }
}

TEST(Utf8, EncodingThenDecodingGivesTheCodePointBack) {
    for (char32_t cp : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uD7FF', U'\uE000', U'\uFFFF', U'\U00010000',
                        U'\U0010FFFF'}) {
        char buf[4];
        const int n = platform::Utf8_Encode(cp, buf);
        const platform::utf8_char got = Utf8_Decode(std::string_view(buf, static_cast<std::size_t>(n)));
        EXPECT_EQ(got.cp, cp);
        EXPECT_EQ(got.len, n);
    }
}

// A whole text read character by character: nothing waits for more bytes,
// and every byte is read once.
TEST(Utf8, NextReadsAWholeTextAByteOfNoCharacterAtATime) {
    struct next_case {
        const char* what;
        std::string_view text;
        std::u32string cps;
        std::vector<std::size_t> ends;  // i after each character
    };
    const next_case cases[] = {
        {"whole characters", "a\xC3\xA4\xE2\x82\xAC", U"a\u00E4\u20AC", {1, 3, 6}},
        {"cut short by the end", "a\xE2\x82", U"a\uFFFD\uFFFD", {1, 2, 3}},
        {"a lead byte that takes no letter",
         "\xE9"
         "ab",
         U"\uFFFDab",
         {1, 2, 3}},
        {"U+FFFD itself", "\xEF\xBF\xBDz", U"\uFFFDz", {3, 4}},
    };
    for (const next_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::u32string got;
        std::vector<std::size_t> ends;
        for (std::size_t i = 0; i < c.text.size();) {
            got += platform::Utf8_Next(c.text, i);
            ends.push_back(i);
        }
        EXPECT_EQ(got, c.cps);
        EXPECT_EQ(ends, c.ends);
    }
}

TEST(Utf8, ValidOnlyWhenEveryCharacterIsWhole) {
    EXPECT_TRUE(platform::Utf8_Valid(""));
    EXPECT_TRUE(
        platform::Utf8_Valid("echo ABC-Gr\xC3\xBC\xC3\x9F"
                             "e-\xE2\x82\xAC-\xE6\x97\xA5\xE6\x9C\xAC"));
    EXPECT_TRUE(platform::Utf8_Valid("\xEF\xBF\xBD"));
    EXPECT_FALSE(
        platform::Utf8_Valid("Gr\x81\xE1"
                             "e"));  // the same word in code page 437
    EXPECT_FALSE(platform::Utf8_Valid("ends inside \xE2\x82"));
}

}  // namespace
