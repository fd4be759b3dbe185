#include "child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kernel_test {

pid_t Fork_Child(const std::function<int()>& fn) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(fn());
    return pid;
}

int Wait_Child(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    pid_t got = 0;
    const bool ended = Wait_Until(
        [&] {
            got = waitpid(pid, &status, WNOHANG);
            return got != 0;
        },
        limit);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    if (got < 0) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

bool Wait_Until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool In_Futex_Wait(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    return (in >> nr) && nr == SYS_futex;
}

gate::gate() {
    int fds[2];
    if (pipe(fds) == 0) {
        rd = fds[0];
        wr = fds[1];
    }
}

gate::~gate() {
    close(rd);
    close(wr);
}

void gate::Open() {
    const char c = 1;
    (void)!write(wr, &c, 1);
}

bool gate::Wait(std::chrono::milliseconds limit) {
    pollfd p{rd, POLLIN, 0};
    int rc;
    do rc = poll(&p, 1, static_cast<int>(limit.count()));
    while (rc < 0 && errno == EINTR);
    if (rc != 1) return false;
    char c;
    return read(rd, &c, 1) == 1;
}

temp_dir::temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "koru-kernel-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

void Write_File(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace kernel_test
