// Start-up: options, the shell's argument block, the hand-shake with koru,
// the session digit.
#include <cstdlib>

#include "tests/nima/nima_fixture.h"

using namespace std::string_literals;
using namespace nima;
using namespace nima::monitor;
using nima_test::argv_list;

namespace {

constexpr const char* test_shell = "/bin/test-shell";
const std::string builtin_block = "/bin/test-shell\0\0\0"s;

struct option_case {
    const char* what;
    std::vector<std::string> args;
    bool detached;
    bool verify;
    std::string pgm;
    std::string block;  // the whole argument block, its two closing NULs included
};

const option_case option_cases[] = {
    {"no arguments: the user's shell", {}, false, false, test_shell, builtin_block},
    {"what koru passes by default",
     {"-c", "c:\\os2\\cmd.exe", "/k", "c:\\os2init.cmd"},
     false,
     false,
     "c:\\os2\\cmd.exe",
     "c:\\os2\\cmd.exe\0/k c:\\os2init.cmd \0\0"s},
    {"path in the same argument", {"-cfoo.exe", "x"}, false, false, "foo.exe", "foo.exe\0x \0\0"s},
    {"path alone: empty argument string", {"-c", "prog"}, false, false, "prog", "prog\0\0\0"s},
    {"-c last keeps the built-in shell", {"-c"}, false, false, test_shell, builtin_block},
    {"upper case and slash forms", {"/T", "-V", "-C", "prog"}, true, true, "prog", "prog\0\0\0"s},
    {"/c", {"/c", "prog", "a"}, false, false, "prog", "prog\0a \0\0"s},
    {"unknown letter, lone minus, non-option", {"-x", "-", "abc", "/"}, false, false, test_shell, builtin_block},
    {"byte from 0x80 folds below 'a'",
     {"-\xF4",
      "-\xE3"
      "prog"},
     false,
     false,
     test_shell,
     builtin_block},
    {"options after the path belong to the shell",
     {"-c", "prog", "-t", "-v"},
     false,
     false,
     "prog",
     "prog\0-t -v \0\0"s},
    {"-t repeated, -v before -c", {"-t", "-t", "-v", "-cprog"}, true, true, "prog", "prog\0\0\0"s},
};

class ReadOptions : public nima_test::NimaTest {
protected:
    void SetUp() override {
        NimaTest::SetUp();
        setenv("SHELL", test_shell, 1);
    }
};

TEST_F(ReadOptions, Table) {
    for (const auto& c : option_cases) {
        SCOPED_TRACE(c.what);
        argv_list a(c.args);
        ASSERT_EQ(Read_Options(a.argc(), a.argv()), 0);
        EXPECT_EQ(detached, c.detached);
        EXPECT_EQ(verify_on, c.verify);
        ASSERT_NE(shell_pgm, nullptr);
        EXPECT_EQ(std::string(shell_pgm), c.pgm);
        ASSERT_EQ(shell_args, arg_block);
        EXPECT_EQ(std::string(shell_args, c.block.size()), c.block);
    }
}

TEST_F(ReadOptions, BuiltinShellWithoutShellVariable) {
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(value ? "SHELL empty" : "SHELL unset");
        if (value) setenv("SHELL", value, 1);
        else unsetenv("SHELL");
        argv_list a({});
        ASSERT_EQ(Read_Options(a.argc(), a.argv()), 0);
        EXPECT_STREQ(shell_pgm, "/bin/sh");
        EXPECT_EQ(std::string(shell_args, 10), "/bin/sh\0\0\0"s);
    }
}

TEST_F(ReadOptions, CommandLineThatFitsExactly) {
    // 200 + NUL + 52 + blank + NUL NUL = 256
    argv_list a({"-c", std::string(200, 'p'), std::string(52, 'a')});
    ASSERT_EQ(Read_Options(a.argc(), a.argv()), 0);
    EXPECT_EQ(std::string(arg_block, 256), std::string(200, 'p') + '\0' + std::string(52, 'a') + " \0\0"s);
}

TEST_F(ReadOptions, CommandLineTooLongIsAnError) {
    argv_list a({"-c", std::string(200, 'p'), std::string(53, 'a')});
    testing::internal::CaptureStderr();
    EXPECT_EQ(Read_Options(a.argc(), a.argv()), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "nima: command line too long for the shell (257 bytes, at most 256)\n");
}

class NimaMain : public ReadOptions {};

TEST_F(NimaMain, TooLongCommandLineEndsBeforeAnythingStarts) {
    fake::Block().new_session = 3;
    argv_list a({"-v", "-c", "prog", std::string(300, 'a')});
    testing::internal::CaptureStderr();
    EXPECT_EQ(Nima_Main(a.argc(), a.argv()), 2);
    testing::internal::GetCapturedStderr();
    // No attach, so no slot goes live and koru's hand-shake simply times out.
    EXPECT_TRUE(fake::calls.empty()) << fake::calls.front();
    EXPECT_EQ(fake::Block().sess_slots[3].stat, 0);
}

// Long options stand first and end nima before anything starts; after the
// first other argument the command line reads as ever.
TEST_F(NimaMain, LongOptionsComeFirstAndEndBeforeAnything) {
    struct long_case {
        std::vector<std::string> args;
        std::string out_starts;
        std::string err;
        int exit_code;
    };
    const long_case cases[] = {
        {{"--help"}, "Usage: nima [--help | --version]\n", "", 0},
        {{"--version", "-t"}, std::string("nima ") + KORU_VERSION + "\n", "", 0},
        {{"--frob", "-c", "prog"}, "", "nima: unknown option --frob (nima --help lists the options)\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        fake::Reset();
        argv_list a(c.args);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(Nima_Main(a.argc(), a.argv()), c.exit_code);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(out.substr(0, c.out_starts.size()), c.out_starts);
        if (c.out_starts.empty()) {
            EXPECT_EQ(out, "");
        }
        EXPECT_TRUE(fake::calls.empty()) << fake::calls.front();
    }

    // A long option's look-alike after -c belongs to the shell.
    fake::Reset();
    argv_list shell({"-c", "prog", "--help"});
    EXPECT_THROW(Nima_Main(shell.argc(), shell.argv()), fake::script_ended);
    EXPECT_EQ(std::string(shell_args, 14), "prog\0--help \0\0"s);
}

TEST_F(NimaMain, StartUpOrder) {
    fake::Block().new_session = 4;
    argv_list a({"-v", "-c", "prog"});
    EXPECT_THROW(Nima_Main(a.argc(), a.argv()), fake::script_ended);
    const std::vector<std::string> expected = {
        "DosSetVerify(1)",        "DosGetShrSeg(\\SHAREMEM\\KORU_VT.ZEL)",
        "DosSemClear(start_sem)", "DosCreateThread",
        "DosMonOpen(KBD$)",       "DosMonReg(64,64,1,-1)",
        "VioGetMode(14)",         "DosSetPrty(0,3,30,0)",
    };
    EXPECT_EQ(fake::calls, expected);
    EXPECT_EQ(own_session, 4);
    EXPECT_EQ(screen_rows, 25);
    EXPECT_EQ(screen_cols, 80);
    EXPECT_EQ(cur_row, 9);
    EXPECT_NE(fake::thread_fn, nullptr);
}

TEST_F(NimaMain, DetachedTouchesNoBlockField) {
    setenv("SESSION", "7", 1);
    auto& b = fake::Block();
    b.new_session = 5;
    b.wake_sem.cell = 1;
    b.start_sem.cell = 1;
    b.prev_session = 2;
    const shmem_block before = b;
    argv_list a({"-t"});
    EXPECT_THROW(Nima_Main(a.argc(), a.argv()), fake::script_ended);
    EXPECT_EQ(std::memcmp(&before, &b, sizeof b), 0);
    EXPECT_EQ(fake::Count_Calls("DosGetShrSeg"), 0u);
    EXPECT_EQ(fake::Count_Calls("DosSem"), 0u);
    EXPECT_TRUE(detached);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(own_session, 0);
    EXPECT_STREQ(std::getenv("SESSION"), "0");
    EXPECT_STREQ(nima::popup::session_title, "  session 0  ");
    // The shell still runs, and the program ends when it ends.
    ASSERT_NE(fake::thread_fn, nullptr);
    try {
        fake::thread_fn();
        FAIL() << "the shell thread returned";
    } catch (const fake::exit_called& e) {
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_EQ(std::memcmp(&before, &b, sizeof b), 0);
    unsetenv("SESSION");
}

class AttachBlock : public nima_test::NimaTest {};

TEST_F(AttachBlock, HandShake) {
    auto& b = fake::Block();
    b.new_session = 3;
    b.start_sem.cell = 1;
    Attach_Block();
    EXPECT_FALSE(detached);
    EXPECT_EQ(block, &b);
    EXPECT_EQ(name_tab, b.name_table);
    EXPECT_EQ(cur_page, b.name_table);
    EXPECT_EQ(own_session, 3);
    EXPECT_EQ(b.sess_slots[3].stat, 1);
    EXPECT_EQ(nima_test::Val(b.start_sem.cell), 0u);
    const std::vector<std::string> expected = {"DosGetShrSeg(\\SHAREMEM\\KORU_VT.ZEL)", "DosSemClear(start_sem)"};
    EXPECT_EQ(fake::calls, expected);
    for (int i = 0; i < 10; ++i) {
        if (i != 3) {
            EXPECT_EQ(b.sess_slots[i].stat, 0) << "slot " << i;
        }
    }
}

TEST_F(AttachBlock, NoBlockMeansDetached) {
    fake::get_shr_status = ERROR_FILE_NOT_FOUND;
    Attach_Block();
    EXPECT_TRUE(detached);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(own_session, 0);
    EXPECT_EQ(cur_page, recall_page);
    EXPECT_EQ(fake::Count_Calls("DosSemClear"), 0u);
}

TEST_F(AttachBlock, SessionNumberOutsideTheSlotsMeansDetached) {
    for (std::int16_t n : {-1, 10, 0x7FFF}) {
        SCOPED_TRACE(n);
        nima_test::Reset_Nima();
        fake::Block().new_session = n;
        fake::Block().start_sem.cell = 1;
        const shmem_block before = fake::Block();
        Attach_Block();
        EXPECT_TRUE(detached);
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(std::memcmp(&before, &fake::Block(), sizeof before), 0);
    }
}

class PatchTexts : public nima_test::NimaTest {
protected:
    void TearDown() override { unsetenv("SESSION"); }
};

TEST_F(PatchTexts, SessionDigit) {
    struct session_case {
        const char* value;
        std::int16_t session;
        const char* seen;
    };
    const session_case cases[] = {
        {"0", 3, "3"},
        {"12", 3, "32"},  // only the first character changes
        {"", 3, ""},      // nothing to replace
        {"x", 9, "9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        nima_test::Reset_Nima();
        setenv("SESSION", c.value, 1);
        own_session = c.session;
        Patch_Texts();
        EXPECT_STREQ(std::getenv("SESSION"), c.seen);
        EXPECT_EQ(nima::popup::session_title, "  session "s + static_cast<char>('0' + c.session) + "  ");
    }
}

TEST_F(PatchTexts, NoSessionVariable) {
    unsetenv("SESSION");
    own_session = 2;
    Patch_Texts();
    EXPECT_EQ(std::getenv("SESSION"), nullptr);
    EXPECT_STREQ(nima::popup::session_title, "  session 2  ");
}

TEST_F(PatchTexts, StatusDigitRefersToTheStar) {
    Patch_Texts();
    ASSERT_NE(nima::popup::status_digit, nullptr);
    EXPECT_EQ(nima::popup::status_digit - nima::popup::session_status, 35);
    EXPECT_EQ(*nima::popup::status_digit, '*');
}

}  // namespace
