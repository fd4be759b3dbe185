// Read_Set_File on any file content: never crashes, never hangs, and leaves
// every entry with its label and scan codes and a text of at most 80 bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "koru/names.h"
#include "koru/start.h"
#include "platform/api/doscalls.h"
#include "tests/fake/platform_fake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int fd = memfd_create("names", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

    fake::Reset();
    koru::shm = &fake::Block();
    koru::Fill_Names();
    shmem_block before = *koru::shm;

    HFILE hf;
    USHORT action;
    if (DosOpen(path.c_str(), &hf, &action, 0, 0, 0x01, 0xC0, 0) != NO_ERROR) std::abort();
    koru::Read_Set_File(hf);
    DosClose(hf);

    for (int i = 0; i < NAME_COUNT; ++i) {
        const name_entry& e = koru::shm->name_table[i];
        const name_entry& b = before.name_table[i];
        if (e.len < 0 || e.len > 80) std::abort();
        if (e.scan != b.scan || e.ctl_scan != b.ctl_scan || std::memcmp(e.label, b.label, 2) != 0) std::abort();
    }
    return 0;
}
