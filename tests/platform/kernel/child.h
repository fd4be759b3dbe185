// Forked helper processes for the platform tests: a child runs a routine
// and ends with its result as exit code (never returning into GoogleTest);
// the parent waits for conditions with a time-out, never a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <sys/types.h>

#include "tests/read_file.h"

namespace kernel_test {

inline constexpr std::chrono::milliseconds LONG_WAIT{10000};

// Runs fn in a forked child, which ends with _exit(fn()).
pid_t Fork_Child(const std::function<int()>& fn);

// The child's exit code, 128 + signal number when a signal ended it, -1 when
// it has not ended within `limit` (it is then killed and reaped).
int Wait_Child(pid_t pid, std::chrono::milliseconds limit = LONG_WAIT);

// Polls pred until it holds or `limit` runs out; returns its last value.
bool Wait_Until(const std::function<bool()>& pred, std::chrono::milliseconds limit = LONG_WAIT);

// True once the process's main thread is blocked in futex(2).
bool In_Futex_Wait(pid_t pid);

// A one-shot signal between processes over a pipe.
struct gate {
    int rd = -1, wr = -1;
    gate();
    ~gate();
    gate(const gate&) = delete;
    gate& operator=(const gate&) = delete;
    void Open();                                             // lets one waiter through
    bool Wait(std::chrono::milliseconds limit = LONG_WAIT);  // false on time-out
};

// A fresh directory under the build's temporary area, removed with its
// contents by the destructor.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

using tests::Read_File;
void Write_File(const std::string& path, const std::string& text);

}  // namespace kernel_test
