#include "platform/kernel/tree.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

// Once the root has ended, the children left in the session are watched
// until one of them ends. One may leave the session without a word (a
// setsid, which a daemon makes right after its start): they are looked at
// again TREE_LOOK_MS after each end, then at twice the interval each time,
// TREE_LOOKS times in all, and then only when one ends; an idle tree wakes
// nobody. (An orphan handed over needs no look of its own: it matters only
// once the watched ones have ended, and their end is a look.)
constexpr int TREE_LOOK_MS = 100;
constexpr int TREE_LOOKS = 5;
// Children watched at once. While any of them lives the tree does, so the
// others need no watching.
constexpr int MAX_WATCHED = 64;

pid_t Wait_Retrying(int* status) {
    pid_t got;
    do got = waitpid(-1, status, 0);
    while (got < 0 && errno == EINTR);
    return got;
}

// Adds this process's children that are still in its session to pids (at
// most max); returns how many there are, also beyond max.
int Children_In_Session(pid_t session, pid_t* pids, int max) {
    int n = 0;
    bool listed = false;
    auto Take = [&](long pid) {
        if (getsid(static_cast<pid_t>(pid)) != session) return;
        if (n < max) pids[n] = static_cast<pid_t>(pid);
        ++n;
    };
    // Each thread's children are listed apart; an orphan handed to this
    // process may be any thread's.
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char path[300];
            snprintf(path, sizeof path, "/proc/self/task/%s/children", e->d_name);
            FILE* f = fopen(path, "r");
            if (f == nullptr) continue;
            listed = true;
            long pid;
            while (fscanf(f, "%ld", &pid) == 1) Take(pid);
            fclose(f);
        }
        closedir(d);
    }
    if (listed) return n;
    // Without the children files: every process whose parent we are.
    const long self = getpid();
    if (DIR* d = opendir("/proc")) {
        while (const dirent* e = readdir(d)) {
            char* end = nullptr;
            const long pid = strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0') continue;
            char path[48], line[512];
            snprintf(path, sizeof path, "/proc/%ld/stat", pid);
            FILE* f = fopen(path, "r");
            if (f == nullptr) continue;
            const bool got = fgets(line, sizeof line, f) != nullptr;
            fclose(f);
            const char* close = got ? strrchr(line, ')') : nullptr;
            char state = 0;
            long ppid = 0;
            if (close != nullptr && sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self) Take(pid);
        }
        closedir(d);
    }
    return n;
}

}  // namespace

bool Wait_Tree(pid_t root, int* root_status, void (*reaped)(pid_t)) {
    const pid_t session = getsid(0);
    bool waited = false;
    bool root_ended = false;
    auto Took = [&](pid_t got, int status) {
        waited = true;
        if (reaped != nullptr) reaped(got);
        if (root == 0) root = got;
        if (got == root) {
            *root_status = status;
            root_ended = true;
        }
    };
    // While the root lives, the tree lives: block until a child ends.
    while (!root_ended) {
        int status = 0;
        const pid_t got = Wait_Retrying(&status);
        if (got < 0) return waited;   // ECHILD: nothing left
        Took(got, status);
    }
    // Then for what is left of it in our session.
    int looks = 0;   // since the last end
    for (;;) {
        int status = 0;
        pid_t got;
        while ((got = waitpid(-1, &status, WNOHANG)) > 0) Took(got, status);
        if (got < 0 && errno == ECHILD) return true;
        pid_t kids[MAX_WATCHED];
        const int n = Children_In_Session(session, kids, MAX_WATCHED);
        if (n == 0) return true;
        // Until one of them ends, or the time to look again.
        pollfd watch[MAX_WATCHED];
        int watched = 0;
        for (int i = 0; i < n && i < MAX_WATCHED; ++i) {
            const int fd = static_cast<int>(syscall(SYS_pidfd_open, kids[i], 0));
            if (fd >= 0) watch[watched++] = {fd, POLLIN, 0};
        }
        if (watched > 0) {
            const int limit = looks < TREE_LOOKS ? TREE_LOOK_MS << looks : -1;
            looks = poll(watch, static_cast<nfds_t>(watched), limit) == 0 ? looks + 1 : 0;
        } else {
            // Nothing to watch them by (a kernel without pidfds): looking
            // is all there is.
            usleep(TREE_LOOK_MS * 1000);
        }
        for (int i = 0; i < watched; ++i) close(watch[i].fd);
    }
}

}  // namespace platform
