// The command line, the start-data record, start-up and its trace.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/kernel/words.h"
#include "tests/koru/koru_fixture.h"

using namespace koru_test;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Compared with the whole output of -h, so the spelling and spacing here have to match koru's text
// exactly.
constexpr const char* usage_text =
    "Useage:\n"
    " koru [-q set_file][-s \"session *\"][-p nima.exe][-k \"-c cmd.exe /k os2init\"]\n";

// argv for koru: argv[0] and then `args`.
class command_line {
public:
    // All words are in place before their addresses are taken, because inserting "koru" at the
    // front moves the strings. The closing null pointer follows the rule for main's argv.
    explicit command_line(std::vector<std::string> args) : words_(std::move(args)) {
        words_.insert(words_.begin(), "koru");
        for (auto& w : words_) ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    // Counts the words, "koru" included, but not the closing null pointer.
    int argc() const { return static_cast<int>(words_.size()); }
    // The pointers lead into words_, so they hold as long as this object lives and is not copied
    // elsewhere.
    char** argv() { return ptrs_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

// Works out the expected default program separately from koru: a "nima" in the directory of the
// running executable. For /a/b/tests that is /a/b/nima. If the link cannot be read, it is plain
// "nima".
std::string Default_Name() {
    char buf[4096];
    // readlink writes no closing zero, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "nima";
    std::string self(buf, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/')) + "/nima";
}

// Runs the whole of Start_Up with a given command line and goes on into the serving loop unless
// koru ends earlier. SHELL is put back after each test, because the default inputs depend on it.
class StartUpTest : public KoruTest {
protected:
    void SetUp() override {
        KoruTest::SetUp();
        w.Install();
        // The value is copied, since a later setenv may make the pointer invalid. A test that
        // changes SHELL must not call SetUp again afterwards, or the changed value would be saved
        // as the original.
        const char* shell = std::getenv("SHELL");
        if (shell != nullptr) saved_shell = shell;
    }
    // An empty saved_shell means the variable was not set, which differs from one set to an empty
    // string, so it is removed again.
    void TearDown() override {
        if (saved_shell) setenv("SHELL", saved_shell->c_str(), 1);
        else unsetenv("SHELL");
        KoruTest::TearDown();
    }
    // The command line object stays alive until the run is over, as Start_Up works on pointers
    // into it.
    outcome Start(std::vector<std::string> args) {
        command_line cl(std::move(args));
        return Run_To_End([&] { koru::Start_Up(cl.argc(), cl.argv()); });
    }
    // No value when SHELL was unset at SetUp.
    std::optional<std::string> saved_shell;
    temp_dir dir;
};

}  // namespace

// An option starts with "-" or "/" and its letter counts in either case. A value is either
// attached, as in "-Qnames.txt", or the next argument, even if that looks like an option. When a
// later option repeats an earlier one, the later wins.
TEST(ReadOptions, Table) {
    struct option_case {
        std::vector<std::string> args;
        bool trace;
        int start_count;
        // Holds the letter as typed, so 0x51 is 'Q' and 0x71 is 'q'; 0 means that neither was
        // given.
        int q_mode;
        const char* set_file;  // checked only when q_mode is nonzero
        const char* title;     // nullptr: the default
        const char* name;
        const char* inputs;
    };
    // A digit from 2 to 9 sets the count and takes no value, but 0 is treated like an unknown
    // letter and swallows the next argument. So "-0 -t -2" loses the -t and still sets the count
    // to 2.
    const option_case cases[] = {
        {{}, false, 0, 0, "", nullptr, nullptr, nullptr},
        {{"-3", "-t"}, true, 3, 0, "", nullptr, nullptr, nullptr},
        {{"/T", "-9x"}, true, 9, 0, "", nullptr, nullptr, nullptr},  // the digit only, the rest ignored
        {{"-0", "-t"}, false, 0, 0, "", nullptr, nullptr, nullptr},  // -0 eats -t as its value
        {{"-0", "-t", "-2"}, false, 2, 0, "", nullptr, nullptr, nullptr},
        {{"-Q", "names.txt"}, false, 0, 0x51, "names.txt", nullptr, nullptr, nullptr},
        {{"-Qnames.txt"}, false, 0, 0x51, "names.txt", nullptr, nullptr, nullptr},
        {{"/qnames.txt"}, false, 0, 0x71, "names.txt", nullptr, nullptr, nullptr},
        {{"-t", "-q"}, true, 0, 0, "", nullptr, nullptr, nullptr},  // no value left: reading ends
        {{"-q", "a", "-Q", "b"}, false, 0, 0x51, "b", nullptr, nullptr, nullptr},
        {{"-Qa", "-qb"}, false, 0, 0x71, "b", nullptr, nullptr, nullptr},
        {{"-s", "Work"}, false, 0, 0, "", "Work", nullptr, nullptr},
        {{"-SA*B*"}, false, 0, 0, "", "A*B*", nullptr, nullptr},
        {{"-p", "/opt/nima", "-k", "-c /bin/zsh -l"}, false, 0, 0, "", nullptr, "/opt/nima", "-c /bin/zsh -l"},
        {{"-x", "-t", "-4"}, false, 4, 0, "", nullptr, nullptr, nullptr},  // unknown letters take a value
        {{"-", "-t", "-5"}, false, 5, 0, "", nullptr, nullptr, nullptr},   // so does a lone "-"
        {{"/", "-s", "T"}, false, 0, 0, "", nullptr, nullptr, nullptr},    // "/" eats "-s", then "T" stops
        {{"x", "-t", "-3"}, false, 0, 0, "", nullptr, nullptr, nullptr},   // options end at a plain word
        {{"-2", "x", "-h"}, false, 2, 0, "", nullptr, nullptr, nullptr},
        {{"-s", "", "-t"}, true, 0, 0, "", "", nullptr, nullptr},  // an empty next argument is a value
    };
    for (const auto& c : cases) {
        std::string joined;
        // The brackets make an empty argument visible in a failure message.
        for (const auto& a : c.args) joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        // The options are globals that Read_Options changes, so each row has to start from the
        // defaults again.
        koru::Set_Defaults();
        // Copied before the options are read: the defaults depend on SHELL and on where the test
        // program lies, so the table cannot hold them.
        const std::string default_title = koru::pgm_title, default_name = koru::pgm_name,
                          default_inputs = koru::pgm_inputs;
        command_line cl(c.args);
        auto r = Run_To_End([&] { koru::Read_Options(cl.argc(), cl.argv()); });
        // -1 shows that Read_Options returned normally and did not end koru, even for unknown
        // letters or a missing value.
        EXPECT_EQ(r.exit_code, -1);
        EXPECT_EQ(koru::trace, c.trace);
        EXPECT_EQ(koru::start_count, c.start_count);
        EXPECT_EQ(koru::q_mode, c.q_mode);
        if (c.q_mode != 0) {
            EXPECT_EQ(koru::set_file, c.set_file);
        }
        EXPECT_EQ(koru::pgm_title, c.title ? c.title : default_title);
        EXPECT_EQ(koru::pgm_name, c.name ? c.name : default_name);
        EXPECT_EQ(koru::pgm_inputs, c.inputs ? c.inputs : default_inputs);
    }
}

// Help ends koru at the moment it is reached. In the last row the "-s" without a value behind it
// is not looked at, and "-help" counts as -h because the rest of the word is ignored.
TEST(ReadOptions, HelpPrintsUsageAndEnds) {
    const std::vector<std::vector<std::string>> cases = {
        {"/H"},
        {"-h"},
        {"-help"},
        {"-t", "-3", "-Qn", "-h", "-s"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        fake::Reset();
        koru::Set_Defaults();
        command_line cl(args);
        CaptureStdout();
        auto r = Run_To_End([&] { koru::Read_Options(cl.argc(), cl.argv()); });
        EXPECT_EQ(GetCapturedStdout(), usage_text);
        EXPECT_EQ(r.exit_code, 0);
    }
}

// Long options stand first and end koru before it touches anything; the
// short options after them, and every short option's value, read as ever.
TEST_F(StartUpTest, LongOptionsComeFirstAndEndBeforeAnything) {
    struct long_case {
        std::vector<std::string> args;
        std::string out_starts;  // what standard output begins with
        std::string err;
        int exit_code;
    };
    // The first argument alone decides: "--version --help" prints the version. A long option takes
    // no "=value", so "--help=x" is unknown and ends with code 2, with the message on standard
    // error and nothing on standard output.
    const long_case cases[] = {
        {{"--help"}, "Usage: koru [--help | --version]\n", "", 0},
        {{"--help", "-3"}, "Usage: koru", "", 0},
        {{"--version"}, std::string("koru ") + KORU_VERSION + "\n", "", 0},
        {{"--version", "--help"}, std::string("koru ") + KORU_VERSION + "\n", "", 0},
        {{"--frob"}, "", "koru: unknown option --frob (koru --help lists the options)\n", 2},
        {{"--help=x", "-3"}, "", "koru: unknown option --help=x (koru --help lists the options)\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        fake::Reset();
        CaptureStdout();
        CaptureStderr();
        const auto r = Start(c.args);
        const std::string out = GetCapturedStdout(), err = GetCapturedStderr();
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(out.substr(0, c.out_starts.size()), c.out_starts);
        // An empty prefix matches any text, so the rows that expect no output need this check of
        // their own.
        if (c.out_starts.empty()) {
            EXPECT_EQ(out, "");
        }
        EXPECT_EQ(err, c.err);
        // DosExit as the single call proves that the shared block was not taken and no session was
        // started.
        EXPECT_EQ(fake::calls, std::vector<std::string>{"DosExit(1," + std::to_string(c.exit_code) + ")"});
    }
    // The full help names every option, variable and exit status.
    CaptureStdout();
    Start({"--help"});
    const std::string help = GetCapturedStdout();
    // The blanks around short words keep them from matching inside others: " -h " is not found in
    // "--help", and "  0  " needs the digit to stand alone, as an exit status does in a list.
    for (const char* word :
         {"--help",   "--version",       " -h ",      " -t ",     "-2 .. -9", "-q FILE",         "-Q FILE",
          "-s TITLE", "-p PROGRAM",      "-k INPUTS", "SHELL",    "SESSION",  "KORU_INSTANCE",   "Alt+PgUp",
          "Alt+PgDn", "Ctrl+left Shift", "--attach",  "--detach", "--list",   "XDG_RUNTIME_DIR", "  0  ",
          "  1  ",    "  2  ",           "  3  ",     "  4  "})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST_F(StartUpTest, LongOptionsAfterShortOnesAndValuesKeepTheirOldReading) {
    struct short_case {
        std::vector<std::string> args;
        std::string inputs;  // of the session started
    };
    // A long option counts in first place alone. Further on, "--help" is read as the unknown short
    // option "-" with the attached value "help", and koru starts as usual.
    const short_case cases[] = {
        {{"-k", "--version"}, "--version"},  // a value, whatever it looks like
        {{"-k--help"}, "--help"},
        {{"-sT", "--help", "-k", "x"}, "x"},  // "--" with the value "help": ignored
        {{"--", "-k", "-k", "y"}, "y"},       // a lone "--" is read as before: it eats "-k"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        fake::Reset();
        // These rows go on to start a session, so the fixture's handlers are needed again after
        // the reset.
        w.Install();
        CaptureStdout();
        const auto r = Start(c.args);
        GetCapturedStdout();
        EXPECT_EQ(r.exit_code, -1);
        // Stops the test before started[0] is read from an empty list.
        ASSERT_FALSE(fake::started.empty());
        EXPECT_EQ(fake::started[0].inputs, c.inputs);
    }
}

TEST_F(StartUpTest, DefaultsOfThisPlatform) {
    EXPECT_EQ(koru::pgm_title, "Nim Session <*>");
    EXPECT_EQ(koru::pgm_name, Default_Name());
    struct shell_case {
        const char* shell;  // nullptr: unset
        const char* inputs;
        std::vector<std::string> words;
    };
    // An unset and an empty SHELL both give /bin/sh. A path is quoted when it holds a blank, a
    // quote or a backslash. A single quote inside closes the quoted part, stands escaped and opens
    // a new part, so "it's" becomes 'it'\''s'.
    const shell_case cases[] = {
        {nullptr, "-c /bin/sh", {"-c", "/bin/sh"}},
        {"", "-c /bin/sh", {"-c", "/bin/sh"}},
        {"/bin/bash", "-c /bin/bash", {"-c", "/bin/bash"}},
        {"/opt/my shell/sh", "-c '/opt/my shell/sh'", {"-c", "/opt/my shell/sh"}},
        {"/opt/it's/sh", "-c '/opt/it'\\''s/sh'", {"-c", "/opt/it's/sh"}},
        {"/opt/\"q\"\\sh", "-c '/opt/\"q\"\\sh'", {"-c", "/opt/\"q\"\\sh"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shell ? c.shell : "(unset)");
        if (c.shell) setenv("SHELL", c.shell, 1);
        else unsetenv("SHELL");
        koru::Set_Defaults();
        EXPECT_EQ(koru::pgm_inputs, c.inputs);
        // The round trip is what matters to the started program: after splitting, the path must
        // come back as one word with its blanks and quotes unchanged.
        EXPECT_EQ(platform::Split_Words(koru::pgm_inputs), c.words);
    }
}

// Fixes the whole order of a plain start: take the block, make the socket, set the signal
// handlers, set wake_sem, set the priority, then enter the loop with session 1. Taking the block
// first lets a second koru stop before it touches anything else.
TEST_F(StartUpTest, NoArgumentsStartsSessionOne) {
    // Fills the block with a pattern other than zero, so a field that start-up forgets to clear
    // shows up below.
    std::memset(&fake::Block(), 0xA5, sizeof(shmem_block));  // must be zeroed by start-up
    setenv("SHELL", "/bin/bash", 1);
    auto r = Start({});
    EXPECT_TRUE(r.script_ended);
    const std::vector<std::string> want = {
        "DosAllocShrSeg(3298,\\SHAREMEM\\KORU_VT.ZEL)",
        "Attach_Socket_Make",
        "DosSetSigHandler(1,1)",
        "DosSetSigHandler(1,4)",
        "DosSemSet(wake_sem)",
        "DosSetPrty(0,3,31,0)",
        "DosSemSet(start_sem)",
        "DosStartSession",
        "DosSelectSession(101)",
        "DosSetSession(101,6,0,1)",
        "DosSemWait(start_sem,10000)",
        "DosSemWait(wake_sem,-1)",
    };
    EXPECT_EQ(fake::calls, want);
    ASSERT_EQ(fake::started.size(), 1u);
    // The star in the default title "Nim Session <*>" is replaced by the session number.
    EXPECT_EQ(fake::started[0].title, "Nim Session <1>");
    EXPECT_EQ(fake::started[0].name, Default_Name());
    EXPECT_EQ(fake::started[0].inputs, "-c /bin/bash");
    EXPECT_EQ(fake::started[0].fgbg, 1);
    EXPECT_EQ(fake::started[0].related, 1);
    EXPECT_EQ(koru::Sd.Length, 24);
    EXPECT_EQ(koru::Sd.TraceOpt, 0);
    EXPECT_EQ(koru::Sd.TermQ, nullptr);

    const shmem_block& b = fake::Block();
    // Still set at the end, so koru's last wait really was a sleep.
    EXPECT_EQ(+b.wake_sem.cell, 1u);
    EXPECT_EQ(+b.new_session, 1);
    EXPECT_EQ(+b.shell_ended, 0);
    EXPECT_EQ(+b.req_flags, 0);
    EXPECT_EQ(+b.req_target, 0);
    EXPECT_EQ(+b.prev_session, 2);  // cur_session starts at 2
    EXPECT_EQ(+b.max_session, 1);
    EXPECT_EQ(+b.q_mode, 0);
    EXPECT_EQ(+b.names_dirty, 0);
    for (int n = 0; n <= 9; ++n) {
        SCOPED_TRACE(n);
        // Copies the slot out of the block, so the checks work on a local value.
        const sess_slot s = b.sess_slots[n];
        EXPECT_EQ(+s.stat, n == 1 ? 1 : 0);
        EXPECT_EQ(+s.Sid, n == 1 ? 101 : 0);
        EXPECT_EQ(+s.Pid, n == 1 ? 201 : 0);
        EXPECT_EQ(+s.KidPid, 0);
    }
    for (int i = 0; i < NAME_COUNT; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(+b.name_table[i].len, 0);
        // ASSERT stops at the first wrong byte; EXPECT would report every byte of every entry.
        for (int k = 0; k < NAME_TEXT_MAX; ++k) ASSERT_EQ(b.name_table[i].text[k], 0);
    }
    // The texts are cleared, but the fixed part of each entry is filled in: 0x3B is the scan code
    // of F1, the key of entry 0.
    EXPECT_EQ(+b.name_table[0].scan, 0x3B);
    EXPECT_EQ(+b.name_table[35].label[1], '<');
}

// With -3 koru starts sessions 2 and 3 first and 1 last, so that 1 is the one in front. Before
// that, -t prints the settings and waits for a key.
TEST_F(StartUpTest, TraceThenSessionsTwoToNThenOne) {
    const auto names = dir / "names.txt";
    Write_File(names, "set F3 ls -l\n");
    // Answers the "Escape to quit" prompt; a key other than Escape lets the start go on.
    fake::Push_Chars("x");
    CaptureStdout();
    auto r = Start({"-3", "-t", "-q", names.string(), "-p", "/x/nima", "-k", "-c /bin/sh", "-s", "S*"});
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(r.script_ended);
    // The last item, d, is the status of taking the shared block in hex: 0 here, b7 when another
    // koru holds it.
    EXPECT_EQ(out,
              "Sd.PgmName = '/x/nima'\n"
              "Sd.PgmInputs = '-c /bin/sh'\n"
              "Sd.PgmTitle = 'S*'\n"
              "shmem_name = '\\SHAREMEM\\KORU_VT.ZEL'\n"
              "qptr = '" +
                  names.string() +
                  "'\n"
                  "d = 0\n");
    EXPECT_EQ(fake::tty, "Escape to quit: ");
    // The trace comes after the name file was read, the key before the signals.
    const auto& calls = fake::calls;
    // Gives the position of a call in the list, or the length of the list if it was not made.
    auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
    EXPECT_LT(at("VioWrtTTY(Escape to quit: )"), at("KbdCharIn(0)"));
    EXPECT_LT(at("KbdCharIn(0)"), at("DosSetSigHandler(1,1)"));
    // F3 is the third key, so its text lands in entry 2.
    EXPECT_EQ(Text_Of(fake::Block().name_table[2]), "ls -l");
    EXPECT_EQ(+fake::Block().q_mode, 0x71);
    ASSERT_EQ(fake::started.size(), 3u);
    EXPECT_EQ(fake::started[0].title, "S2");
    EXPECT_EQ(fake::started[1].title, "S3");
    EXPECT_EQ(fake::started[2].title, "S1");
    EXPECT_EQ(fake::started[2].name, "/x/nima");
    EXPECT_EQ(+fake::Block().max_session, 3);
    EXPECT_EQ(koru::cur_session, 1);
    // Session 3 was the last one started before session 1 was selected; a start without a count
    // leaves 2 here.
    EXPECT_EQ(+fake::Block().prev_session, 3);
}

// The prompt comes after the block is taken, as "d = 0" shows, but before the signal handlers and
// the sessions, so Escape leaves neither behind. The "qptr" item is printed when a names file was
// given.
TEST_F(StartUpTest, EscapeAtTheTracePromptEnds) {
    fake::Push_Chars("\x1b");
    CaptureStdout();
    auto r = Start({"-t", "-2"});
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(out.find("qptr"), std::string::npos);  // no set_file given
    EXPECT_NE(out.find("d = 0\n"), std::string::npos);
    EXPECT_EQ(fake::Count_Calls("DosSetSigHandler"), 0u);
    EXPECT_EQ(fake::Count_Calls("DosStartSession"), 0u);
}

TEST_F(StartUpTest, TitleDigitReplacesTheFirstStarOnly) {
    struct title_case {
        const char* title;
        std::vector<std::string> started;  // sessions 2, then 1
    };
    // The star is replaced once: "A*B*" gives "A2B*" for session 2. A title without a star is used
    // unchanged, so both sessions then carry the same one.
    const title_case cases[] = {
        {"A*B*", {"A2B*", "A1B*"}},
        {"Work", {"Work", "Work"}},
        {"*", {"2", "1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The list of started sessions grows with each run, so it has to be emptied for the fixed
        // positions below.
        SetUp();
        Start({"-2", "-s", c.title});
        ASSERT_EQ(fake::started.size(), 2u);
        EXPECT_EQ(fake::started[0].title, c.started[0]);
        EXPECT_EQ(fake::started[1].title, c.started[1]);
    }
}

// A names file that does not exist yet is no error. q_mode is still stored in the block, and koru
// starts without printing anything.
TEST_F(StartUpTest, MissingNameFileIsSilentlySkipped) {
    CaptureStdout();
    auto r = Start({"-Q", (dir / "none.txt").string()});
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(r.script_ended);
    EXPECT_EQ(+fake::Block().q_mode, 0x51);
    EXPECT_EQ(fake::started.size(), 1u);
}

// Only regular files are names files; anything else is skipped like a
// missing file, and never blocks start-up.
TEST_F(StartUpTest, NameFileThatIsNoRegularFileIsSkipped) {
    // Opening a FIFO for reading blocks until somebody writes to it, so a koru that simply opened
    // the name would hang this test here.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "sub");
    for (const char* name : {"fifo", "sub"}) {
        SCOPED_TRACE(name);
        // Resets the fake platform but not the directory, so both entries remain for the second
        // round.
        SetUp();
        auto r = Start({"-Q", (dir / name).string()});
        EXPECT_TRUE(r.script_ended);
        EXPECT_EQ(fake::started.size(), 1u);
        for (int i = 0; i < NAME_COUNT; ++i) EXPECT_EQ(+fake::Block().name_table[i].len, 0);
    }
}

// The system's socket cannot be made: koru says so in one line and ends
// with code 4 right after taking the block, before the trace, the name file,
// the signals or any session; the block is left as it was.
TEST_F(StartUpTest, SocketRefusedEndsWithCodeFourBeforeAnythingElse) {
    const std::string why = "/run/user/1/koru/server@w.sock is a regular file, not a socket (remove it)";
    // The second set asks for a trace, three sessions and a names file, and must still give the
    // same three calls and no output.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-t", "-3", "-q", "names"}}) {
        SCOPED_TRACE(args.size());
        SetUp();
        // Set after SetUp, which would otherwise undo it. The text has to reach standard error
        // unchanged.
        fake::attach_socket_refused = why;
        std::memset(&fake::Block(), 0x5A, sizeof(shmem_block));
        CaptureStdout();
        CaptureStderr();
        auto r = Start(args);
        const std::string out = GetCapturedStdout();
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(r.exit_code, koru::EXIT_BLOCK_TAKEN);
        const std::vector<std::string> want = {"DosAllocShrSeg(3298,\\SHAREMEM\\KORU_VT.ZEL)", "Attach_Socket_Make",
                                               "DosExit(1,4)"};
        EXPECT_EQ(fake::calls, want);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "koru: not started: " + why + "\n");
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&fake::Block());
        // The block was filled with 0x5A, so a single byte written before the refusal would be
        // found.
        EXPECT_TRUE(std::all_of(bytes, bytes + SHMEM_SIZE, [](std::uint8_t b) { return b == 0x5A; }));
    }
}

// A failure other than "already exists" gets a message with the status in decimal:
// ERROR_INVALID_NAME is 123. The two calls are the attempt to take the block and DosExit, so no
// socket was made.
TEST_F(StartUpTest, OtherBlockFailuresAlsoEndWithCodeFour) {
    fake::alloc_shr_status = ERROR_INVALID_NAME;
    CaptureStderr();
    auto r = Start({});
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("status 123"), std::string::npos) << err;
    EXPECT_EQ(fake::calls.size(), 2u);
}

// A second koru of the same user: one line on stderr, exit code 4, and
// nothing else touched (the block belongs to the koru that runs).
TEST_F(StartUpTest, BlockTakenEndsWithCodeFour) {
    struct taken_case {
        std::vector<std::string> args;
        const char* instance;  // KORU_INSTANCE, nullptr: unset
        const char* trace_out;
    };
    // In the trace row the status is printed in hex: ERROR_ALREADY_EXISTS is 183, or b7. The trace
    // is printed although the start fails, but the key prompt is not reached.
    const taken_case cases[] = {
        {{}, nullptr, ""},
        {{"-t"}, nullptr, "d = b7\n"},
        {{}, "work", ""},
    };
    const char* saved = std::getenv("KORU_INSTANCE");
    // Copied before the rows change the variable, and kept apart from "not set" so that the end of
    // the test can restore either state.
    const std::optional<std::string> saved_instance = saved ? std::optional<std::string>(saved) : std::nullopt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instance ? c.instance : "(no instance)");
        SetUp();
        if (c.instance) setenv("KORU_INSTANCE", c.instance, 1);
        else unsetenv("KORU_INSTANCE");
        fake::alloc_shr_status = ERROR_ALREADY_EXISTS;
        std::memset(&fake::Block(), 0x5A, sizeof(shmem_block));
        CaptureStdout();
        CaptureStderr();
        auto r = Start(c.args);
        const std::string out = GetCapturedStdout();
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(r.exit_code, koru::EXIT_BLOCK_TAKEN);
        EXPECT_EQ(koru::EXIT_BLOCK_TAKEN, 4);
        // Attach_Socket_Make is missing here on purpose: the socket belongs to the koru that is
        // already running.
        const std::vector<std::string> want = {"DosAllocShrSeg(3298,\\SHAREMEM\\KORU_VT.ZEL)", "DosExit(1,4)"};
        EXPECT_EQ(fake::calls, want);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&fake::Block());
        EXPECT_TRUE(std::all_of(bytes, bytes + SHMEM_SIZE, [](std::uint8_t b) { return b == 0x5A; }));
        // Tests whether the output ends with the expected text, since other trace items come
        // before it. The size is compared first, because the subtraction would wrap round on an
        // output shorter than the 7 characters of "d = b7\n".
        EXPECT_TRUE(out.size() >= std::strlen(c.trace_out) &&
                    out.compare(out.size() - std::strlen(c.trace_out), std::string::npos, c.trace_out) == 0)
            << out;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // Searching backwards from position 0 can match at the very start alone, so this tests the
        // prefix.
        EXPECT_EQ(err.rfind("koru: ", 0), 0u) << err;
        EXPECT_NE(err.find("already running"), std::string::npos) << err;
        EXPECT_NE(err.find("KORU_INSTANCE"), std::string::npos) << err;
        if (c.instance) {
            EXPECT_NE(err.find(c.instance), std::string::npos) << err;
            // The advice has to name the instance, because a plain "koru --attach" would not say
            // which of several to attach to.
            EXPECT_NE(err.find(std::string("attach to it with: KORU_INSTANCE=") + c.instance + " koru --attach"),
                      std::string::npos)
                << err;
        } else {
            EXPECT_NE(err.find("attach to it with: koru --attach"), std::string::npos) << err;
        }
    }
    // Restored here, since the fixture's TearDown looks after SHELL but not after this variable.
    if (saved_instance) setenv("KORU_INSTANCE", saved_instance->c_str(), 1);
    else unsetenv("KORU_INSTANCE");
}
