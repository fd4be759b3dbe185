// What the benchmarks that measure tmux beside koru share: running a
// command quietly, and ending a tmux server of their own with nothing left
// of it (tmux leaves its socket behind when its server is killed).
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

inline void Run_Quietly(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) {
        int st;
        ::waitpid(pid, &st, 0);
    }
}

// Ends the tmux server started with -L socket, and removes its socket.
inline void End_Tmux(const std::string& socket) {
    Run_Quietly({"tmux", "-L", socket, "kill-server"});
    const char* dir = std::getenv("TMUX_TMPDIR");
    const std::string base = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    ::unlink((base + "/tmux-" + std::to_string(::getuid()) + "/" + socket).c_str());
}

}  // namespace bench
