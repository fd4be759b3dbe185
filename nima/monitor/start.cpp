// Start-up: the options, the argument block of the shell, attaching the
// shared block with koru's start hand-shake, and the session digit.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nima/monitor/monitor.h"
#include "nima/popup/popup.h"

namespace nima::monitor {

shmem_block* block = nullptr;
name_entry* name_tab = nullptr;
std::int16_t own_session = 0;
bool detached = false;
bool verify_on = false;
const char* shell_pgm = nullptr;
const char* shell_args = nullptr;
char arg_block[ARG_BLOCK_SIZE];

namespace {

// The built-in shell of this platform: the user's shell, no arguments.
void Builtin_Shell() {
    const char* shell = std::getenv("SHELL");
    if (shell == nullptr || *shell == '\0' || std::strlen(shell) + 3 > ARG_BLOCK_SIZE) shell = "/bin/sh";
    std::size_t p = std::strlen(shell);
    std::memset(arg_block, 0, sizeof arg_block);
    std::memcpy(arg_block, shell, p);   // program name, then an empty argument string
    shell_pgm = shell;
    shell_args = arg_block;
}

// The block from -c: path NUL, each argument and a blank, NUL NUL.
// Returns false, after the message, when it does not fit.
bool Command_Shell(const char* path, int argc, char** argv, int first) {
    std::size_t total = std::strlen(path) + 1 + 2;
    for (int i = first; i < argc; ++i) total += std::strlen(argv[i]) + 1;
    if (total > ARG_BLOCK_SIZE) {
        // A cut-off argument would run some other command than the one asked for.
        std::fprintf(stderr, "nima: command line too long for the shell (%zu bytes, at most %d)\n", total,
                     ARG_BLOCK_SIZE);
        return false;
    }
    std::memset(arg_block, 0, sizeof arg_block);
    std::size_t at = std::strlen(path);
    std::memcpy(arg_block, path, at);
    ++at;
    for (int i = first; i < argc; ++i) {
        std::size_t n = std::strlen(argv[i]);
        std::memcpy(arg_block + at, argv[i], n);
        at += n;
        arg_block[at++] = ' ';
    }
    shell_pgm = path;
    shell_args = arg_block;
    return true;
}

}  // namespace

int Read_Options(int argc, char** argv) {
    detached = false;
    verify_on = false;
    Builtin_Shell();
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-' && arg[0] != '/') continue;
        // Folded by setting bit 0x20 and compared signed, so bytes from 0x80
        // up fall below 'a' with the other non-letters.
        auto opt = static_cast<signed char>(arg[1] | 0x20);
        if (opt < 'a') continue;
        switch (opt) {
        case 't':
            detached = true;
            break;
        case 'v':
            verify_on = true;
            break;
        case 'c': {
            const char* path = arg + 2;
            int rest = i + 1;
            if (*path == '\0') {
                if (rest >= argc) return 0;   // -c last: the built-in shell stays
                path = argv[rest++];
            }
            return Command_Shell(path, argc, argv, rest) ? 0 : 2;
        }
        default:
            break;
        }
    }
    return 0;
}

void Attach_Block() {
    SEL sel = 0;
    if (DosGetShrSeg(shmem_name, &sel) != NO_ERROR) {
        detached = true;
        return;
    }
    auto* b = static_cast<shmem_block*>(MAKEP(sel, 0));
    // new_session is another process's word and indexes the slots: a value
    // koru never writes would put stat outside the table.
    std::int16_t n = b ? b->new_session : -1;
    if (n < 0 || n >= 10) {
        detached = true;
        return;
    }
    block = b;
    name_tab = b->name_table;
    cur_page = name_tab;
    // Read new_session, then go live, then release koru: once start_sem is
    // clear koru may start the next session and rewrite new_session.
    own_session = n;
    block->sess_slots[own_session].stat = 1;
    DosSemClear(&block->start_sem);
}

void Patch_Texts() {
    const char digit = static_cast<char>(0x30 + (own_session & 0xFF));
    popup::status_digit = std::strchr(popup::session_status, '*');
    char* value = nullptr;
    // An empty value has no character to replace: its NUL ends the entry.
    if (DosScanEnv("SESSION", &value) == NO_ERROR && value != nullptr && *value != '\0') *value = digit;
    if (char* hash = std::strchr(popup::session_title, '#')) *hash = digit;
}

int Nima_Main(int argc, char** argv) {
    if (int rc = Read_Options(argc, argv); rc != 0) return rc;
    if (verify_on) DosSetVerify(1);
    if (!detached) Attach_Block();
    Patch_Texts();
    Start_Shell_Thread();
    Monitor_Setup();
    Monitor_Loop();
}

}  // namespace nima::monitor
