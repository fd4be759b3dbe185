// A program of a session, as far as the shared block goes: started with the
// segments announced in its environment (as the session server starts every
// session's program), it attaches the block and answers in its exit code.
//
//   shm_probe attach         attach; new_session must be 7; then mark slot 7
//                            live and shell_ended 1. The announcement must be
//                            gone from the environment and the block's
//                            descriptor close-on-exec.
//   shm_probe refuse [FD]    the block must not attach, and FD must still be
//                            open (what is no segment of ours is left alone).
//   shm_probe create         another system of the same user and instance
//                            starting: 0 when it may create the block, 20
//                            when it is refused as running already, 21 when
//                            refused access, 22 on any other status.
//
// Exit codes: 0 as expected; 10 and up name what was not.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/shmem_block.h"
#include "platform/api/doscalls.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (std::getenv("KORU_SEGMENTS") != nullptr) return 10;
    const std::string what = argv[1];
    SEL sel = 0;
    if (what == "create") {
        switch (DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel)) {
            case NO_ERROR:
                return 0;
            case ERROR_ALREADY_EXISTS:
                return 20;
            case ERROR_ACCESS_DENIED:
                return 21;
            default:
                return 22;
        }
    }
    const USHORT rc = DosGetShrSeg(shmem_name, &sel);
    if (what == "attach") {
        if (rc != NO_ERROR) return 11;
        auto* b = static_cast<shmem_block*>(MAKEP(sel, 0));
        if (b == nullptr || b->new_session != 7) return 12;
        b->sess_slots[7].stat = 1;
        b->shell_ended = 1;
        for (int fd = 3; fd < 1024; ++fd) {
            char link[256] = {};
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            if (readlink(self.c_str(), link, sizeof link - 1) <= 0) continue;
            if (std::strncmp(link, "/memfd:koru:", 12) != 0) continue;
            if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) return 13;
        }
        return DosFreeSeg(sel) == NO_ERROR ? 0 : 14;
    }
    if (what == "refuse") {
        if (rc == NO_ERROR) return 15;
        return argc < 3 || fcntl(std::atoi(argv[2]), F_GETFD) >= 0 ? 0 : 16;
    }
    return 2;
}
