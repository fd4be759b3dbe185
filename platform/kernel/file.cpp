// Files: handles are the process's descriptors.
//
// Replacing a file (open flags 0x02, 0x12) never writes into the old file:
// the data goes to a new file beside the target, and DosClose renames it
// over the target only when every write has succeeded. The user's file is
// thus either the old one or the complete new one, also after a crash or a
// full disk. The path is first resolved through symbolic links, so a link
// stays a link and its target gets the new content. The rename gives the
// file a new inode: a hard link to the old file keeps the old content.
//
// Links are followed by hand, so the kernel's protected_symlinks rule does
// not guard them; the same rule is applied here instead. In a sticky
// directory that everyone may write (/tmp), anyone can plant a name: a link
// there is followed only when it belongs to the user or to the directory's
// owner, and a dangling link there never makes a new file.
//
// A writer killed between its open and its close leaves its temporary
// behind. The next replace of the same file removes such leftovers: only
// files of our naming and of our user, and only those whose writer is gone.
// A writer holds an exclusive flock on its temporary from creation until it
// is renamed or removed, and the kernel drops the lock when the writer dies,
// so a temporary nobody has locked has no writer, whichever pid namespace or
// machine that writer ran in.
//
// Stands alone (the fake platform compiles it in): nothing else of
// platform/kernel is needed.

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/api/doscalls.h"
#include "platform/kernel/verify.h"

namespace platform {

std::atomic<bool> verify_writes{false};

namespace {

struct file_rec {
    std::string target;   // replacing: the file the temporary goes over
    std::string temp;     // replacing: the temporary; empty otherwise
    bool failed = false;  // a write failed or fell short
    bool written = false;
};

std::mutex file_lock;
std::map<int, file_rec> files;  // every handle DosOpen handed out

constexpr USHORT FILE_EXISTED = 1;
constexpr USHORT FILE_CREATED = 2;
constexpr USHORT FILE_TRUNCATED = 3;

constexpr USHORT EXISTS_FAIL = 0;
constexpr USHORT EXISTS_OPEN = 1;
constexpr USHORT EXISTS_REPLACE = 2;
constexpr USHORT NEW_CREATE = 1;

constexpr USHORT MODE_NO_INHERIT = 0x80;
constexpr int MAX_LINKS = 40;  // as the kernel's own limit on symlink chains

USHORT Map_Errno(int err) {
    switch (err) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
        case ELOOP:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
        case ETXTBSY:
        case ENXIO:
        case EEXIST:
            return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENAMETOOLONG:
            return ERROR_INVALID_NAME;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ERROR_HANDLE_DISK_FULL;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_GEN_FAILURE;
    }
}

std::string Dir_Of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string Base_Of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Anyone_Plants_Names(const struct stat& dir) {
    return (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
}

// The file a replace writes: the final target of any chain of symbolic
// links, as an absolute path. `exists` tells whether it is there already.
USHORT Resolve_Target(const std::string& name, std::string& target, bool& exists) {
    std::string path = name;
    bool via_planted_dir = false;  // the last link followed lies in such a directory
    for (int hops = 0; hops < MAX_LINKS; ++hops) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return Map_Errno(errno);
            // Creating through a link that anyone could have planted would
            // make a file wherever that link points.
            if (via_planted_dir) return ERROR_ACCESS_DENIED;
            // A new file: its directory must exist; a trailing slash names no file.
            const std::string base = Base_Of(path);
            if (base.empty() || base == "." || base == "..") return ERROR_INVALID_NAME;
            char* dir = realpath(Dir_Of(path).c_str(), nullptr);
            if (dir == nullptr) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : Map_Errno(errno);
            target = std::string(dir) + (std::strcmp(dir, "/") == 0 ? "" : "/") + base;
            std::free(dir);
            exists = false;
            return NO_ERROR;
        }
        if (!S_ISLNK(st.st_mode)) {
            char* real = realpath(path.c_str(), nullptr);
            if (real == nullptr) return Map_Errno(errno);
            target = real;
            std::free(real);
            exists = true;
            return NO_ERROR;
        }
        struct stat dir {};
        if (stat(Dir_Of(path).c_str(), &dir) != 0) return Map_Errno(errno);
        via_planted_dir = Anyone_Plants_Names(dir);
        if (via_planted_dir && st.st_uid != geteuid() && st.st_uid != dir.st_uid) return ERROR_ACCESS_DENIED;
        // Follow one link by hand: a dangling link names a file to create.
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        const ssize_t n = readlink(path.c_str(), link.data(), link.size());
        if (n < 0) return Map_Errno(errno);
        link.resize(static_cast<std::size_t>(n));
        path = (link.empty() || link[0] == '/') ? link : Dir_Of(path) + "/" + link;
    }
    return ERROR_PATH_NOT_FOUND;
}

constexpr int TEMP_SALT_DIGITS = 8;
constexpr char TEMP_SUFFIX[] = ".tmp";

// "." base "." eight hex digits ".tmp": the name Make_Temp gives.
bool Is_Temp_Name(const char* entry, const std::string& base) {
    const std::size_t n = std::strlen(entry);
    const std::size_t suffix = sizeof TEMP_SUFFIX - 1;
    if (n != 1 + base.size() + 1 + TEMP_SALT_DIGITS + suffix) return false;
    if (entry[0] != '.' || base.compare(0, base.size(), entry + 1, base.size()) != 0) return false;
    const char* salt = entry + 1 + base.size();
    if (*salt++ != '.') return false;
    for (int i = 0; i < TEMP_SALT_DIGITS; ++i)
        if (!((salt[i] >= '0' && salt[i] <= '9') || (salt[i] >= 'a' && salt[i] <= 'f'))) return false;
    return std::strcmp(salt + TEMP_SALT_DIGITS, TEMP_SUFFIX) == 0;
}

bool Same_File(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Best effort: whatever cannot be checked is left where it is.
void Remove_Stale_Temps(const std::string& target) {
    DIR* dir = opendir(Dir_Of(target).c_str());
    if (dir == nullptr) return;
    const int dfd = dirfd(dir);
    const std::string base = Base_Of(target);
    while (const dirent* e = readdir(dir)) {
        if (!Is_Temp_Name(e->d_name, base)) continue;
        struct stat named {};
        if (fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(named.st_mode) || named.st_uid != geteuid()) continue;
        // Read or write access is enough for the lock; a temporary carries
        // the mode of the file it replaces.
        const int open_flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        int fd = openat(dfd, e->d_name, O_RDONLY | open_flags);
        if (fd < 0) fd = openat(dfd, e->d_name, O_WRONLY | open_flags);
        if (fd < 0) continue;
        struct stat held {};
        if (fstat(fd, &held) == 0 && Same_File(held, named) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Still the same file under that name (a writer that just
            // renamed it away has released its lock too).
            struct stat now {};
            if (fstatat(dfd, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && Same_File(now, held))
                unlinkat(dfd, e->d_name, 0);
        }
        close(fd);
    }
    closedir(dir);
}

// A new file beside `target`, created exclusively and locked (see above);
// `mode` is handed to open, so a new file gets 0666 less the umask as any
// other would.
int Make_Temp(const std::string& target, mode_t mode, std::string& temp) {
    const std::string stem = Dir_Of(target) + "/." + Base_Of(target) + ".";
    static std::atomic<unsigned> counter{0};
    for (int tries = 0; tries < 100; ++tries) {
        // Unpredictable, so that nobody sharing the directory can take the
        // names in advance; O_EXCL keeps a guessed one harmless anyway.
        unsigned salt = 0;
        if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt))
            salt = static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(std::time(nullptr));
        salt ^= counter++ * 40503u;
        char tail[16];
        std::snprintf(tail, sizeof tail, "%08x%s", salt, TEMP_SUFFIX);
        temp = stem + tail;
        const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0) {
            if (errno != EEXIST) return fd;
            continue;
        }
        int rc;
        do rc = flock(fd, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        // Between the open and the lock another write's clean-up may have
        // found it unlocked and removed it: then take another name. Where
        // the file system has no locks, no clean-up can lock it either.
        struct stat held {
        }, named{};
        if (fstat(fd, &held) == 0 && lstat(temp.c_str(), &named) == 0 && Same_File(held, named)) return fd;
        close(fd);
    }
    errno = EEXIST;
    return -1;
}

USHORT Open_Replace(const std::string& name, bool may_create, HFILE* hf, USHORT* action, ULONG size) {
    std::string target;
    bool exists = false;
    if (auto rc = Resolve_Target(name, target, exists); rc != NO_ERROR) return rc;
    struct stat st {};
    if (exists) {
        if (stat(target.c_str(), &st) != 0) return Map_Errno(errno);
        if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
        // The rename would replace a file the caller may not write (one the
        // user made read-only): replacing is writing, so the file's own
        // permission decides, as for a plain open.
        if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return ERROR_ACCESS_DENIED;
    } else if (!may_create) {
        return ERROR_FILE_NOT_FOUND;
    }
    Remove_Stale_Temps(target);
    std::string temp;
    const int fd = Make_Temp(target, exists ? 0600 : 0666, temp);
    if (fd < 0) return Map_Errno(errno);
    if (exists) {
        // Owner first: chown clears set-id bits that the chmod then puts back.
        // Only root can give a file away; for others this keeps the group at best.
        (void)!fchown(fd, st.st_uid, st.st_gid);
        if (fchmod(fd, st.st_mode & 07777) != 0) {
            const USHORT rc = Map_Errno(errno);
            unlink(temp.c_str());
            close(fd);
            return rc;
        }
    }
    if (size > 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const USHORT rc = Map_Errno(errno);
        unlink(temp.c_str());
        close(fd);
        return rc;
    }
    if (fd > 0xFFFF) {
        unlink(temp.c_str());
        close(fd);
        return ERROR_TOO_MANY_OPEN_FILES;
    }
    {
        std::lock_guard guard(file_lock);
        files[fd] = {target, temp, false, false};
    }
    *hf = static_cast<HFILE>(fd);
    if (action != nullptr) *action = exists ? FILE_TRUNCATED : FILE_CREATED;
    return NO_ERROR;
}

// Opens an existing file, or creates one. O_NONBLOCK keeps the open of a
// FIFO or a device from hanging; anything but a regular file is refused.
USHORT Open_Plain(const char* name, USHORT exists_act, bool may_create, int access, bool cloexec, HFILE* hf,
                  USHORT* action, ULONG size) {
    const int base_flags = access | O_NOCTTY | O_NONBLOCK | (cloexec ? O_CLOEXEC : 0);
    int fd = -1;
    bool created = false;
    for (int tries = 0; tries < 8 && fd < 0; ++tries) {
        if (exists_act == EXISTS_OPEN) {
            fd = open(name, base_flags);
            if (fd >= 0) break;
            if (errno != ENOENT || !may_create) return Map_Errno(errno);
        }
        fd = open(name, base_flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            created = true;
            break;
        }
        if (errno != EEXIST || exists_act != EXISTS_OPEN) return Map_Errno(errno);
        // Created by someone else in between: open it as existing.
    }
    if (fd < 0) return ERROR_ACCESS_DENIED;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ERROR_ACCESS_DENIED;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (created && size > 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const USHORT rc = Map_Errno(errno);
        close(fd);
        unlink(name);
        return rc;
    }
    if (fd > 0xFFFF) {
        close(fd);
        return ERROR_TOO_MANY_OPEN_FILES;
    }
    {
        std::lock_guard guard(file_lock);
        files[fd] = {};
    }
    *hf = static_cast<HFILE>(fd);
    if (action != nullptr) *action = created ? FILE_CREATED : FILE_EXISTED;
    return NO_ERROR;
}

}  // namespace

}  // namespace platform

USHORT DosOpen(const char* name, HFILE* hf, USHORT* action, ULONG size, USHORT /*attribute*/, USHORT open_flags,
               USHORT open_mode, ULONG /*reserved*/) noexcept {
    using namespace platform;
    if (name == nullptr || *name == '\0' || hf == nullptr) return ERROR_INVALID_PARAMETER;
    const USHORT exists_act = open_flags & 0x0F;
    const USHORT new_act = (open_flags >> 4) & 0x0F;
    if ((open_flags & ~0xFF) != 0 || exists_act > EXISTS_REPLACE || new_act > NEW_CREATE)
        return ERROR_INVALID_PARAMETER;
    if (exists_act == EXISTS_FAIL && new_act != NEW_CREATE) return ERROR_INVALID_PARAMETER;
    int access;
    switch (open_mode & 0x07) {
        case 0:
            access = O_RDONLY;
            break;
        case 1:
            access = O_WRONLY;
            break;
        case 2:
            access = O_RDWR;
            break;
        default:
            return ERROR_INVALID_PARAMETER;
    }
    try {
        if (exists_act == EXISTS_REPLACE) return Open_Replace(name, new_act == NEW_CREATE, hf, action, size);
        return Open_Plain(name, exists_act, new_act == NEW_CREATE, access, (open_mode & MODE_NO_INHERIT) != 0, hf,
                          action, size);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

USHORT DosRead(HFILE hf, void* buf, USHORT len, USHORT* bytes_read) noexcept {
    if (bytes_read == nullptr || (buf == nullptr && len > 0)) return ERROR_INVALID_PARAMETER;
    *bytes_read = 0;
    ssize_t n;
    do n = read(hf, buf, len);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_READ_FAULT;
    *bytes_read = static_cast<USHORT>(n);
    return NO_ERROR;
}

USHORT DosWrite(HFILE hf, const void* buf, USHORT len, USHORT* bytes_written) noexcept {
    using namespace platform;
    if (bytes_written == nullptr || (buf == nullptr && len > 0)) return ERROR_INVALID_PARAMETER;
    *bytes_written = 0;
    std::size_t done = 0;
    int err = 0;
    while (done < len) {
        const ssize_t n = write(hf, static_cast<const char*>(buf) + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            err = n < 0 ? errno : ENOSPC;
            break;
        }
    }
    *bytes_written = static_cast<USHORT>(done);
    {
        std::lock_guard guard(file_lock);
        if (auto it = files.find(hf); it != files.end()) {
            it->second.written = true;
            if (err != 0) it->second.failed = true;
        }
    }
    if (err == 0) return NO_ERROR;
    if (err == EBADF) return ERROR_INVALID_HANDLE;
    if (err == ENOSPC || err == EDQUOT || err == EFBIG) return ERROR_HANDLE_DISK_FULL;
    return ERROR_WRITE_FAULT;
}

USHORT DosChgFilePtr(HFILE hf, LONG distance, USHORT method, ULONG* new_pos) noexcept {
    int whence;
    switch (method) {
        case 0:
            whence = SEEK_SET;
            break;
        case 1:
            whence = SEEK_CUR;
            break;
        case 2:
            whence = SEEK_END;
            break;
        default:
            return ERROR_INVALID_PARAMETER;
    }
    const off_t pos = lseek(hf, distance, whence);
    if (pos < 0) return errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER;
    if (new_pos != nullptr) *new_pos = static_cast<ULONG>(pos);
    return NO_ERROR;
}

USHORT DosClose(HFILE hf) noexcept {
    using namespace platform;
    file_rec rec;
    bool known = false;
    {
        std::lock_guard guard(file_lock);
        if (auto it = files.find(hf); it != files.end()) {
            rec = std::move(it->second);
            files.erase(it);
            known = true;
        }
    }
    if (!known || rec.temp.empty()) {
        bool ok = true;
        if (known && rec.written && verify_writes) ok = fsync(hf) == 0;
        // close's EINTR leaves the descriptor closed on Linux: never retry it.
        if (close(hf) != 0) {
            if (errno == EBADF) return ERROR_INVALID_HANDLE;
            ok = false;
        }
        return ok ? NO_ERROR : ERROR_WRITE_FAULT;
    }

    // The data must be on the disk before the rename makes it the file.
    // Renamed or removed while the descriptor, and so the lock, is still
    // held: no other write's clean-up ever sees this temporary unlocked.
    bool ok = !rec.failed && fsync(hf) == 0;
    if (ok && rename(rec.temp.c_str(), rec.target.c_str()) != 0) ok = false;
    if (!ok) unlink(rec.temp.c_str());
    if (close(hf) != 0) ok = false;
    if (!ok) return ERROR_WRITE_FAULT;
    if (const int dfd = open(Dir_Of(rec.target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        fsync(dfd);  // makes the rename itself durable; the file is complete either way
        close(dfd);
    }
    return NO_ERROR;
}
