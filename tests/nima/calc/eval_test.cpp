#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "nima/calc/eval.h"

using nima::calc::eval_error;
using nima::calc::Eval_Expr;

namespace {

constexpr std::int32_t INT_MIN32 = -2147483647 - 1;

struct eval_case {
    const char* text;
    std::int32_t value;
};

void Expect_Values(const eval_case* first, const eval_case* last) {
    for (const eval_case* c = first; c != last; ++c) {
        SCOPED_TRACE(std::string("text: ") + c->text);
        EXPECT_EQ(Eval_Expr(c->text), c->value);
        EXPECT_EQ(eval_error.err_flag, 0) << (eval_error.err_flag ? eval_error.err_msg : "");
    }
}

template <std::size_t N>
void Expect_Values(const eval_case (&cases)[N]) {
    Expect_Values(cases, cases + N);
}

constexpr eval_case number_cases[] = {
    {"0", 0},
    {"010", 10},  // a leading 0 is not octal
    {"x", 0},
    {"X", 0},
    {"0x", 0},  // a prefix with no digit is 0, without an error
    {"x1F", 31},
    {"0X1f", 31},
    {"0x1F", 31},
    {"0xffffffff", -1},
    {"0x123456789", 591751049},     // digits before the last eight shift out
    {"123456789012", -1097262572},  // decimal wraps too
    {"2147483647 + 1", INT_MIN32},
    {"-2147483648", INT_MIN32},
    {"0x80000000", INT_MIN32},
    {"  \t 42 \t ", 42},  // codes 1-32 are blanks
    {"\x01"
     "7",
     7},
    {"'a'", 97},
    {"' '", 32},
    {"'\\n'", 10},
    {"'\\0'", 0},
    {"'\\t'", 9},
    {"'\\r'", 13},
    {"'\\\\'", 92},
    {"'\\''", 39},
    {"'\\q'", 'q'},   // an unknown escape gives its own code
    {"'\xff'", 255},  // codes above 127 are not negative
    {"'('", 40},
};

TEST(EvalExpr, Operands) { Expect_Values(number_cases); }

constexpr eval_case arithmetic_cases[] = {
    {"7 / -2", -3},
    {"-7 / 2", -3},
    {"-7 % 2", -1},
    {"7 % -2", 1},
    {"-2147483648 / -1", INT_MIN32},
    {"-2147483648 % -1", 0},
    {"-2147483648 * -1", INT_MIN32},
    {"65536 * 65536", 0},
    {"65537 * 65537", 131073},
    {"-2147483648 - 1", 2147483647},
    {"10 - 3 - 2", 5},  // left to right
    {"100 / 10 / 5", 2},
    {"1 << 31", INT_MIN32},
    {"1 << 32", 0},
    {"1 << 256", 1},  // only the count's low byte counts
    {"1 << -1", 0},   // -1 counts 255
    {"-8 >> 1", -4},  // arithmetic shift
    {"-1 >> 40", -1},
    {"2147483647 >> 31", 0},
    {"5 >> 0", 5},
    {"1 << 2 << 3", 32},
    {"6 & 3", 2},
    {"6 && 3", 1},
    {"0 && 3", 0},
    {"6 | 1", 7},
    {"0 || 7", 1},
    {"0 || 0", 0},
    {"6 ^ 3", 5},
    {"!5", 0},
    {"!0", 1},
    {"~0", -1},
    {"- -5", 5},
    {"--5", 5},
    {"-~0", 1},
    {"!!7", 1},
    {"- - - 5", -5},
    {"-2147483648 == --2147483648", 1},
    {"1 < 2", 1},
    {"2 < 1", 0},
    {"2 <= 2", 1},
    {"3 >= 4", 0},
    {"-1 < 0", 1},  // signed comparison
    {"0xffffffff > 0", 0},
    {"1 < 2 < 3", 1},
    {"5 > 3 > 1", 0},
    {"2 == 2 == 1", 1},
    {"3 != 3", 0},
    {"3 != 4", 1},
};

TEST(EvalExpr, Operators) { Expect_Values(arithmetic_cases); }

constexpr eval_case conditional_cases[] = {
    {"5 ? 2 : 3", 2},         {"0 ? 2 : 3", 3},         {"-1 ? 2 : 3", 3},  // greater than zero, not merely nonzero
    {"1 ? 2 : 0 ? 3 : 4", 2},                                               // groups right to left
    {"0 ? 2 : 0 ? 3 : 4", 4}, {"0 ? 2 : 1 ? 3 : 4", 3}, {"1 ? 0 ? 5 : 6 : 7", 6},
    {"1 ? 2 : 3 + 4", 2},     {"0 ? 2 : 3 + 4", 7},
};

TEST(EvalExpr, Conditional) { Expect_Values(conditional_cases); }

// Each case differs from its neighbour only in where the precedence boundary
// lies, so a level that is swapped with its neighbour shows in one row.
constexpr eval_case precedence_cases[] = {
    {"2 + 3 * 4", 14},     {"(2 + 3) * 4", 20},  {"-2 * 3", -6},
    {"2 - -3", 5},         {"1 + 1 << 2", 8},  // additive binds tighter than shift
    {"1 << 2 < 5", 1},                         // shift binds tighter than relational: 4 < 5
    {"2 < 3 == 1", 1},                         // relational tighter than equality
    {"1 == 1 & 3", 1},                         // equality tighter than bitwise and: 1 & 3
    {"6 & 3 ^ 1", 3},                          // & before ^: 2 ^ 1
    {"1 ^ 3 & 6", 3},                          // 1 ^ 2
    {"4 | 1 ^ 1", 4},                          // ^ before |: 4 | 0
    {"1 | 2 && 0", 0},                         // | before &&
    {"1 || 0 && 0", 1},                        // && before ||
    {"0 || 1 ? 5 : 6", 5},                     // ?: lowest
    {"!0 + 1", 2},                             // unary binds tightest
    {"~1 & 0xff", 254},    {"-1 >> 1 >> 1", -1}, {"((((((((((1))))))))))", 1},
    {"(1)+(2)*(3)", 7},    {"1+2", 3},  // no blanks needed between tokens
    {"'a'+1", 98},         {"x10+x10", 32},
};

TEST(EvalExpr, Precedence) { Expect_Values(precedence_cases); }

struct error_case {
    const char* text;
    std::int32_t value;
    const char* msg;
    int pos;  // offset of err_pos in text
};

constexpr error_case error_cases[] = {
    {"", 0, "Missing operand ", 0},
    {"   ", 0, "Missing operand ", 3},
    {"2 * (3 + 4", 14, "Missing ')'", 10},
    {"1 + 2 3", 3, "Illegal expression", 6},
    {"1 +", 1, "Missing operand ", 3},
    {"1 + ", 1, "Missing operand ", 4},
    {"+5", 0, "Missing operand ", 0},  // no unary +; first error wins
    {"1 ? 2", 1, "missing ':'", 5},
    {"1 = 1", 1, "Illegal expression", 2},
    {"1 < = 2", 0, "Missing operand ", 4},  // <= must not be split: 1 < 0
    {"1 & & 2", 0, "Missing operand ", 4},
    {"'q", 113, "Missing ' ", 2},
    {"'", 0, "Premature EOL ", 1},
    {"'\\", 0, "Missing ' ", 2},  // nothing beyond the end is read
    {"'ab'", 97, "Missing ' ", 2},
    {"((1)", 1, "Missing ')'", 4},
    {"(1))", 1, "Illegal expression", 3},
    {"()", 0, "Missing operand ", 1},
    {"0x1g", 1, "Illegal expression", 3},
    {"12abc", 12, "Illegal expression", 2},
    {"1 2 3", 1, "Illegal expression", 2},
    {"5 !3", 5, "Illegal expression", 2},
    // After the first error no further operator is consumed: the + 100 stays unread.
    {"(1 + 2 + 100", 103, "Missing ')'", 12},
    {"1 + (2 3) + 100", 3, "Missing ')'", 7},
    {"1 + 'a + 100", 98, "Missing ' ", 6},
    {"-", 0, "Missing operand ", 1},
    {"!", 1, "Missing operand ", 1},
};

TEST(EvalExpr, ErrorsKeepTheFirstMessageAndPlace) {
    for (const auto& c : error_cases) {
        SCOPED_TRACE(std::string("text: ") + c.text);
        EXPECT_EQ(Eval_Expr(c.text), c.value);
        ASSERT_EQ(eval_error.err_flag, 1);
        EXPECT_STREQ(eval_error.err_msg, c.msg);
        EXPECT_EQ(eval_error.err_pos - c.text, c.pos);
    }
}

// A zero divisor must not end the program, wherever it stands: also in an
// operand whose value is never used, since both sides are always evaluated.
constexpr error_case div_zero_cases[] = {
    {"5 / 0", 0, "Division by zero", 4},
    {"5 % 0", 0, "Division by zero", 4},
    {"-2147483648 / 0", 0, "Division by zero", 14},
    {"1 || 1 / 0", 1, "Division by zero", 9},
    {"0 && 1 % 0", 0, "Division by zero", 9},
    {"1 ? 7 : 1 / 0", 7, "Division by zero", 12},
    {"0 ? 1 / 0 : 7", 7, "Division by zero", 8},
    {"1 / (2 - 2)", 0, "Division by zero", 4},
    {"5 / 0 + 3", 0, "Division by zero", 4},  // nothing after the error is combined
    {"5 /", 0, "Missing operand ", 3},        // the earlier error wins
    {"1 / (0", 0, "Missing ')'", 6},
};

TEST(EvalExpr, DivisionByZeroYieldsZeroAndNotes) {
    for (const auto& c : div_zero_cases) {
        SCOPED_TRACE(std::string("text: ") + c.text);
        EXPECT_EQ(Eval_Expr(c.text), c.value);
        ASSERT_EQ(eval_error.err_flag, 1);
        EXPECT_STREQ(eval_error.err_msg, c.msg);
        EXPECT_EQ(eval_error.err_pos - c.text, c.pos);
    }
}

// Once an error is noted no level takes a further operator, even one that
// stands right at the place of the error. (! and - would start an operand.)
TEST(EvalExpr, NoOperatorAfterTheFirstError) {
    const char* const ops[] = {"||", "&&", "|",  "^", "&", "==", "<", "<=", ">",
                               ">=", "<<", ">>", "+", "*", "/",  "%", "?"};
    for (const char* op : ops) {
        const std::string text = std::string("1 + ") + op + " 2 : 3";
        SCOPED_TRACE(text);
        EXPECT_EQ(Eval_Expr(text.c_str()), 1);
        ASSERT_EQ(eval_error.err_flag, 1);
        EXPECT_STREQ(eval_error.err_msg, "Missing operand ");
        EXPECT_EQ(eval_error.err_pos - text.c_str(), 4);
    }
    // The ':' of a conditional whose branch had the error is still taken.
    EXPECT_EQ(Eval_Expr("(1 ? 2) ^ 4"), 1);
    EXPECT_STREQ(eval_error.err_msg, "missing ':'");
}

TEST(EvalExpr, ErrorStateAcrossCalls) {
    const char bad[] = "1 +";
    Eval_Expr(bad);
    ASSERT_EQ(eval_error.err_flag, 1);
    const char* msg = eval_error.err_msg;
    const char* pos = eval_error.err_pos;

    // A good text clears the flag but leaves the last error's message and place.
    EXPECT_EQ(Eval_Expr("2"), 2);
    EXPECT_EQ(eval_error.err_flag, 0);
    EXPECT_EQ(eval_error.err_msg, msg);
    EXPECT_EQ(eval_error.err_pos, pos);

    // A new error replaces them.
    const char other[] = "(";
    Eval_Expr(other);
    EXPECT_EQ(eval_error.err_flag, 1);
    EXPECT_EQ(eval_error.err_pos, other + 1);
}

TEST(NoteError, FirstErrorWins) {
    const char text[] = "abc";
    eval_error = {};
    nima::calc::Note_Error("first", text + 1);
    nima::calc::Note_Error("second", text + 2);
    EXPECT_EQ(eval_error.err_flag, 1);
    EXPECT_STREQ(eval_error.err_msg, "first");
    EXPECT_EQ(eval_error.err_pos, text + 1);
}

TEST(EvalExpr, LeavesTheTextUnchanged) {
    char text[] = " (1 + 'a') * x1f ";
    const std::string before = text;
    EXPECT_EQ(Eval_Expr(text), 98 * 31);
    EXPECT_EQ(before, text);
}

// The evaluator is not bounded to the window's 255 characters: a long text
// is read in full, never beyond its NUL.
TEST(EvalExpr, LongTexts) {
    std::string sum = "0";
    for (int i = 0; i < 2000; ++i) sum += " + 1";
    EXPECT_EQ(Eval_Expr(sum.c_str()), 2000);
    EXPECT_EQ(eval_error.err_flag, 0);

    std::string nested(200, '(');
    nested += "7";
    nested += std::string(200, ')');
    EXPECT_EQ(Eval_Expr(nested.c_str()), 7);
    EXPECT_EQ(eval_error.err_flag, 0);

    // Nested as deep as a window line can be: inside the nesting bound.
    const std::string minus(254, '-');
    EXPECT_EQ(Eval_Expr((minus + "5").c_str()), 5);
    EXPECT_EQ(eval_error.err_flag, 0);

    // The text ends right after a character constant's quote, at the end of
    // an exactly sized buffer: ASan reports any read past the NUL.
    const std::string tail = "1 + '";
    auto buf = std::make_unique<char[]>(tail.size() + 1);
    std::memcpy(buf.get(), tail.c_str(), tail.size() + 1);
    EXPECT_EQ(Eval_Expr(buf.get()), 1);
    EXPECT_STREQ(eval_error.err_msg, "Premature EOL ");
}

// Every kind of nesting, as deep as allowed and one level deeper: the level
// too many is noted where it opens and nothing recurses beyond it, whatever
// the depth of the text (30000 levels would overrun the stack).
struct nest_kind {
    const char* name;
    std::string (*text)(int levels);  // `levels` deep
    std::int32_t value;               // of the text within the bound
    std::int32_t deep_value;          // of a text nested too deeply
    int (*too_deep_at)(int limit);    // where the level NEST_MAX + 1 opens
};

const nest_kind nest_kinds[] = {
    {"parentheses", [](int n) { return std::string(n, '(') + "7" + std::string(n, ')'); }, 7, 0,
     [](int limit) { return limit; }},
    {"unary operators", [](int n) { return std::string(n, '-') + "7"; }, 7, 0, [](int limit) { return limit; }},
    {"first branches",
     [](int n) {
         std::string t;
         for (int i = 0; i < n; ++i) t += "1?";
         t += "7";
         for (int i = 0; i < n; ++i) t += ":0";
         return t;
     },
     7, 1, [](int limit) { return 2 * limit + 1; }},
    {"second branches",
     [](int n) {
         std::string t;
         for (int i = 0; i < n; ++i) t += "0?0:";
         return t + "7";
     },
     7, 0, [](int limit) { return 4 * limit + 1; }},
    {"operators and parentheses in turn",
     [](int n) {
         std::string t;
         for (int i = 0; i < n; ++i) t += i % 2 == 0 ? "-" : "(";
         return t + "7" + std::string(static_cast<std::size_t>(n / 2), ')');
     },
     7, 0, [](int limit) { return limit; }},
};

TEST(EvalExpr, NestingIsBoundedAndNeverOverrunsTheStack) {
    using nima::calc::NEST_MAX;
    for (const auto& k : nest_kinds) {
        SCOPED_TRACE(k.name);
        const std::string ok = k.text(NEST_MAX);
        EXPECT_EQ(Eval_Expr(ok.c_str()), k.value);
        EXPECT_EQ(eval_error.err_flag, 0) << (eval_error.err_flag ? eval_error.err_msg : "");

        for (const int levels : {NEST_MAX + 1, 30000}) {
            SCOPED_TRACE(levels);
            const std::string deep = k.text(levels);
            const std::int32_t v = Eval_Expr(deep.c_str());
            ASSERT_EQ(eval_error.err_flag, 1);
            EXPECT_STREQ(eval_error.err_msg, "Nested too deeply");
            EXPECT_EQ(v, k.deep_value);
            EXPECT_EQ(eval_error.err_pos - deep.c_str(), k.too_deep_at(NEST_MAX));
        }
    }
    // The bound counts levels open at once, not levels met one after another.
    std::string siblings;
    for (int i = 0; i < 3 * NEST_MAX; ++i) siblings += "(-1)+";
    siblings += "0";
    EXPECT_EQ(Eval_Expr(siblings.c_str()), -3 * NEST_MAX);
    EXPECT_EQ(eval_error.err_flag, 0);
}

}  // namespace
