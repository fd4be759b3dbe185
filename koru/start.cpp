// Start-up: options, the start-data record, the shared block and the trace.
#include "koru/start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "koru/names.h"
#include "koru/session.h"
#include "platform/api/kbdcalls.h"
#include "platform/api/viocalls.h"
#include "platform/base/long_options.h"
#include "platform/client/terminal.h"

namespace koru {

bool trace = false;
SHORT start_count = 0;
SHORT q_mode = 0;
std::string set_file;
std::string pgm_title;
std::string pgm_name;
std::string pgm_inputs;
// Its three text references stay null until Start_Up has read the options, because an option may
// still replace the strings they point into.
STARTDATA Sd{};
// Points into pgm_title's own buffer, so it is valid only while that string is neither reassigned
// nor resized. A character written through it also shows in Sd.PgmTitle, which refers to the same
// buffer.
char* title_digit = nullptr;
// Stays null until DosAllocShrSeg has succeeded in Start_Up, so nothing that runs before that may
// use it.
shmem_block* shm = nullptr;

namespace {

constexpr const char* usage_text =
    "Useage:\n"
    " koru [-q set_file][-s \"session *\"][-p nima.exe][-k \"-c cmd.exe /k os2init\"]\n";

constexpr const char* help_text =
    "Usage: koru [--help | --version]\n"
    "       koru --attach | --detach | --list\n"
    "       koru [-h] [-t] [-1 .. -9] [-q FILE | -Q FILE] [-s TITLE] [-p PROGRAM]\n"
    "            [-k INPUTS]\n"
    "Up to nine full-screen shell sessions behind one terminal, switched from one\n"
    "place, and 36 named texts that every session can pick, edit and type.\n"
    "\n"
    "Options:\n"
    "  --help        print this help and end\n"
    "  --version     print koru's version and end\n"
    "  --attach      attach this terminal to the running system (taking it over\n"
    "                from another terminal)\n"
    "  --detach      let the system's terminal go; the sessions keep running\n"
    "  --list        one line per running system: name, sessions, the one in\n"
    "                front, attached or detached and since when\n"
    "  -h            print the short usage text and end\n"
    "  -t            print a start-up trace and wait for a key (Esc ends koru)\n"
    "  -2 .. -9      start sessions 2 to n at once (session 1 always starts, last,\n"
    "                in front; -1 starts session 1 only)\n"
    "  -q FILE       read the names file FILE at start-up, never write it\n"
    "  -Q FILE       read FILE at start-up and write it back when names change\n"
    "  -s TITLE      the sessions' title; its first '*' becomes the session digit\n"
    "                (default \"Nim Session <*>\")\n"
    "  -p PROGRAM    the program of every session (default: the nima beside koru)\n"
    "  -k INPUTS     its arguments, split as a shell would (default: -c and $SHELL,\n"
    "                else -c /bin/sh)\n"
    "Long options come first; from the first other argument on the command line\n"
    "is read as short options. A short option begins with '-' or '/', its letter\n"
    "in either case (but -q and -Q differ); a value may be attached (-Qnames) or\n"
    "be the next argument. Reading ends at the first argument that is no option.\n"
    "\n"
    "Hot keys, in every session:\n"
    "  Ctrl+left Shift+any key   open the pop-up: named texts, recalled lines;\n"
    "                            there 1-9 switch session, 0 opens koru's menu,\n"
    "                            Alt+? the calculator, Esc closes\n"
    "  Print Screen, Alt+PgUp    back to the previous session\n"
    "  SysRq, Alt+PgDn           on to the next live session\n"
    "  Ctrl+Print Screen         nothing (swallowed)\n"
    "koru's menu: 1-9 switch session, Esc back, Q then Y quit, W write the names.\n"
    "\n"
    "The sessions outlive the terminal: when it goes away, or with koru --detach,\n"
    "the system is detached and keeps running; koru --attach shows it again on\n"
    "any terminal. It ends when its last session ends, or with Q and Y.\n"
    "\n"
    "Environment:\n"
    "  SHELL          the sessions' shell when -k is not given (/bin/sh, with a\n"
    "                 line, when it is not a program that can be run)\n"
    "  KORU_HISTORY   the history each session keeps, in bytes (K, M or G after\n"
    "                 the number; 0 none; default 4M, at most 1G)\n"
    "  KORU_CLIPBOARD the front program's clipboard writes (OSC 52) reach the\n"
    "                 terminal: on (the default) or off\n"
    "  SESSION        handed to every shell with its first character replaced by\n"
    "                 the session's digit\n"
    "  KORU_INSTANCE  the name of an independent system (letters, digits, '.', '_',\n"
    "                 '-'; at most 64), so that one user can run several\n"
    "  XDG_RUNTIME_DIR  where the system's socket and lock live (in koru/, when\n"
    "                 it is a directory of the user's alone; else /tmp/koru-UID)\n"
    "\n"
    "Exit status:\n"
    "  0  the last session ended, Q and Y in the menu, Esc at the trace prompt,\n"
    "     or -h, --help, --version, or the system was detached from this terminal\n"
    "  1  --attach, --detach or --list found nothing to act on, was refused or\n"
    "     got no answer, or the session server ended unexpectedly\n"
    "  2  an unknown long option\n"
    "  3  a session could not be started and none is live, or the session\n"
    "     server could not be started (a line says what failed)\n"
    "  4  nothing was started or touched: another koru of this user and\n"
    "     KORU_INSTANCE runs, or its lock or its socket cannot be made\n"
    "\n"
    "See koru(1), nima(1) and reduro(1).\n";

int Print_Help() {
    std::fputs(help_text, stdout);
    return 0;
}

int Print_Version() { return platform::Print_Version("koru"); }

// The long options koru knows, read before its short options.
constexpr platform::long_option long_options[] = {
    {"--help", Print_Help},
    {"--version", Print_Version},
    {"--attach", platform::client::Attach_Command},
    {"--detach", platform::client::Detach_Command},
    {"--list", platform::client::List_Command},
};

// The nima installed beside this koru.
std::string Default_Program() {
    // The error_code overload keeps a failed read from throwing. Failure gives the bare name
    // "nima"; otherwise a koru at /usr/bin/koru gives /usr/bin/nima.
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.parent_path().empty()) return "nima";
    return (self.parent_path() / "nima").string();
}

// Quotes a word for the platform's shell-like splitter of PgmInputs, so that a
// shell path with blanks or quotes stays one word.
std::string Quote_Word(const std::string& word) {
    if (!word.empty() && word.find_first_of(" \t\n'\"\\") == std::string::npos) return word;
    std::string q = "'";
    for (char c : word) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

std::string Default_Inputs() {
    const char* shell = std::getenv("SHELL");
    // An empty SHELL counts as unset; otherwise the inputs would name an empty program after -c.
    if (shell == nullptr || *shell == '\0') shell = "/bin/sh";
    return "-c " + Quote_Word(shell);
}

// Whether a shell names a program that can be run: a file with execute
// permission, looked for along PATH when the name has no "/" (as nima's -c
// looks for it).
bool Runnable(const std::string& shell) {
    auto Is_Program = [](const std::string& path) {
        struct stat st = {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (shell.find('/') != std::string::npos) return Is_Program(shell);
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        if (Is_Program((dir.empty() ? std::string(".") : dir) + "/" + shell)) return true;
        at = end + 1;
    }
    return false;
}

// The sessions run the user's shell by default; one that cannot be run
// would end every session at once. /bin/sh stands in for it, as SHELL in
// the sessions too, and the user is told so.
void Check_Default_Shell() {
    const char* shell = std::getenv("SHELL");
    if (pgm_inputs != Default_Inputs() || shell == nullptr || *shell == '\0' || Runnable(shell)) return;
    std::fprintf(stderr, "koru: SHELL=%s is not a program that can be run; the sessions run /bin/sh\n", shell);
    ::setenv("SHELL", "/bin/sh", 1);
    pgm_inputs = Default_Inputs();
}

// Prints the strings behind Sd, not Sd itself. Start_Up calls it on two paths, before a refusal
// and after a successful start, so it must not touch the shared block; the last line gives the
// allocation status in hexadecimal.
void Print_Trace_Lines(USHORT alloc_status) {
    std::printf("Sd.PgmName = '%s'\n", pgm_name.c_str());
    std::printf("Sd.PgmInputs = '%s'\n", pgm_inputs.c_str());
    std::printf("Sd.PgmTitle = '%s'\n", pgm_title.c_str());
    std::printf("shmem_name = '%s'\n", shmem_name);
    if (q_mode != 0) std::printf("qptr = '%s'\n", set_file.c_str());
    std::printf("d = %x\n", alloc_status);
}

// The block is per user (and per KORU_INSTANCE): a second koru would take
// over the sessions of the first, so it stops before touching anything.
[[noreturn]] void Block_Refused(USHORT status) {
    // An empty KORU_INSTANCE is treated like a missing one in both tests below, so the messages
    // never quote an empty instance name.
    const char* instance = std::getenv("KORU_INSTANCE");
    if (status == ERROR_ALREADY_EXISTS) {
        if (instance != nullptr && *instance != '\0')
            std::fprintf(stderr,
                         "koru: another koru is already running for this user (instance %s); "
                         "attach to it with: KORU_INSTANCE=%s koru --attach, "
                         "or set KORU_INSTANCE to another name to run a second one\n",
                         instance, instance);
        else
            std::fprintf(stderr,
                         "koru: another koru is already running for this user; "
                         "attach to it with: koru --attach, "
                         "or set KORU_INSTANCE to run a second, independent one\n");
    } else if (status == ERROR_INVALID_NAME && instance != nullptr && *instance != '\0') {
        std::fprintf(stderr, "koru: KORU_INSTANCE \"%s\" cannot name a shared block (status %u)\n", instance,
                     static_cast<unsigned>(status));
    } else {
        std::fprintf(stderr, "koru: cannot create the shared block \"%s\" (status %u)\n", shmem_name,
                     static_cast<unsigned>(status));
    }
    std::fflush(stderr);
    DosExit(1, EXIT_BLOCK_TAKEN);
}

}  // namespace

// Must run before Read_Options, which changes only what the command line mentions and leaves the
// rest at these values.
void Set_Defaults() {
    Sd = STARTDATA{};
    Sd.Length = 24;
    Sd.Related = 1;
    Sd.FgBg = 1;
    Sd.TraceOpt = 0;
    Sd.TermQ = nullptr;
    trace = false;
    start_count = 0;
    q_mode = 0;
    set_file.clear();
    pgm_title = "Nim Session <*>";
    pgm_name = Default_Program();
    pgm_inputs = Default_Inputs();
    // The assignment to pgm_title above may have moved or freed the buffer an earlier pointer led
    // into, so the pointer is dropped until Start_Up searches the final title.
    title_digit = nullptr;
}

void Read_Options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-' && arg[0] != '/') return;
        const char typed = arg[1];
        const char letter = static_cast<char>(typed | 0x20);
        if (letter == 'h') {
            std::fputs(usage_text, stdout);
            DosExit(1, 0);
        }
        if (letter == 't') {
            trace = true;
            continue;
        }
        if (letter >= '1' && letter <= '9') {
            start_count = static_cast<SHORT>(letter - '0');
            continue;
        }
        // Every other letter, a lone "-" included, takes a value.
        const char* value = typed != '\0' ? arg + 2 : arg + 1;
        if (*value == '\0') {
            if (i + 1 >= argc) return;
            value = argv[++i];
        }
        switch (letter) {
            case 'q':
                set_file = value;
                q_mode = static_cast<SHORT>(static_cast<unsigned char>(typed));
                break;
            case 's':
                pgm_title = value;
                break;
            case 'p':
                pgm_name = value;
                break;
            case 'k':
                pgm_inputs = value;
                break;
            default:
                break;
        }
    }
}

void Start_Up(int argc, char** argv) {
    Set_Defaults();
    int next = 1;
    if (const int rc = platform::Read_Long_Options("koru", argc, argv, long_options, next); rc != platform::GO_ON) {
        std::fflush(stdout);
        DosExit(1, static_cast<USHORT>(rc));
    }
    // The short options as ever, from the first argument after the long ones
    // (argv[next - 1] stands in for the program's name).
    Read_Options(argc - (next - 1), argv + (next - 1));
    Sd.PgmTitle = pgm_title.c_str();
    Sd.PgmName = pgm_name.c_str();
    Sd.PgmInputs = pgm_inputs.c_str();

    SEL sel = 0;
    const USHORT alloc_status = DosAllocShrSeg(SHMEM_SIZE, shmem_name, &sel);
    if (alloc_status != NO_ERROR) {
        if (trace) Print_Trace_Lines(alloc_status);
        std::fflush(stdout);
        Block_Refused(alloc_status);
    }
    // The block is ours: so is the socket through which the system is
    // attached again once its terminal goes. A system that could not be
    // must not start.
    if (std::string why; !platform::client::Attach_Socket_Make(why)) {
        std::fprintf(stderr, "koru: not started: %s\n", why.c_str());
        std::fflush(stderr);
        DosExit(1, EXIT_BLOCK_TAKEN);
    }
    Check_Default_Shell();
    Sd.PgmInputs = pgm_inputs.c_str();
    shm = static_cast<shmem_block*>(MAKEP(sel, 0));
    std::memset(static_cast<void*>(shm), 0, SHMEM_SIZE);
    Fill_Names();

    if (q_mode != 0) {
        HFILE hf = 0;
        USHORT action = 0;
        if (DosOpen(set_file.c_str(), &hf, &action, 0, 0, 0x01, 0xC0, 0) == NO_ERROR) {
            Read_Set_File(hf);
            DosClose(hf);
        }
    }

    if (trace) {
        Print_Trace_Lines(alloc_status);
        static constexpr char prompt[] = "Escape to quit: ";
        VioWrtTTY(prompt, sizeof prompt - 1, 0);
        KBDKEYINFO key{};
        KbdCharIn(&key, IO_WAIT, 0);
        if (key.chChar == 0x1B) DosExit(1, 0);
    }

    DosSetSigHandler(nullptr, nullptr, nullptr, 1, 1);
    DosSetSigHandler(nullptr, nullptr, nullptr, 1, 4);
    DosSemSet(&shm->wake_sem);
    DosSetPrty(0, 3, 31, 0);

    if (auto star = pgm_title.find('*'); star != std::string::npos) title_digit = pgm_title.data() + star;
    shm->q_mode = q_mode;

    for (SHORT n = 2; n <= start_count; ++n) Make_Session(n);
    Control_Loop(1);
}

}  // namespace koru
