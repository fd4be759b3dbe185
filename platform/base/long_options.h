// Long options ("--help", "--version") of the three programs. They stand
// first on the command line and are read before a program's own options;
// from the first argument that is not one on, the program reads its
// command line as it always has, so no short option changes its meaning.
#pragma once

#include <cstdio>
#include <cstring>

namespace platform {

// The version of the system, the build's project version.
inline constexpr char VERSION[] = KORU_VERSION;

// The exit status of a command line with an unknown long option.
inline constexpr int EXIT_BAD_OPTION = 2;

// What a long option's action returns to let the program go on.
inline constexpr int GO_ON = -1;

struct long_option {
    const char* name;  // with its leading "--"
    int (*run)();      // the exit status to end with, or GO_ON
};

inline int Print_Version(const char* program) {
    std::printf("%s %s\n", program, VERSION);
    return 0;
}

// Reads the long options that open argv, from argv[1], running each one's
// action in turn. Returns GO_ON with `next` at the first argument left for
// the program's own reading, or the exit status to end with: an action's,
// or EXIT_BAD_OPTION after one line on standard error for a name not in
// `options`. A lone "--" is no long option: it is left to the program.
template <int N>
int Read_Long_Options(const char* program, int argc, char** argv, const long_option (&options)[N], int& next) {
    for (next = 1; next < argc; ++next) {
        const char* arg = argv[next];
        if (arg[0] != '-' || arg[1] != '-' || arg[2] == '\0') return GO_ON;
        const long_option* found = nullptr;
        for (const auto& o : options)
            if (std::strcmp(arg, o.name) == 0) found = &o;
        if (found == nullptr) {
            std::fprintf(stderr, "%s: unknown option %s (%s --help lists the options)\n", program, arg, program);
            return EXIT_BAD_OPTION;
        }
        if (const int rc = found->run(); rc != GO_ON) return rc;
    }
    return GO_ON;
}

}  // namespace platform
