#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/words.h"

namespace {

struct words_case {
    const char* text;
    std::vector<std::string> words;
};

const words_case split_cases[] = {
    {"", {}},
    {" \t\n ", {}},
    {"-c /bin/sh", {"-c", "/bin/sh"}},
    {"  a   b  ", {"a", "b"}},  // runs of blanks are one separator
    {"a\tb\nc", {"a", "b", "c"}},
    {"'a b' c", {"a b", "c"}},
    {"'a \\\" $x' ", {"a \\\" $x"}},  // single quotes keep everything
    {"\"a b\"c", {"a bc"}},           // quotes join with what touches them
    {"x'y'\"z\"", {"xyz"}},
    {"'' \"\"", {"", ""}},  // empty quotes make empty words
    {"a '' b", {"a", "", "b"}},
    {"\"say \\\"hi\\\"\"", {"say \"hi\""}},      // \" inside double quotes
    {"\"\\$HOME \\\\ \\n\"", {"$HOME \\ \\n"}},  // \n is kept: n is not special there
    {"a\\ b", {"a b"}},                          // an escaped blank joins
    {"\\'a\\'", {"'a'"}},
    {"a\\\nb", {"ab"}},  // line continuation
    {"\"a\\\nb\"", {"ab"}},
    {"a\\", {"a\\"}},                                                          // a trailing backslash stays
    {"$HOME *.c ~ ; | && `x`", {"$HOME", "*.c", "~", ";", "|", "&&", "`x`"}},  // nothing expands
    {"'unterminated here", {"unterminated here"}},
    {"\"open \\\" dq", {"open \" dq"}},
    {"c:\\os2\\cmd.exe /k", {"c:os2cmd.exe", "/k"}},  // as a shell would take it
};

TEST(SplitWords, ShellRules) {
    for (const auto& c : split_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::Split_Words(c.text), c.words);
    }
}

TEST(SplitWords, KeepsBytesAndEmbeddedNul) {
    const std::string text("a\0b \xc3\xa9", 6);
    const std::vector<std::string> want{std::string("a\0b", 3), "\xc3\xa9"};
    EXPECT_EQ(platform::Split_Words(text), want);
}

}  // namespace
