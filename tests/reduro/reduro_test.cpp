// reduro end to end: the built program, its output, its error line and its
// exit status.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/read_file.h"

extern char** environ;

namespace {

using tests::Read_File;

struct run_result {
    std::string out, err;
    int status = -1;
};

// Standard input, output and error go through files, so no pipe can fill up
// and stall either side.
run_result Run_Reduro(const std::vector<std::string>& args, const std::string& input = "") {
    char dir_template[] = "/tmp/reduro_test.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    EXPECT_NE(dir, nullptr);
    const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    std::ofstream(in, std::ios::binary) << input;

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    std::string prog = REDURO_PATH;
    argv.push_back(prog.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    run_result r;
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    int wstatus = 0;
    if (rc == 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    r.out = Read_File(out);
    r.err = Read_File(err);
    unlink(in.c_str());
    unlink(out.c_str());
    unlink(err.c_str());
    rmdir(dir);
    return r;
}

struct arg_case {
    const char* expr;
    const char* out;
    const char* err;
    int status;
};

TEST(Reduro, OneExpression) {
    const arg_case cases[] = {
        {"65", "x41 65 'A' \n", "", 0},
        {"1", "x1 1 '\u263A' \n", "", 0},  // code 1 shows its screen glyph
        {"0", "x0 0 ' ' \n", "", 0},       // code 0 shows as a blank
        {"255", "xff 255 '\u00A0' \n", "", 0},
        {"-1", "xffffffff -1 '\u00A0' \n", "", 0},  // an argument starting with '-'
        {"-x1f", "xffffffe1 -31 '\u00DF' \n", "", 0},
        {"256", "x100 256 \n", "", 0},
        {"1 << 31", "x80000000 -2147483648 ' ' \n", "", 0},
        {"2 * (3 + 4", "xe 14 '\u266B' \n", "reduro: Missing ')' at column 11\n", 1},
        {"1 +", "x1 1 '\u263A' \n", "reduro: Missing operand at column 4\n", 1},
        {"7 / 0", "x0 0 ' ' \n", "reduro: Division by zero at column 5\n", 1},
        {"", "x0 0 ' ' \n", "reduro: Missing operand at column 1\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        const run_result r = Run_Reduro({c.expr});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

TEST(Reduro, CommandLine) {
    const run_result help = Run_Reduro({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: reduro"), std::string::npos);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(Run_Reduro({"--help"}).status, 0);

    // "--" ends the options: "-h" after it is an expression.
    const run_result dash = Run_Reduro({"--", "-h"});
    EXPECT_EQ(dash.status, 1);
    EXPECT_EQ(dash.out, "x0 0 ' ' \n");
    EXPECT_EQ(dash.err, "reduro: Missing operand at column 2\n");
    EXPECT_EQ(Run_Reduro({"--", "--5"}).out, "x5 5 '\u2663' \n");

    const run_result version = Run_Reduro({"--version", "1"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("reduro ") + KORU_VERSION + "\n");

    // A bad command line: one line on standard error.
    const std::string too_many = "reduro: one expression at most (quote one that holds blanks)\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } bad_cases[] = {
        {{"1", "2"}, too_many},
        {{"--", "1", "2"}, too_many},
        {{"--frob"}, "reduro: unknown option --frob (reduro --help lists the options)\n"},
    };
    for (const auto& bad : bad_cases) {
        SCOPED_TRACE(bad.args[0]);
        const run_result r = Run_Reduro(bad.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, bad.err);
    }
}

TEST(Reduro, StandardInput) {
    const run_result r = Run_Reduro({}, "65\r\n1 +\n'a'\n5 5");
    EXPECT_EQ(r.out, "x41 65 'A' \nx1 1 '\u263A' \nx61 97 'a' \nx5 5 '\u2663' \n");
    EXPECT_EQ(r.err,
              "reduro: Missing operand at column 4\n"
              "reduro: Illegal expression at column 3\n");
    EXPECT_EQ(r.status, 1);

    const run_result good = Run_Reduro({}, "1\n2\n");
    EXPECT_EQ(good.out, "x1 1 '\u263A' \nx2 2 '\u263B' \n");
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(Run_Reduro({}, "").status, 0);
}

// A line far beyond the window's 255 characters is still read and
// evaluated in full; its error column counts from the start of the line.
TEST(Reduro, LongLines) {
    std::string sum = "1";
    for (int i = 0; i < 3000; ++i) sum += "+1";
    const run_result r = Run_Reduro({}, sum + "\n" + sum + " )\n");
    EXPECT_EQ(r.out, "xbb9 3001 \nxbb9 3001 \n");
    EXPECT_EQ(r.err, "reduro: Illegal expression at column " + std::to_string(sum.size() + 2) + "\n");
    EXPECT_EQ(r.status, 1);
}

// Nested deeper than the evaluator takes, from either source: a clear error
// and exit 1, never a crash; the lines after it are still answered.
TEST(Reduro, DeepNestingIsAnErrorNotACrash) {
    const std::string deep = std::string(30000, '(') + "1" + std::string(30000, ')');
    const std::string message = "reduro: Nested too deeply at column 1001\n";
    const run_result arg = Run_Reduro({deep});
    EXPECT_EQ(arg.status, 1);
    EXPECT_EQ(arg.out, "x0 0 ' ' \n");
    EXPECT_EQ(arg.err, message);

    const run_result in = Run_Reduro({}, deep + "\n" + std::string(30000, '-') + "1\n2\n");
    EXPECT_EQ(in.status, 1);
    EXPECT_EQ(in.out, "x0 0 ' ' \nx0 0 ' ' \nx2 2 '\u263B' \n");
    EXPECT_EQ(in.err, message + message);
}

}  // namespace
