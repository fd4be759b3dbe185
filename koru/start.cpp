// Start-up: options, the start-data record, the shared block and the trace.
#include "koru/start.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "koru/names.h"
#include "koru/session.h"
#include "platform/kbdcalls.h"
#include "platform/viocalls.h"

namespace koru {

bool trace = false;
SHORT start_count = 0;
SHORT q_mode = 0;
std::string set_file;
std::string pgm_title;
std::string pgm_name;
std::string pgm_inputs;
STARTDATA Sd{};
char* title_digit = nullptr;
shmem_block* shm = nullptr;

namespace {

constexpr const char* usage_text =
    "Useage:\n"
    " koru [-q set_file][-s \"session *\"][-p nima.exe][-k \"-c cmd.exe /k os2init\"]\n";

// The nima installed beside this koru.
std::string Default_Program() {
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
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

std::string Default_Inputs() {
    const char* shell = std::getenv("SHELL");
    if (shell == nullptr || *shell == '\0') shell = "/bin/sh";
    return "-c " + Quote_Word(shell);
}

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
    const char* instance = std::getenv("KORU_INSTANCE");
    if (status == ERROR_ALREADY_EXISTS) {
        if (instance != nullptr && *instance != '\0')
            std::fprintf(stderr,
                         "koru: another koru is already running for this user (instance %s); "
                         "set KORU_INSTANCE to another name to run a second one\n",
                         instance);
        else
            std::fprintf(stderr,
                         "koru: another koru is already running for this user; "
                         "set KORU_INSTANCE to run a second, independent one\n");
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
            case 's': pgm_title = value; break;
            case 'p': pgm_name = value; break;
            case 'k': pgm_inputs = value; break;
            default: break;
        }
    }
}

void Start_Up(int argc, char** argv) {
    Set_Defaults();
    Read_Options(argc, argv);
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
