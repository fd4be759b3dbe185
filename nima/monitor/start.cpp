// Start-up: the options, the argument block of the shell, attaching the
// shared block with koru's start hand-shake, and the session digit.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nima/monitor/monitor.h"
#include "nima/popup/popup.h"
#include "platform/base/long_options.h"

namespace nima::monitor {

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
    std::memcpy(arg_block, shell, p);  // program name, then an empty argument string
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

constexpr const char* help_text =
    "Usage: nima [--help | --version]\n"
    "       nima [-t] [-v] [-c PROGRAM [ARGUMENT ...]]\n"
    "The keyboard monitor of every koru session: it runs the session's shell as\n"
    "its child, keeps the typed line and the last nine lines entered, takes the\n"
    "hot keys and opens the pop-up with the named texts and the calculator.\n"
    "koru starts it; started by hand with no koru running, it runs detached.\n"
    "\n"
    "Options:\n"
    "  --help        print this help and end\n"
    "  --version     print nima's version and end\n"
    "  -t            run detached: no shared block, the hot keys pass through\n"
    "  -v            flush files that nima writes to the disk when they close\n"
    "  -c PROGRAM    the shell to run (searched in PATH without a '/'), with the\n"
    "                arguments after it; they end the options\n"
    "Long options come first; from the first other argument on the command line\n"
    "is read as short options: '-' or '/' and a letter in either case; unknown\n"
    "options and other words are ignored. Without -c the shell is $SHELL, else\n"
    "/bin/sh.\n"
    "\n"
    "Hot keys:\n"
    "  Ctrl+left Shift+any key   open the pop-up\n"
    "  Print Screen, Alt+PgUp    back to the previous session\n"
    "  SysRq, Alt+PgDn           on to the next live session\n"
    "  Ctrl+Print Screen         nothing (swallowed)\n"
    "In the pop-up: Up, Down, PgUp, PgDn move; Enter types the row's text; 1-9\n"
    "switch session and 0 opens koru's menu (on the session row); F1-F9 or a\n"
    "letter picks a named text, Ctrl with it types it at once; Alt+N names the\n"
    "typed line; Alt+? opens the calculator; Esc closes. ^M in a text is Enter.\n"
    "\n"
    "Environment:\n"
    "  SHELL          the shell when -c is not given\n"
    "  SESSION        handed to the shell with its first character replaced by\n"
    "                 the session's digit\n"
    "  KORU_INSTANCE  the name of the koru system whose block nima attaches\n"
    "\n"
    "Exit status:\n"
    "  0  the shell ended (whatever its status), or --help, --version\n"
    "  1  the shell could not be started\n"
    "  2  the command line after -c is too long, or an unknown long option\n"
    "\n"
    "See nima(1), koru(1) and reduro(1).\n";

int Print_Help() {
    std::fputs(help_text, stdout);
    return 0;
}

int Print_Version() { return platform::Print_Version("nima"); }

// The long options nima knows, read before its short options.
constexpr platform::long_option long_options[] = {
    {"--help", Print_Help},
    {"--version", Print_Version},
};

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
                    if (rest >= argc) return 0;  // -c last: the built-in shell stays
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
    int next = 1;
    if (const int rc = platform::Read_Long_Options("nima", argc, argv, long_options, next); rc != platform::GO_ON)
        return rc;
    // argv[next - 1] stands in for the program's name.
    if (int rc = Read_Options(argc - (next - 1), argv + (next - 1)); rc != 0) return rc;
    if (verify_on) DosSetVerify(1);
    if (!detached) Attach_Block();
    Patch_Texts();
    Start_Shell_Thread();
    Monitor_Setup();
    Monitor_Loop();
}

}  // namespace nima::monitor
