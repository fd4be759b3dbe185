// Named shared memory: memory files, passed on by inheritance, with an
// instance lock in the user's private directory (see shm.h).
//
// Nothing of a block has a name another process could open: another user
// can neither attach a user's block nor create, remove or open its lock
// (the directory is the user's own, mode 0700), and a program started by
// hand, outside a running system, finds no block at all.

#include "platform/kernel/shm.h"

#include <cerrno>
#include <cstdio>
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

#include "platform/api/doscalls.h"
#include "platform/kernel/exit.h"
#include "platform/kernel/seg.h"
#include "platform/kernel/user_dir.h"

namespace platform {

namespace {

struct segment {
    std::string key;
    int fd = -1;       // the memory file
    int maps = 0;      // selectors of it handed out in this process
    shr_lock lock;     // when this process created it
    pid_t keeper = 0;  // the process whose end removes the lock file
};

struct mapping {
    void* base = nullptr;
    std::size_t size = 0;
    std::string key;
};

std::mutex shm_lock;
std::vector<segment> segments;
std::vector<mapping> mappings;

constexpr const char SHM_PREFIX[] = "\\SHAREMEM\\";
constexpr std::size_t MAX_INSTANCE = 64;
constexpr std::size_t MAX_SEGMENT = 65536;
constexpr std::size_t MAX_KEY = 200;
// What no process may do to a block while others map it: change its size
// (a shrunk file kills every process touching the lost pages).
constexpr int SEGMENT_SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
// Rounds of taking the lock: each is lost only to a system that removed its
// lock file at that moment.
constexpr int MAX_ROUNDS = 16;

bool Is_Name_Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// "\SHAREMEM\KORU_VT.ZEL" -> "KORU_VT.ZEL"; "\SHAREMEM\A\B" -> "A+B".
// Parts of letters, digits, '.', '_', '-'; none empty, "." or "..".
USHORT Key_Of(const char* name, std::string& key) {
    if (name == nullptr) return ERROR_INVALID_NAME;
    const std::size_t prefix_len = sizeof SHM_PREFIX - 1;
    if (strncasecmp(name, SHM_PREFIX, prefix_len) != 0) return ERROR_INVALID_NAME;
    std::string out, part;
    for (const char* p = name + prefix_len;; ++p) {
        if (*p == '\\' || *p == '\0') {
            if (part.empty() || part == "." || part == "..") return ERROR_INVALID_NAME;
            out += (out.empty() ? "" : "+") + part;
            part.clear();
            if (*p == '\0') break;
        } else if (Is_Name_Char(*p)) {
            part += *p;
        } else {
            return ERROR_INVALID_NAME;
        }
    }
    if (out.size() > MAX_KEY) return ERROR_INVALID_NAME;
    key = out;
    return NO_ERROR;
}

bool Valid_Key(const std::string& key) {
    if (key.empty() || key.size() > MAX_KEY) return false;
    for (char c : key)
        if (!Is_Name_Char(c) && c != '+') return false;
    return true;
}

// "@<instance>" from KORU_INSTANCE, "" without one.
USHORT Instance_Suffix(std::string& suffix) {
    suffix.clear();
    const char* inst = std::getenv("KORU_INSTANCE");
    if (inst == nullptr || *inst == '\0') return NO_ERROR;
    const std::size_t len = std::strlen(inst);
    if (len > MAX_INSTANCE) return ERROR_INVALID_NAME;
    for (std::size_t i = 0; i < len; ++i)
        if (!Is_Name_Char(inst[i])) return ERROR_INVALID_NAME;
    suffix = std::string("@") + inst;
    return NO_ERROR;
}

USHORT Map_Errno(int err) {
    switch (err) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case EINVAL:
        case ENAMETOOLONG:
            return ERROR_INVALID_NAME;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
        case ENOSPC:
        case EFBIG:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_GEN_FAILURE;
    }
}

int Flock(int fd, int op) {
    int rc;
    do rc = flock(fd, op);
    while (rc != 0 && errno == EINTR);
    return rc;
}

segment* Find(const std::string& key) {
    for (auto& s : segments)
        if (s.key == key) return &s;
    return nullptr;
}

// Removes the lock file if it is still the one this lock holds.
void Remove_Lock_File(const shr_lock& lock) {
    struct stat st {};
    if (lstat(lock.path.c_str(), &st) == 0 && st.st_dev == lock.dev && st.st_ino == lock.ino) unlink(lock.path.c_str());
}

void Drop_Lock(segment& s) {
    if (s.lock.fd < 0) return;
    if (s.keeper == getpid()) Remove_Lock_File(s.lock);
    close(s.lock.fd);
    s.lock = {};
}

void Shm_At_Exit() {
    std::lock_guard guard(shm_lock);
    // Only the lock files matter at exit; descriptors and mappings go with
    // the process.
    for (auto& s : segments)
        if (s.lock.fd >= 0 && s.keeper == getpid()) Remove_Lock_File(s.lock);
}

void Release_Shared(void* base, std::size_t) {
    std::lock_guard guard(shm_lock);
    for (auto it = mappings.begin(); it != mappings.end(); ++it) {
        if (it->base != base) continue;
        munmap(it->base, it->size);
        const std::string key = it->key;
        mappings.erase(it);
        for (auto s = segments.begin(); s != segments.end(); ++s) {
            if (s->key != key || --s->maps > 0) continue;
            // The last selector: this process no longer holds the block.
            Drop_Lock(*s);
            close(s->fd);
            segments.erase(s);
            break;
        }
        return;
    }
}

// Maps the segment and hands out a selector. Called with shm_lock held.
USHORT Map_Segment(segment& s, std::size_t size, SEL* sel) {
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd, 0);
    if (base == MAP_FAILED) return Map_Errno(errno);
    const SEL got = Seg_Add(base, size, Release_Shared);
    if (got == 0) {
        munmap(base, size);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    mappings.push_back({base, size, s.key});
    ++s.maps;
    *sel = got;
    return NO_ERROR;
}

// A descriptor that may stand for a segment: a memory file of ours whose
// size nobody can change any more.
bool Is_Segment_File(int fd, std::size_t* size) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
    if (st.st_size <= 0 || st.st_size > static_cast<off_t>(MAX_SEGMENT)) return false;
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW)) return false;
    if (size != nullptr) *size = static_cast<std::size_t>(st.st_size);
    return true;
}

// Before main: the segments the session server handed this program. A
// descriptor that is no segment of ours is left alone (it is not ours to
// close), and the variable goes in any case.
__attribute__((constructor)) void Segments_From_Env() {
    const char* v = std::getenv(SEGMENTS_ENV);
    if (v == nullptr) return;
    std::string text = v;
    unsetenv(SEGMENTS_ENV);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(at, end - at);
        at = end + 1;
        const std::size_t colon = item.find(':');
        if (colon == std::string::npos || colon == 0 || colon > 5) continue;
        char* stop = nullptr;
        const long fd = std::strtol(item.c_str(), &stop, 10);
        const std::string key = item.substr(colon + 1);
        if (stop != item.c_str() + colon || fd < 3 || fd > 65535 || !Valid_Key(key)) continue;
        if (fcntl(static_cast<int>(fd), F_GETFD) < 0 || !Is_Segment_File(static_cast<int>(fd), nullptr)) continue;
        if (Find(key) != nullptr) continue;
        fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        segment s;
        s.key = key;
        s.fd = static_cast<int>(fd);
        segments.push_back(std::move(s));
    }
}

// The instance lock of a new segment: opened (created when missing) in the
// user's directory and locked exclusively. ERROR_ALREADY_EXISTS when another
// process holds it.
USHORT Take_Lock(const std::string& key, const std::string& suffix, shr_lock& out) {
    std::string dir, why;
    const int dfd = User_Dir_Open(dir, why);
    if (dfd < 0) {
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
        return ERROR_ACCESS_DENIED;
    }
    const std::string file = key + suffix + ".lock";
    USHORT rc = ERROR_ALREADY_EXISTS;
    for (int round = 0; round < MAX_ROUNDS; ++round) {
        const int fd = openat(dfd, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            rc = Map_Errno(errno);
            break;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            close(fd);
            rc = ERROR_ACCESS_DENIED;
            break;
        }
        if (Flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            // A system that has just ended removes its file before it lets go.
            const bool removed = fstat(fd, &st) == 0 && st.st_nlink == 0;
            close(fd);
            if (err == EWOULDBLOCK && removed) continue;
            rc = err == EWOULDBLOCK ? ERROR_ALREADY_EXISTS : Map_Errno(err);
            break;
        }
        // Locked; but the file may have been removed (and made anew) by a
        // system ending between our open and our lock.
        struct stat now {};
        if (fstatat(dfd, file.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
            now.st_ino != st.st_ino) {
            close(fd);
            continue;
        }
        // Whoever finds it locked can tell which process holds it.
        const std::string pid_line = std::to_string(getpid()) + "\n";
        if (ftruncate(fd, 0) == 0) {
            ssize_t w = pwrite(fd, pid_line.data(), pid_line.size(), 0);
            (void)w;
        }
        out.fd = fd;
        out.path = dir + "/" + file;
        out.dev = st.st_dev;
        out.ino = st.st_ino;
        rc = NO_ERROR;
        break;
    }
    close(dfd);
    return rc;
}

}  // namespace

shr_handover Shr_Server_Take() {
    std::lock_guard guard(shm_lock);
    shr_handover h;
    for (auto& s : segments) {
        if (s.fd >= 0) h.segments.push_back({s.fd, s.key});
        if (s.lock.fd >= 0) {
            h.locks.push_back(s.lock);
            s.lock = {};
        }
    }
    return h;
}

void Shr_Locks_Passed() {
    std::lock_guard guard(shm_lock);
    for (auto& s : segments) {
        if (s.lock.fd < 0) continue;
        close(s.lock.fd);
        s.lock = {};
    }
}

void Shr_Release_Locks(std::vector<shr_lock>& locks) {
    for (auto& l : locks) {
        if (l.fd < 0) continue;
        Remove_Lock_File(l);
        close(l.fd);
        l.fd = -1;
    }
}

std::string Shr_Env(const std::vector<shr_segment>& list) {
    std::string v = std::string(SEGMENTS_ENV) + "=";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) v += ',';
        v += std::to_string(list[i].fd) + ":" + list[i].key;
    }
    return v;
}

}  // namespace platform

USHORT DosAllocShrSeg(USHORT size, const char* name, SEL* sel) noexcept {
    using namespace platform;
    if (sel == nullptr) return ERROR_INVALID_PARAMETER;
    std::string key, suffix;
    if (auto rc = Key_Of(name, key); rc != NO_ERROR) return rc;
    if (auto rc = Instance_Suffix(suffix); rc != NO_ERROR) return rc;
    const std::size_t bytes = size == 0 ? MAX_SEGMENT : size;
    {
        std::lock_guard guard(shm_lock);
        if (Find(key) != nullptr) return ERROR_ALREADY_EXISTS;
    }
    shr_lock lock;
    if (auto rc = Take_Lock(key, suffix, lock); rc != NO_ERROR) return rc;
    // The name is what /proc shows of the descriptor: who holds which block.
    const std::string file_name = "koru:" + key + suffix;
    const int fd = memfd_create(file_name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    USHORT rc = NO_ERROR;
    if (fd < 0) {
        rc = Map_Errno(errno);
    } else if (ftruncate(fd, static_cast<off_t>(bytes)) != 0 || fcntl(fd, F_ADD_SEALS, SEGMENT_SEALS) != 0) {
        rc = Map_Errno(errno);
        close(fd);
    }
    if (rc != NO_ERROR) {
        Remove_Lock_File(lock);
        close(lock.fd);
        return rc;
    }
    std::lock_guard guard(shm_lock);
    segment s;
    s.key = key;
    s.fd = fd;
    s.lock = lock;
    s.keeper = getpid();
    segments.push_back(std::move(s));
    rc = Map_Segment(segments.back(), bytes, sel);
    if (rc != NO_ERROR) {
        segment& made = segments.back();
        Drop_Lock(made);
        close(made.fd);
        segments.pop_back();
        return rc;
    }
    At_Exit(Shm_At_Exit);
    return NO_ERROR;
}

USHORT DosGetShrSeg(const char* name, SEL* sel) noexcept {
    using namespace platform;
    if (sel == nullptr) return ERROR_INVALID_PARAMETER;
    std::string key;
    if (auto rc = Key_Of(name, key); rc != NO_ERROR) return rc;
    std::lock_guard guard(shm_lock);
    segment* s = Find(key);
    if (s == nullptr) return ERROR_FILE_NOT_FOUND;
    std::size_t size = 0;
    if (!Is_Segment_File(s->fd, &size)) return ERROR_ACCESS_DENIED;
    return Map_Segment(*s, size, sel);
}
