/*
 * Derives the directory's path from the environment or the effective uid, creates it when missing,
 * then judges it through an open descriptor. Since the checks use that descriptor and not the
 * path, the caller gets the very directory that passed, even if the name is replaced meanwhile.
 */
#include "platform/kernel/user_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

bool Private_Dir(const struct stat& st) {
    // 077 masks every group and other bit: 0700 passes, 0710 fails.
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// XDG_RUNTIME_DIR counts only when it is a directory of ours alone: a value
// inherited from another user's login (su without -l) must not be used.
bool Runtime_Base(std::string& base) {
    const char* x = std::getenv("XDG_RUNTIME_DIR");
    if (x == nullptr || x[0] != '/') return false;
    struct stat st {};
    if (stat(x, &st) != 0 || !Private_Dir(st)) return false;
    base = x;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return true;
}

std::string Mode_Text(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

}  // namespace

std::string User_Dir_Path() {
    std::string base;
    // Runtime_Base strips trailing slashes but keeps a lone "/", which would otherwise give
    // "//koru".
    if (Runtime_Base(base)) return base == "/" ? "/koru" : base + "/koru";
    return "/tmp/koru-" + std::to_string(geteuid());
}

int User_Dir_Open(std::string& path, std::string& why) {
    path = User_Dir_Path();
    // EEXIST is not an error here: whatever already stands there must pass the checks below.
    const bool created = mkdir(path.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) {
        why = path + ": cannot create the directory (" + std::strerror(errno) + ")";
        return -1;
    }
    // O_NOFOLLOW refuses a link only as the last component; links earlier in the path are still
    // followed.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, as building the message may change errno.
        const int err = errno;
        why = err == ELOOP || err == ENOTDIR ? path + " is not a directory (a link or a file stands there)"
                                             : path + ": " + std::strerror(err);
        return -1;
    }
    // The umask may have taken the owner's own bits off a new directory.
    if (created) fchmod(fd, 0700);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !Private_Dir(st)) {
        why = path + " is not a private directory of this user (owner " + std::to_string(st.st_uid) + ", mode " +
              Mode_Text(st.st_mode) + "; wanted owner " + std::to_string(geteuid()) +
              ", mode 0700): remove it, or set XDG_RUNTIME_DIR to a directory of yours with mode 0700";
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace platform
