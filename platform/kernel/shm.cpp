// Named shared memory: POSIX shared memory objects, one per name and user.
//
// Who holds a block is told by flock: every holder keeps a shared lock on
// its descriptor, so an exclusive lock is granted only when nobody holds
// the block. A creator that finds the name taken uses that to tell a stale
// block (left by a crash) from a live one, and a process leaving uses it to
// learn that it is the last holder and must remove the name.
//
// Between shm_open and flock another process may remove the name (it saw
// no lock yet and took the block for stale, or it was the last holder
// leaving). After taking its lock a process therefore checks that the
// object still has a name (st_nlink > 0) and starts over if it has not; a
// process removes a name only while it holds the exclusive lock on that
// very object, so no live block is ever removed by this protocol.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/doscalls.h"
#include "platform/kernel/exit.h"
#include "platform/kernel/seg.h"

namespace platform {

namespace {

struct shm_holder {
    int fd = -1;              // holds the shared flock while open
    std::string posix_name;
    void* base = nullptr;
    std::size_t size = 0;
    pid_t owner = 0;          // a forked child shares the lock: only the owner may act on it
};

std::mutex shm_lock;
std::vector<shm_holder> holders;

constexpr const char SHM_PREFIX[] = "\\SHAREMEM\\";
constexpr std::size_t MAX_INSTANCE = 64;
constexpr std::size_t MAX_SEGMENT = 65536;
// Rounds of the create/attach protocol before giving up: each round is lost
// only to another process that removed or created the name at that moment.
constexpr int MAX_ROUNDS = 16;

bool Is_Name_Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// "\SHAREMEM\KORU_VT.ZEL" -> "/koru-<euid>-SHAREMEM-KORU_VT.ZEL[-<instance>]".
USHORT Posix_Name(const char* name, std::string& out) {
    if (name == nullptr) return ERROR_INVALID_NAME;
    const std::size_t prefix_len = sizeof SHM_PREFIX - 1;
    if (strncasecmp(name, SHM_PREFIX, prefix_len) != 0) return ERROR_INVALID_NAME;
    // Components of letters, digits, '.', '_', '-'; none empty, "." or "..".
    std::string rest, part;
    for (const char* p = name + prefix_len;; ++p) {
        if (*p == '\\' || *p == '\0') {
            if (part.empty() || part == "." || part == "..") return ERROR_INVALID_NAME;
            rest += (rest.empty() ? "" : "-") + part;
            part.clear();
            if (*p == '\0') break;
        } else if (Is_Name_Char(*p)) {
            part += *p;
        } else {
            return ERROR_INVALID_NAME;
        }
    }
    out = "/koru-" + std::to_string(geteuid()) + "-SHAREMEM-" + rest;
    if (const char* inst = std::getenv("KORU_INSTANCE"); inst != nullptr && *inst != '\0') {
        const std::size_t len = std::strlen(inst);
        if (len > MAX_INSTANCE) return ERROR_INVALID_NAME;
        for (std::size_t i = 0; i < len; ++i)
            if (!Is_Name_Char(inst[i])) return ERROR_INVALID_NAME;
        out += '-';
        out += inst;
    }
    if (out.size() > 250) return ERROR_INVALID_NAME;
    return NO_ERROR;
}

USHORT Map_Errno(int err) {
    switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EINVAL:
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
    case ENOSPC:
    case EFBIG: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
    }
}

int Flock(int fd, int op) {
    int rc;
    do rc = flock(fd, op);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// Anyone may create a file of our name in /dev/shm first; only a regular
// file of ours, readable and writable by us alone, is a block of ours.
bool Is_Ours(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0600;
}

bool Still_Named(int fd) {
    struct stat st{};
    return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// Leaves one block: unmaps it and, if no other process holds it, removes
// its name. The conversion to an exclusive lock is atomic in the kernel, so
// of several holders leaving at once exactly the last one succeeds.
void Leave(const shm_holder& h) {
    if (h.base != nullptr) munmap(h.base, h.size);
    if (h.owner == getpid() && Flock(h.fd, LOCK_EX | LOCK_NB) == 0 && Still_Named(h.fd))
        shm_unlink(h.posix_name.c_str());
    close(h.fd);
}

void Shm_At_Exit() {
    std::vector<shm_holder> mine;
    {
        std::lock_guard guard(shm_lock);
        mine.swap(holders);
    }
    // Only the lock decides at exit; the mappings go with the process.
    for (auto& h : mine) {
        h.base = nullptr;
        if (h.owner == getpid()) Leave(h);
    }
}

void Release_Shared(void* base, std::size_t) {
    shm_holder h;
    {
        std::lock_guard guard(shm_lock);
        for (auto it = holders.begin(); it != holders.end(); ++it) {
            if (it->base == base) {
                h = *it;
                holders.erase(it);
                break;
            }
        }
    }
    if (h.fd >= 0) Leave(h);
}

// Maps a locked, checked descriptor and hands out its selector. Takes the
// descriptor in every case.
USHORT Attach(int fd, const std::string& posix_name, std::size_t size, SEL* sel) {
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        const USHORT rc = Map_Errno(errno);
        Leave({fd, posix_name, nullptr, 0, getpid()});
        return rc;
    }
    const SEL s = Seg_Add(base, size, Release_Shared);
    if (s == 0) {
        Leave({fd, posix_name, base, size, getpid()});
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    {
        std::lock_guard guard(shm_lock);
        holders.push_back({fd, posix_name, base, size, getpid()});
    }
    At_Exit(Shm_At_Exit);
    *sel = s;
    return NO_ERROR;
}

}  // namespace

}  // namespace platform

USHORT DosAllocShrSeg(USHORT size, const char* name, SEL* sel) noexcept {
    using namespace platform;
    if (sel == nullptr) return ERROR_INVALID_PARAMETER;
    std::string pname;
    if (auto rc = Posix_Name(name, pname); rc != NO_ERROR) return rc;
    const std::size_t bytes = size == 0 ? MAX_SEGMENT : size;
    for (int round = 0; round < MAX_ROUNDS; ++round) {
        int fd = shm_open(pname.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            // fchmod: the umask may have taken bits off, and attachers insist on 0600.
            if (ftruncate(fd, static_cast<off_t>(bytes)) != 0 || fchmod(fd, 0600) != 0) {
                const USHORT rc = Map_Errno(errno);
                shm_unlink(pname.c_str());
                close(fd);
                return rc;
            }
            if (Flock(fd, LOCK_SH) != 0) {
                const USHORT rc = Map_Errno(errno);
                shm_unlink(pname.c_str());
                close(fd);
                return rc;
            }
            if (!Still_Named(fd)) {   // taken for stale before we locked it
                close(fd);
                continue;
            }
            return Attach(fd, pname, bytes, sel);
        }
        if (errno != EEXIST) return Map_Errno(errno);

        fd = shm_open(pname.c_str(), O_RDWR, 0);
        if (fd < 0) {
            if (errno == ENOENT) continue;   // removed meanwhile: try to create it again
            return Map_Errno(errno);
        }
        struct stat st{};
        if (fstat(fd, &st) != 0 || !Is_Ours(st)) {
            close(fd);
            return ERROR_ACCESS_DENIED;
        }
        if (Flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return ERROR_ALREADY_EXISTS;   // a live holder: leave its block alone
        }
        // Nobody holds it: left behind by a crash. Remove it unless someone
        // else already has, and create it anew.
        if (Still_Named(fd)) shm_unlink(pname.c_str());
        close(fd);
    }
    return ERROR_ALREADY_EXISTS;
}

USHORT DosGetShrSeg(const char* name, SEL* sel) noexcept {
    using namespace platform;
    if (sel == nullptr) return ERROR_INVALID_PARAMETER;
    std::string pname;
    if (auto rc = Posix_Name(name, pname); rc != NO_ERROR) return rc;
    for (int round = 0; round < MAX_ROUNDS; ++round) {
        const int fd = shm_open(pname.c_str(), O_RDWR, 0);
        if (fd < 0) return Map_Errno(errno);
        struct stat st{};
        if (fstat(fd, &st) != 0 || !Is_Ours(st) || st.st_size > static_cast<off_t>(MAX_SEGMENT)) {
            close(fd);
            return ERROR_ACCESS_DENIED;
        }
        // An exclusive lock is only ever held for a moment (a creator
        // removing a stale block, a last holder removing the name).
        if (Flock(fd, LOCK_SH) != 0) {
            const USHORT rc = Map_Errno(errno);
            close(fd);
            return rc;
        }
        if (fstat(fd, &st) != 0 || st.st_nlink == 0) {   // removed while we waited
            close(fd);
            continue;
        }
        if (st.st_size <= 0) {   // its creator has not sized it yet
            close(fd);
            return ERROR_FILE_NOT_FOUND;
        }
        return Attach(fd, pname, static_cast<std::size_t>(st.st_size), sel);
    }
    return ERROR_FILE_NOT_FOUND;
}
