// The evaluator on long texts. The "allocs" counter counts every global
// operator new during the timed loop: it must stay 0.
#include <string>

#include <benchmark/benchmark.h>

#include "bench/alloc_count.h"
#include "nima/calc/eval.h"

namespace {

// 250 characters: every infix operator in turn, with blanks, padded with
// trailing blanks so the text stays well formed.
std::string Operator_Chain() {
    static const char* const ops[] = {"+", "-", "*", "|", "^", "&", "<<", ">>", "==", "!=", "<=", "||", "&&"};
    std::string s = "1";
    for (int i = 0;; ++i) {
        const std::string term = std::string(" ") + ops[i % 13] + " 3";
        if (s.size() + term.size() > 250) break;
        s += term;
    }
    s.resize(250, ' ');
    return s;
}

std::string Deep_Parens(int depth) {
    return std::string(static_cast<std::size_t>(depth), '(') + "0x7f" +
           std::string(static_cast<std::size_t>(depth), ')');
}

void Run(benchmark::State& state, const std::string& text) {
    nima::calc::Eval_Expr(text.c_str());
    if (nima::calc::eval_error.err_flag != 0) {
        state.SkipWithError(nima::calc::eval_error.err_msg);
        return;
    }
    const long before = bench::alloc_count.load();
    for (auto _ : state) benchmark::DoNotOptimize(nima::calc::Eval_Expr(text.c_str()));
    state.counters["allocs"] = static_cast<double>(bench::alloc_count.load() - before);
    state.counters["chars"] = static_cast<double>(text.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_EvalOperatorChain(benchmark::State& state) { Run(state, Operator_Chain()); }
BENCHMARK(BM_EvalOperatorChain);

// Each parenthesis costs thirteen nested calls; 120 is about the deepest a
// 255-character calculator line can hold.
void BM_EvalDeepParens(benchmark::State& state) { Run(state, Deep_Parens(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_EvalDeepParens)->Arg(10)->Arg(60)->Arg(120);

// Scale with the length: time per character stays flat in one pass.
void BM_EvalSum(benchmark::State& state) {
    std::string s = "1";
    while (s.size() < static_cast<std::size_t>(state.range(0))) s += " + 1";
    Run(state, s);
}
BENCHMARK(BM_EvalSum)->Arg(64)->Arg(255)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
