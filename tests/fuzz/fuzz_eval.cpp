// Eval_Expr on any text: never crashes, never reads past the NUL, and the
// error position, when noted, lies inside the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nima/calc/eval.h"
#include "nima/calc/value_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* start = text.c_str();
    std::int32_t v = nima::calc::Eval_Expr(start);
    if (nima::calc::eval_error.err_flag) {
        const char* pos = nima::calc::eval_error.err_pos;
        if (pos < start || pos > start + text.size() || nima::calc::eval_error.err_msg == nullptr) std::abort();
    }
    char line[64];
    nima::calc::Build_Value_Line(line, v);
    return 0;
}
