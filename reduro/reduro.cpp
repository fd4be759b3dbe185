// reduro: the calculator's evaluator on the command line. Prints the value
// line as the window shows it, each character as its screen glyph.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "nima/calc/eval.h"
#include "nima/calc/value_line.h"
#include "platform/base/cp437.h"
#include "platform/base/long_options.h"

namespace {

// Evaluates one expression from the command line, or each line of standard input when none is
// given. main sorts options from the expression and passes each text to Answer, which prints the
// value line to standard output and then any error to standard error. The evaluator leaves its
// error in the shared nima::calc::eval_error, so Answer reads it right after the evaluation, while
// the text that err_pos points into still exists. Answer's result becomes the exit status.
constexpr char usage_text[] =
    "usage: reduro [--help | --version] [--] [EXPR]\n"
    "  Evaluates EXPR, or one expression per line of standard input, over\n"
    "  32-bit integers and prints x<hex> <decimal> and, up to 255, the character.\n"
    "  -h, --help  show this text\n"
    "  --version   show reduro's version\n"
    "  --          end of options (an EXPR may begin with '-', as in -5)\n"
    "  Only -h and words beginning with '--' are options.\n"
    "\n"
    "Expressions: C's operators and precedence, lowest first: ?: || && | ^ &\n"
    "  == != < <= > >= << >> + - * / % and unary ! - ~, parentheses. Numbers are\n"
    "  decimal (010 is ten), hexadecimal (0x1F, x1F) or characters ('a', '\\n',\n"
    "  '\\0', '\\\\'). Arithmetic wraps; a shift count is the low byte of the right\n"
    "  operand; ?: takes its first branch for a condition greater than zero.\n"
    "  Division by zero gives 0 and an error. At most 1000 levels of nesting:\n"
    "  parentheses, unary operators, ?: branches.\n"
    "  The first error is printed as \"reduro: MESSAGE at column N\" on standard\n"
    "  error, after the value line.\n"
    "\n"
    "Exit status: 0 no error, 1 an expression had an error, 2 bad command line.\n"
    "See reduro(1).\n";

// The message as the user reads it: without the blanks some messages end with.
int Message_Length(const char* msg) {
    // An int because the result serves as the precision of %.*s; a message of blanks only gives 0.
    int n = static_cast<int>(std::strlen(msg));
    while (n > 0 && msg[n - 1] == ' ') --n;
    return n;
}

// Returns true when the expression had an error.
bool Answer(const char* text) {
    char line[32];
    const std::int32_t value = nima::calc::Eval_Expr(text);
    const int n = nima::calc::Build_Value_Line(line, value);
    std::string out;
    for (int i = 0; i < n; ++i) {
        char utf8[4];
        // The cast keeps codes from 128 up from becoming negative indexes where char is signed.
        const int len = platform::Utf8_Encode(platform::cp437_glyph[static_cast<std::uint8_t>(line[i])], utf8);
        out.append(utf8, static_cast<std::size_t>(len));
    }
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
    const auto& err = nima::calc::eval_error;
    if (err.err_flag == 0) return false;
    std::fflush(stdout);  // the error line follows its value line on a shared terminal
    // err_pos points into text, so the difference is a byte offset from 0: an error at the third
    // byte is 2 + 1 = column 3.
    std::fprintf(stderr, "reduro: %.*s at column %ld\n", Message_Length(err.err_msg), err.err_msg,
                 static_cast<long>(err.err_pos - text) + 1);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* expr = nullptr;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!options_ended) {
            if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
                std::fputs(usage_text, stdout);
                return 0;
            }
            if (std::strcmp(arg, "--version") == 0) return platform::Print_Version("reduro");
            if (std::strcmp(arg, "--") == 0) {
                // Only the first "--" is dropped; a later one, or "-h" after it, is taken as the
                // expression.
                options_ended = true;
                continue;
            }
            // Only "--word" is taken for an option: "-5" and "-x1f" are expressions.
            if (arg[0] == '-' && arg[1] == '-') {
                std::fprintf(stderr, "reduro: unknown option %s (reduro --help lists the options)\n", arg);
                return platform::EXIT_BAD_OPTION;
            }
        }
        // Checked while the arguments are still being read, so "reduro 1 2" fails before anything
        // is evaluated.
        if (expr != nullptr) {
            std::fputs("reduro: one expression at most (quote one that holds blanks)\n", stderr);
            return platform::EXIT_BAD_OPTION;
        }
        expr = arg;
    }
    // Tested against null, not for emptiness: an empty argument is still evaluated, and standard
    // input is left unread.
    if (expr != nullptr) return Answer(expr) ? 1 : 0;

    bool any_error = false;
    std::string line;
    while (std::getline(std::cin, line)) {
        // Lines ending in CR LF keep their CR after getline, which would otherwise become part of
        // the expression.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // |= calls Answer for every line, even after an error; || would stop evaluating at the
        // first one.
        any_error |= Answer(line.c_str());
    }
    return any_error ? 1 : 0;
}
