// The Reduro expression evaluator: one pass of recursive descent over a
// NUL-terminated text, thirteen levels, wrapping 32-bit arithmetic, no
// allocation. It always returns a value and notes the first error.
#pragma once

#include <cstdint>

namespace nima::calc {

struct eval_error_rec {
    std::uint16_t err_flag;  // 1 once an error has been noted in the latest evaluation
    const char* err_msg;     // one of the six messages; valid while err_flag is 1
    const char* err_pos;     // where in the text it was found
};

extern eval_error_rec eval_error;

// Levels of nesting (parentheses, unary operators, branches of ?:) a text
// may hold; one level more notes "Nested too deeply" where it opens.
inline constexpr int NEST_MAX = 1000;

void Note_Error(const char* msg, const char* pos);
std::int32_t Eval_Expr(const char* text);

}  // namespace nima::calc
