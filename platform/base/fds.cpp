#include "platform/base/fds.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include "platform/base/unique_fd.h"

namespace platform {

namespace {

bool Kept(std::span<const int> keep, int fd) { return std::find(keep.begin(), keep.end(), fd) != keep.end(); }

// Without close_range (a kernel before 5.9): each descriptor open, or the
// first thousand when /proc cannot say which are.
void Close_One_By_One(std::span<const int> keep) {
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        // Closing while reading the directory would skip entries: the
        // descriptors are read first, a batch at a time.
        for (;;) {
            std::array<int, 64> batch;
            std::size_t n = 0;
            ::rewinddir(d);
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
                const int fd = ::atoi(e->d_name);
                if (fd > 2 && fd != own && !Kept(keep, fd) && n < batch.size()) batch[n++] = fd;
            }
            if (n == 0) break;
            for (std::size_t i = 0; i < n; ++i) ::close(batch[i]);
        }
        ::closedir(d);
        return;
    }
    for (int fd = 3; fd < 1024; ++fd) {
        if (!Kept(keep, fd)) ::close(fd);
    }
}

// close_range(2), where the headers know it (the call fails where the
// kernel does not).
bool Close_Range(unsigned first, unsigned last) {
#ifdef SYS_close_range
    return ::syscall(SYS_close_range, first, last, 0) == 0;
#else
    (void)first;
    (void)last;
    return false;
#endif
}

}  // namespace

void Close_All_But(std::span<const int> keep) noexcept {
    // The gaps between the descriptors kept, lowest first.
    std::array<int, 64> kept;
    std::size_t n = 0;
    for (int fd : keep) {
        if (fd > 2 && n < kept.size()) kept[n++] = fd;
    }
    if (n == kept.size()) {
        Close_One_By_One(keep);
        return;
    }
    std::sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n));
    unsigned from = 3;
    for (std::size_t i = 0; i < n; ++i) {
        const auto fd = static_cast<unsigned>(kept[i]);
        if (fd > from && !Close_Range(from, fd - 1)) {
            Close_One_By_One(keep);
            return;
        }
        from = std::max(from, fd + 1);
    }
    if (!Close_Range(from, UINT_MAX)) Close_One_By_One(keep);
}

bool Seqpacket_Pair(unique_fd& a, unique_fd& b) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    a.reset(pair[0]);
    b.reset(pair[1]);
    return true;
}

}  // namespace platform
