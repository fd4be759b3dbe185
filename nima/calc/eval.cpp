// Recursive descent in thirteen levels, computing while it reads. All
// arithmetic is done on std::uint32_t and converted back, so overflow wraps
// modulo 2^32 without signed-overflow undefined behaviour.
//
// Every parenthesis, unary operator and branch of ?: recurses, so the
// nesting is bounded (NEST_MAX): a text nested deeper notes an error where
// the level too many opens instead of running out of stack. The window's
// 255-character lines never reach the bound.
#include "nima/calc/eval.h"

namespace nima::calc {

eval_error_rec eval_error = {0, nullptr, nullptr};

namespace {

const char* scan_pos = nullptr;
int depth = 0;  // levels of nesting open at scan_pos

const char MSG_ILLEGAL[] = "Illegal expression";
const char MSG_COLON[] = "missing ':'";
const char MSG_PAREN[] = "Missing ')'";
const char MSG_EOL[] = "Premature EOL ";
const char MSG_QUOTE[] = "Missing ' ";
const char MSG_OPERAND[] = "Missing operand ";
const char MSG_DIV_ZERO[] = "Division by zero";
const char MSG_TOO_DEEP[] = "Nested too deeply";

std::uint32_t U(std::int32_t v) { return static_cast<std::uint32_t>(v); }
std::int32_t S(std::uint32_t v) { return static_cast<std::int32_t>(v); }

std::uint8_t Cur() { return static_cast<std::uint8_t>(*scan_pos); }
std::uint8_t Next() { return static_cast<std::uint8_t>(scan_pos[1]); }

// Codes 1 to 32 are blanks; 0 ends the text.
void Skip_Blanks() {
    while (Cur() != 0 && Cur() <= 32) ++scan_pos;
}

void Take(int n) {
    scan_pos += n;
    Skip_Blanks();
}

bool No_Error() { return eval_error.err_flag == 0; }

// Before a level opens at scan_pos: true, with the error noted, when it
// would be one too many.
bool Too_Deep() {
    if (depth < NEST_MAX) return false;
    Note_Error(MSG_TOO_DEEP, scan_pos);
    return true;
}

// Runs a nested read one level deeper.
template <class F>
std::int32_t Nested(F read) {
    ++depth;
    const std::int32_t v = read();
    --depth;
    return v;
}

int Hex_Digit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::int32_t Eval_Cond();

std::int32_t Eval_Operand() {
    const std::uint8_t c = Cur();
    if (c == '(') {
        if (Too_Deep()) return 0;
        Take(1);
        const std::int32_t v = Nested(Eval_Cond);
        if (Cur() == ')') Take(1);
        else Note_Error(MSG_PAREN, scan_pos);
        return v;
    }
    if ((c == '0' && (Next() == 'x' || Next() == 'X')) || c == 'x' || c == 'X') {
        scan_pos += c == '0' ? 2 : 1;
        std::uint32_t v = 0;
        for (int d; (d = Hex_Digit(Cur())) >= 0; ++scan_pos) v = v * 16u + static_cast<std::uint32_t>(d);
        Skip_Blanks();
        return S(v);
    }
    if (c == '\'') {
        ++scan_pos;
        std::uint8_t code = Cur();
        if (code == 0) {
            Note_Error(MSG_EOL, scan_pos);
            return 0;
        }
        if (code == '\\') {
            ++scan_pos;
            code = Cur();
            // A backslash that ends the text: never read past the NUL.
            if (code == 0) {
                Note_Error(MSG_QUOTE, scan_pos);
                return 0;
            }
            switch (code) {
                case '0':
                    code = 0;
                    break;
                case 'n':
                    code = 10;
                    break;
                case 't':
                    code = 9;
                    break;
                case 'r':
                    code = 13;
                    break;
                default:
                    break;
            }
        }
        ++scan_pos;
        if (Cur() == '\'') Take(1);
        else Note_Error(MSG_QUOTE, scan_pos);
        return code;
    }
    if (c >= '0' && c <= '9') {
        std::uint32_t v = 0;
        for (; Cur() >= '0' && Cur() <= '9'; ++scan_pos) v = v * 10u + (Cur() - '0');
        Skip_Blanks();
        return S(v);
    }
    Note_Error(MSG_OPERAND, scan_pos);
    return 0;
}

std::int32_t Eval_Unary() {
    const std::uint8_t op = Cur();
    if (op != '!' && op != '-' && op != '~') return Eval_Operand();
    if (Too_Deep()) return 0;
    Take(1);
    const std::int32_t v = Nested(Eval_Unary);
    if (op == '!') return v == 0 ? 1 : 0;
    return op == '-' ? S(0u - U(v)) : S(~U(v));
}

std::int32_t Eval_Mul() {
    std::int32_t v = Eval_Unary();
    for (std::uint8_t op; No_Error() && ((op = Cur()) == '*' || op == '/' || op == '%');) {
        Take(1);
        const char* rhs_pos = scan_pos;
        const std::int32_t r = Eval_Unary();
        if (op == '*') {
            v = S(U(v) * U(r));
        } else if (r == 0) {
            // A zero divisor has no value to give: yield 0 and say why, so the
            // user is not left with an unexplained 0. An operand whose value is
            // never used (a branch of ?:, a side of ||) still notes it.
            Note_Error(MSG_DIV_ZERO, rhs_pos);
            v = 0;
        } else if (r == -1) {
            // The most negative value over -1 overflows: negate with wrap.
            v = op == '/' ? S(0u - U(v)) : 0;
        } else {
            v = op == '/' ? v / r : v % r;
        }
    }
    return v;
}

std::int32_t Eval_Add() {
    std::int32_t v = Eval_Mul();
    for (std::uint8_t op; No_Error() && ((op = Cur()) == '+' || op == '-');) {
        Take(1);
        const std::int32_t r = Eval_Mul();
        v = op == '+' ? S(U(v) + U(r)) : S(U(v) - U(r));
    }
    return v;
}

std::int32_t Eval_Shift() {
    std::int32_t v = Eval_Add();
    for (std::uint8_t op; No_Error() && ((op = Cur()) == '<' || op == '>') && Next() == op;) {
        Take(2);
        const unsigned count = U(Eval_Add()) & 0xFFu;
        if (op == '<') v = count >= 32 ? 0 : S(U(v) << count);
        else v = count >= 32 ? (v < 0 ? -1 : 0) : v >> count;
    }
    return v;
}

std::int32_t Eval_Rel() {
    std::int32_t v = Eval_Shift();
    for (std::uint8_t op; No_Error() && ((op = Cur()) == '<' || op == '>') && Next() != op;) {
        const bool or_equal = Next() == '=';
        Take(or_equal ? 2 : 1);
        const std::int32_t r = Eval_Shift();
        if (op == '<') v = or_equal ? v <= r : v < r;
        else v = or_equal ? v >= r : v > r;
    }
    return v;
}

std::int32_t Eval_Equal() {
    std::int32_t v = Eval_Rel();
    for (std::uint8_t op; No_Error() && ((op = Cur()) == '=' || op == '!') && Next() == '=';) {
        Take(2);
        const std::int32_t r = Eval_Rel();
        v = op == '=' ? v == r : v != r;
    }
    return v;
}

std::int32_t Eval_Bit_And() {
    std::int32_t v = Eval_Equal();
    while (No_Error() && Cur() == '&' && Next() != '&') {
        Take(1);
        v = S(U(v) & U(Eval_Equal()));
    }
    return v;
}

std::int32_t Eval_Bit_Xor() {
    std::int32_t v = Eval_Bit_And();
    while (No_Error() && Cur() == '^') {
        Take(1);
        v = S(U(v) ^ U(Eval_Bit_And()));
    }
    return v;
}

std::int32_t Eval_Bit_Or() {
    std::int32_t v = Eval_Bit_Xor();
    while (No_Error() && Cur() == '|' && Next() != '|') {
        Take(1);
        v = S(U(v) | U(Eval_Bit_Xor()));
    }
    return v;
}

std::int32_t Eval_And() {
    std::int32_t v = Eval_Bit_Or();
    while (No_Error() && Cur() == '&' && Next() == '&') {
        Take(2);
        const std::int32_t r = Eval_Bit_Or();  // always evaluated: no short cut
        v = v != 0 && r != 0;
    }
    return v;
}

std::int32_t Eval_Or() {
    std::int32_t v = Eval_And();
    while (No_Error() && Cur() == '|' && Next() == '|') {
        Take(2);
        const std::int32_t r = Eval_And();  // always evaluated: no short cut
        v = v != 0 || r != 0;
    }
    return v;
}

std::int32_t Eval_Cond() {
    const std::int32_t cond = Eval_Or();
    if (Cur() != '?' || !No_Error()) return cond;
    if (Too_Deep()) return cond;
    Take(1);
    const std::int32_t first = Nested(Eval_Cond);
    if (Cur() != ':') {
        Note_Error(MSG_COLON, scan_pos);
        return cond;
    }
    Take(1);
    const std::int32_t second = Nested(Eval_Cond);
    // Greater than zero, not merely nonzero: a negative condition picks the second.
    return cond > 0 ? first : second;
}

}  // namespace

void Note_Error(const char* msg, const char* pos) {
    if (eval_error.err_flag != 0) return;
    eval_error.err_msg = msg;
    eval_error.err_pos = pos;
    eval_error.err_flag = 1;
}

std::int32_t Eval_Expr(const char* text) {
    eval_error.err_flag = 0;
    scan_pos = text;
    depth = 0;
    Skip_Blanks();
    const std::int32_t v = Eval_Cond();
    if (Cur() != 0) Note_Error(MSG_ILLEGAL, scan_pos);
    return v;
}

}  // namespace nima::calc
