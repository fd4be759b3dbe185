// The name table's fill, the word splitter, and the name file's reader and writer.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>

#include "tests/koru/koru_fixture.h"

using namespace koru_test;

namespace {

// Two characters for each entry, in table order, so entry i has its label at offset 2 * i: F1 to
// F9 are entries 0 to 8, " A" to " Z" are 9 to 34, and " <" is 35.
constexpr const char* all_labels = "F1F2F3F4F5F6F7F8F9 A B C D E F G H I J K L M N O P Q R S T U V W X Y Z <";

std::string Label(int i) {
    const name_entry& e = fake::Block().name_table[i];
    return {e.label[0], e.label[1]};
}

// The label must be given with its leading blank: " A" gives 9, but "A" gives -1. Callers use the
// result directly as an index, so they must pass a label that exists.
int Index_Of(const std::string& label) {
    for (int i = 0; i < NAME_COUNT; ++i)
        if (std::string(all_labels + 2 * i, 2) == label) return i;
    return -1;
}

// Tests that go through a table of cases call SetUp again for each one to get a freshly filled
// name table; dir lives on through that, until the test ends.
class NamesTest : public KoruTest {
protected:
    // Reads `bytes` as a name file into the freshly filled table.
    void Read_Text(const std::string& bytes) {
        Write_File(dir / "names.txt", bytes);
        HFILE hf = 0;
        USHORT action = 0;
        ASSERT_EQ(DosOpen((dir / "names.txt").c_str(), &hf, &action, 0, 0, 0x01, 0xC0, 0), NO_ERROR);
        koru::Read_Set_File(hf);
        DosClose(hf);
    }
    // Every entry: the listed ones hold their text, all others are empty.
    void Expect_Texts(const std::map<std::string, std::string>& want) {
        for (int i = 0; i < NAME_COUNT; ++i) {
            SCOPED_TRACE("entry " + Label(i));
            auto it = want.find(Label(i));
            EXPECT_EQ(Text_Of(fake::Block().name_table[i]), it == want.end() ? "" : it->second);
        }
    }
    temp_dir dir;
};

}  // namespace

TEST_F(NamesTest, FillNamesGivesLabelsAndScanCodes) {
    for (int i = 0; i < NAME_COUNT; ++i) EXPECT_EQ(Label(i), std::string(all_labels + 2 * i, 2)) << i;
    struct scan_case {
        const char* label;
        int scan, ctl_scan;
    };
    // The function keys have a ctl_scan that lies 0x23 above their scan (0x3B and 0x5E, 0x43 and
    // 0x66), while the letters have the same code in both.
    constexpr scan_case cases[] = {
        {"F1", 0x3B, 0x5E}, {"F9", 0x43, 0x66},
        {" A", 0x1E, 0x1E}, {" B", 0x30, 0x30},  // B's own scan code is the "copy" marker 0x30
        {" N", 0x31, 0x31}, {" X", 0x2D, 0x2D},
        {" Z", 0x2C, 0x2C}, {" <", 0x2D, 0x2D},  // borrows X's code
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const name_entry& e = fake::Block().name_table[Index_Of(c.label)];
        // The unary plus makes an int of the field, so that a failure prints a number and not a
        // character.
        EXPECT_EQ(+e.scan, c.scan);
        EXPECT_EQ(+e.ctl_scan, c.ctl_scan);
        EXPECT_EQ(+e.len, 0);
    }
}

// Next_Word returns the position after the word and leaves the word itself in koru::word_start and
// koru::word_len, which the next call overwrites. It needs no block, hence no fixture.
TEST(NextWord, SkipsBlanksAndStopsAtNonWordBytes) {
    struct word_case {
        const char* line;
        int start, len;
    };
    // Blank, tab and control bytes before a word are skipped: two blanks, a tab and \x01 put the
    // start at 4. The literal with \xC8 is split because the c and d after it would be read as
    // further hex digits.
    const word_case cases[] = {
        {"set A x", 0, 3},
        {"  \t\x01word rest", 4, 4},
        {"", 0, 0},
        {"   ", 3, 0},
        {"\x80word", 0, 0},  // a byte of 128-255 is not a blank: the word is empty
        {"ab\xC8"
         "cd",
         0, 2},  // ... and it ends a word
        {"~!}{", 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Read as unsigned, so that the bytes from 128 up do not turn negative and pass for
        // control bytes below the blank.
        auto* line = reinterpret_cast<const std::uint8_t*>(c.line);
        const std::uint8_t* after = koru::Next_Word(line);
        EXPECT_EQ(koru::word_start - line, c.start);
        EXPECT_EQ(koru::word_len, c.len);
        EXPECT_EQ(after, koru::word_start + c.len);
    }
}

TEST_F(NamesTest, ReadSetFileLines) {
    // "set A " is 6 bytes, and 6 + 249 = 255.
    const std::string x255 = "set A " + std::string(249, 'x');  // a 255-byte first pass
    struct read_case {
        const char* what;
        std::string file;
        std::map<std::string, std::string> texts;
    };
    // A function key is an f with one digit from 1 to 9: F10 counts as F1, F0 has no entry, and f
    // alone is the letter. A line without a first word ends the reading, whether it is empty, all
    // blanks or starts with a high byte, so the lines after it have no effect. The text with a NUL
    // is built with an explicit length, 12, because the string would otherwise stop at the NUL.
    const read_case cases[] = {
        {"keyword in any case", "SET a hello world\n", {{" A", "hello world"}}},
        {"only the label's first byte", "set apple pie\n", {{" A", "pie"}}},
        {"function keys", "set f2 x\nset F10 y\n", {{"F2", "x"}, {"F1", "y"}}},
        {"labels without an entry", "set F0 x\nset 5 x\nset < x\nset \x80 x\nset\n", {}},
        {"a lone f is the letter F", "set f x\n", {{" F", "x"}}},
        {"no text clears", "set A old\nset A\n", {}},
        {"later line wins", "set B one\nset b two\n", {{" B", "two"}}},
        {"CR LF and a trailing tab", "set A text\r\nset B tab\t\n", {{" A", "text"}, {" B", "tab"}}},
        {"trailing blanks and inner tabs stay", "set A a\tb  \n", {{" A", "a\tb  "}}},
        {"text clipped to 80", "set A " + std::string(100, 'q') + "\n", {{" A", std::string(80, 'q')}}},
        {"leading blanks and controls", "   set A x\n\t\x01set B y\n", {{" A", "x"}, {" B", "y"}}},
        {"other first words", "setx A b\n# set B b\nst C c\nset D d\n", {{" D", "d"}}},
        {"blank line ends the file", "set A x\n\nset B y\n", {{" A", "x"}}},
        {"line of blanks ends the file", "set A x\n   \nset B y\n", {{" A", "x"}}},
        {"high byte first ends the file", "set A x\n\xC8set B y\nset C z\n", {{" A", "x"}}},
        {"no final line feed", "set A x\nset B y", {{" A", "x"}, {" B", "y"}}},
        {"empty file", "", {}},
        {"control bytes before the text are skipped, high bytes kept (as code page 437)",
         "set A \x01\x02"
         "abc\x7f\xff\n",
         {{" A", "abc\x7f\xc2\xa0"}}},
        {"a NUL inside the text is kept", std::string("set A ab\0cd\n", 12), {{" A", std::string("ab\0cd", 5)}}},
        // 300 bytes: the first 255 are one line, byte 256 is skipped, the
        // rest reads as a line of its own.
        {"300-byte line",
         x255 + "Z" + "set B " + std::string(38, 'y') + "\nset C z\n",
         {{" A", std::string(80, 'x')}, {" B", std::string(38, 'y')}, {" C", "z"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Refills the table, so that no text of the case before can be taken for one of this file.
        SetUp();
        Read_Text(c.file);
        Expect_Texts(c.texts);
    }
}

// The file is UTF-8 when every text it gives is; otherwise it is one of
// code page 437, and then every text is read as that.
TEST_F(NamesTest, ReadSetFileTakesUtf8OrCodePage437) {
    // These lengths lie around the limit of 80 bytes: 79 and a two-byte character make 81, so the
    // character is dropped whole, while 78 and the same character fit exactly.
    const std::string x79(79, 'x'), x78(78, 'x');
    std::string u28;
    for (int i = 0; i < 28; ++i) u28 += "\xC3\xBC";
    struct read_case {
        const char* what;
        std::string file;
        std::map<std::string, std::string> texts;
    };
    // The choice is made for the file as a whole: C3 BC is valid UTF-8, but the lone 84 on the
    // next line makes both bytes box-drawing characters of code page 437. The limit of 80 applies
    // after conversion, so 79 letters and a single byte 81, which becomes two bytes, do not fit.
    // In the last case 255 - 200 = 55 bytes of text are left in the pass: 27 whole characters, 54
    // bytes, and half of another, which is dropped without turning the file into code page 437.
    const read_case cases[] = {
        {"UTF-8 of 2, 3 and 4 bytes, wide and combining, escapes as they are",
         "set A echo ABC-Gr\xC3\xBC\xC3\x9F"
         "e-\xE2\x82\xAC-\xE6\x97\xA5\xE6\x9C\xAC^M\n"
         "set B \xF0\x9F\x98\x80 e\xCC\x81\r\n",
         {{" A",
           "echo ABC-Gr\xC3\xBC\xC3\x9F"
           "e-\xE2\x82\xAC-\xE6\x97\xA5\xE6\x9C\xAC^M"},
          {" B", "\xF0\x9F\x98\x80 e\xCC\x81"}}},
        {"code page 437",
         "set A Gr\x81\xE1"
         "e \xC9\xCD\xBB\r\n",
         {{" A",
           "Gr\xC3\xBC\xC3\x9F"
           "e \xE2\x95\x94\xE2\x95\x90\xE2\x95\x97"}}},
        {"one text not UTF-8 makes the whole file code page 437",
         "set A Gr\xC3\xBC\n"
         "set B \x84\n",
         {{" A", "Gr\xE2\x94\x9C\xE2\x95\x9D"}, {" B", "\xC3\xA4"}}},
        {"a sequence cut short by the line's end is not UTF-8", "set A caf\xC3\n", {{" A", "caf\xE2\x94\x9C"}}},
        {"UTF-8 clipped to 80 bytes at a character's end",
         "set A " + x79 + "\xC3\xBC\nset B " + x78 + "\xC3\xBC\n",
         {{" A", x79}, {" B", x78 + "\xC3\xBC"}}},
        {"code page 437 clipped to 80 bytes of UTF-8",
         "set A " + x79 + "\x81\x81\nset B \x81\n",
         {{" A", x79}, {" B", "\xC3\xBC"}}},
        // The text starts at byte 200 of a 300-byte line: the pass of 255
        // bytes ends inside the 28th character.
        {"a character cut by the end of a pass",
         "set A " + std::string(194, ' ') + u28 + "\n",
         {{" A", u28.substr(0, 54)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Read_Text(c.file);
        Expect_Texts(c.texts);
    }
}

TEST_F(NamesTest, ACodePage437FileIsWrittenBackAsUtf8) {
    Read_Text(
        "set A Gr\x81\xE1"
        "e\nset F1 \xDB\xDB\n");
    ASSERT_EQ(koru::Write_Set_File((dir / "names.txt").c_str()), 0);
    // Lines come out in table order, F1 before A, whatever the order in the file read. The label
    // is written with both its characters, hence the two blanks before A, and entries without text
    // give no line.
    EXPECT_EQ(Read_File(dir / "names.txt"),
              "set F1 \xE2\x96\x88\xE2\x96\x88\nset  A Gr\xC3\xBC\xC3\x9F"
              "e\n");
}

// The rem lines come to almost 17,000 bytes and set nothing. Only the very last line does, so a
// reader that stops early leaves Z empty.
TEST_F(NamesTest, ReadSetFileReadsLongFilesToTheirEnd) {
    std::string file;
    for (int i = 0; i < 2000; ++i) file += "rem " + std::to_string(i) + "\n";
    file += "set Z last\n";
    Read_Text(file);
    Expect_Texts({{" Z", "last"}});
}

// A failing read has to count as the end of the file, or the reader would never return.
TEST_F(NamesTest, ReadSetFileStopsOnABadHandle) {
    koru::Read_Set_File(0xFFF0);  // every call fails: the end of the file
    Expect_Texts({});
}

TEST_F(NamesTest, WriteSetFileWritesExactLines) {
    Set_Text(Index_Of("F1"), "dir");
    Set_Text(Index_Of(" A"), "hello");
    Write_File(dir / "names.txt", std::string(500, '#'));  // replaced, not overwritten in place
    EXPECT_EQ(koru::Write_Set_File((dir / "names.txt").c_str()), 0);
    EXPECT_EQ(Read_File(dir / "names.txt"), "set F1 dir\nset  A hello\n");
}

// The length is brought into range before it is used: 200 becomes 81, the most that is written,
// and -3 counts as empty, so that entry gives no line. The text is filled to its end to make the
// clamped length visible.
TEST_F(NamesTest, WriteSetFileClampsLengthsFromTheBlock) {
    shmem_block& b = fake::Block();
    std::memset(b.name_table[0].text, 'a', NAME_TEXT_MAX);
    b.name_table[0].len = 200;  // another process's garbage
    b.name_table[1].len = -3;
    EXPECT_EQ(koru::Write_Set_File((dir / "n").c_str()), 0);
    EXPECT_EQ(Read_File(dir / "n"), "set F1 " + std::string(81, 'a') + "\n");
}

TEST_F(NamesTest, WriteThenReadGivesTextsBack) {
    std::map<std::string, std::string> want;
    for (int i = 0; i < NAME_COUNT; ++i) {
        std::string text = "text " + std::to_string(i) + " \t end";
        // The writer puts out all 81 characters, but the reader keeps 80, so the expected text is
        // one shorter than the one set.
        if (i == 5) text = std::string(81, 'L');
        Set_Text(i, text);
        if (i == 5) text.resize(80);
        if (i != NAME_COUNT - 1) want[Label(i)] = text;  // no line can name "<"
    }
    ASSERT_EQ(koru::Write_Set_File((dir / "names.txt").c_str()), 0);
    // Empties the table between writing and reading, so that the texts checked can only come from
    // the file.
    SetUp();
    HFILE hf = 0;
    USHORT action = 0;
    ASSERT_EQ(DosOpen((dir / "names.txt").c_str(), &hf, &action, 0, 0, 0x01, 0xC0, 0), NO_ERROR);
    koru::Read_Set_File(hf);
    DosClose(hf);
    Expect_Texts(want);
}

TEST_F(NamesTest, WriteSetFileFailsWhenItCannotOpen) {
    Set_Text(0, "dir");
    EXPECT_EQ(koru::Write_Set_File((dir / "missing" / "names.txt").c_str()), -1);
}

// A write that breaks off half way (here: the file size limit) is a failure,
// and the file written before stays as it was.
TEST_F(NamesTest, WriteSetFileFailingHalfWayKeepsTheOldFile) {
    const auto path = dir / "names.txt";
    const std::string old = "set F1 old\n";
    Write_File(path, old);
    // Every entry gets a full text, which makes lines of 7 + 80 + 1 = 88 bytes. The 36 of them
    // come to 3168, well over the limit of 1000 set below.
    for (int i = 0; i < NAME_COUNT; ++i) Set_Text(i, std::string(80, static_cast<char>('a' + i % 26)));
    // Output still in the stdio buffers would be copied into the child by fork.
    std::fflush(nullptr);
    // The limit is set in a child process because a lowered hard limit cannot simply be raised
    // again, and it would hamper the tests that follow.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
        // ignored the write fails with an error instead, and that is the path under test.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &lim);
        // _exit runs no destructors or exit handlers, so the child neither removes the parent's
        // temp directory nor reports test results. Exit code 0 means that the failure was noticed.
        _exit(koru::Write_Set_File(path.c_str()) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // This separates a child that came to its end from one killed by a signal, for which
    // WEXITSTATUS has no meaning.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the broken write was reported as a success";
    EXPECT_EQ(Read_File(path), old);
}
