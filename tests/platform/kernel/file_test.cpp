// Files, above all the atomic replace the name file writer relies on.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child.h"
#include "platform/api/doscalls.h"

namespace {

using namespace kernel_test;
namespace fs = std::filesystem;

// The low hex digit says what happens to a file that exists (0 fail, 1 open, 2 replace), the high
// one what happens when it is missing (0 fail, 1 create). So 0x12 replaces or creates, while 0x02
// fails on a missing file.
constexpr USHORT OPEN_EXISTING = 0x01;
constexpr USHORT CREATE_OR_REPLACE = 0x12;
constexpr USHORT REPLACE_ONLY = 0x02;
constexpr USHORT CREATE_NEW = 0x10;
// Bit 0x80 keeps the handle from programs started later, 0x40 denies other openers nothing, and
// the lowest bits choose the access: 0 reads, 1 writes.
constexpr USHORT READ_NO_INHERIT = 0xC0;  // how koru reads the name file
constexpr USHORT WRITE_DENY_NONE = 0x41;  // how koru writes it

// The action taken is optional for callers; DosOpen gets a local to fill when they do not ask for
// it. Size and attributes are passed as 0 throughout.
USHORT Open(const std::string& path, USHORT flags, USHORT mode, HFILE& hf, USHORT* action = nullptr) {
    USHORT act = 0;
    return DosOpen(path.c_str(), &hf, action != nullptr ? action : &act, 0, 0, flags, mode, 0);
}

// Turns a short write that DosWrite reports as success into ERROR_WRITE_FAULT, so NO_ERROR from
// here means every byte was taken. The length must fit in 16 bits: a longer text is cut by the
// cast and then ends as a fault, because the count cannot match.
USHORT Write(HFILE hf, const std::string& text) {
    USHORT written = 0;
    const USHORT rc = DosWrite(hf, text.data(), static_cast<USHORT>(text.size()), &written);
    return rc != NO_ERROR ? rc : (written == text.size() ? NO_ERROR : ERROR_WRITE_FAULT);
}

// Every entry of a directory: a replace must leave no temporary behind.
std::size_t Entries(const std::string& dir) {
    std::size_t n = 0;
    // The iterator skips "." and ".." but returns other names with a leading dot, so temporaries
    // such as .names.0123abcd.tmp are counted.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(DosOpen, ReplaceWritesNewContentAndKeepsMode) {
    temp_dir dir;
    const std::string path = dir / "names";
    // 27 bytes against the 11 written below: overwriting in place without truncation would leave a
    // tail and fail the comparison.
    Write_File(path, "old content that is longer\n");
    // Differs from the 0644 a new file gets under the common umask 022, so a replace that forgets
    // to carry the mode over is noticed.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const auto perms_before = fs::status(path).permissions();

    HFILE hf = 0;
    USHORT action = 0;
    ASSERT_EQ(Open(path, CREATE_OR_REPLACE, WRITE_DENY_NONE, hf, &action), NO_ERROR);
    EXPECT_EQ(action, 3);                                        // replaced
    EXPECT_EQ(Read_File(path), "old content that is longer\n");  // untouched until DosClose
    // Two writes on one handle: the second must continue where the first ended.
    EXPECT_EQ(Write(hf, "set F1 "), NO_ERROR);
    EXPECT_EQ(Write(hf, "dir\n"), NO_ERROR);
    EXPECT_EQ(DosClose(hf), NO_ERROR);

    EXPECT_EQ(Read_File(path), "set F1 dir\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(fs::status(path).permissions(), perms_before);
    EXPECT_EQ(Entries(dir.path), 1u);
}

TEST(DosOpen, CreateGivesNewFileUmaskMode) {
    temp_dir dir;
    const std::string path = dir / "new";
    // A new file's usual 0666 less 027 gives the 0640 expected below.
    const mode_t old_mask = umask(027);
    HFILE hf = 0;
    USHORT action = 0;
    const USHORT rc = Open(path, CREATE_OR_REPLACE, WRITE_DENY_NONE, hf, &action);
    // The mask belongs to the whole process, so it is put back before the first ASSERT can leave
    // the test. It also means the mode has to be settled at open, since DosClose runs under the
    // old mask.
    umask(old_mask);
    ASSERT_EQ(rc, NO_ERROR);
    EXPECT_EQ(action, 2);            // created
    EXPECT_FALSE(fs::exists(path));  // only once complete
    EXPECT_EQ(Write(hf, "x"), NO_ERROR);
    EXPECT_EQ(DosClose(hf), NO_ERROR);
    EXPECT_EQ(Read_File(path), "x");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Entries(dir.path), 1u);
}

TEST(DosOpen, ReplaceOnlyNeedsExistingFile) {
    temp_dir dir;
    HFILE hf = 0;
    EXPECT_EQ(Open(dir / "missing", REPLACE_ONLY, WRITE_DENY_NONE, hf), ERROR_FILE_NOT_FOUND);
    // Here the directory itself is missing, which has its own status, distinct from a missing last
    // name.
    EXPECT_EQ(Open(dir / "no/such/dir", CREATE_OR_REPLACE, WRITE_DENY_NONE, hf), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Entries(dir.path), 0u);
}

TEST(DosOpen, ReplaceFollowsSymlinkToItsTarget) {
    temp_dir dir;
    fs::create_directory(dir / "real");
    const std::string target = dir / "real/names";
    Write_File(target, "old\n");
    // A relative link is resolved from the directory holding the link, not from the working
    // directory, so this reaches dir/real/names.
    fs::create_symlink("real/names", dir / "link");
    fs::create_symlink("link", dir / "link2");  // a chain of links
    fs::create_symlink("real/fresh", dir / "dangling");

    for (const char* via : {"link", "link2"}) {
        SCOPED_TRACE(via);
        HFILE hf = 0;
        ASSERT_EQ(Open(dir / via, CREATE_OR_REPLACE, WRITE_DENY_NONE, hf), NO_ERROR);
        // The text differs in each round, so the second cannot pass on what the first left in the
        // target.
        EXPECT_EQ(Write(hf, std::string("new via ") + via), NO_ERROR);
        EXPECT_EQ(DosClose(hf), NO_ERROR);
        // Renaming the new file over the link would turn the link into a regular file and leave
        // the target old. The replace has to take place in the target's directory instead.
        EXPECT_TRUE(fs::is_symlink(dir / via));
        EXPECT_EQ(Read_File(target), std::string("new via ") + via);
    }
    EXPECT_EQ(fs::read_symlink(dir / "link"), "real/names");

    HFILE hf = 0;
    // A link to a missing file creates that file at the far end when the directory is not shared;
    // planted_cases covers the directories where this is refused.
    ASSERT_EQ(Open(dir / "dangling", CREATE_OR_REPLACE, WRITE_DENY_NONE, hf), NO_ERROR);
    EXPECT_EQ(Write(hf, "made"), NO_ERROR);
    EXPECT_EQ(DosClose(hf), NO_ERROR);
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_EQ(Read_File(dir / "real/fresh"), "made");
    // Just names and fresh: the temporaries are looked for in the directory of the target.
    EXPECT_EQ(Entries(dir / "real"), 2u);
}

// Links in directories where anyone may plant a name (sticky and world
// writable, as /tmp) are followed only when the user or the directory's
// owner made them, and never to create a file. Elsewhere every link is.
struct planted_case {
    const char* name;
    const char* link_dir;   // where the link sits, under the test's directory
    uid_t owner;            // the link's owner; SELF for the test's own user
    const char* points_to;  // the link's text
    // True when the open must succeed and rewrite real/target, false when it must fail with
    // ERROR_ACCESS_DENIED and change nothing.
    bool followed;
};

// chown takes this value as "leave unchanged", so it cannot be mistaken for a real owner.
constexpr uid_t SELF = static_cast<uid_t>(-1);
constexpr uid_t OTHER = 65534;  // "nobody"

// Each run of Check_Planted_Links takes only the rows of its kind. The first two need no second
// user, the other six do. In the last row the first link is harmless, the user's own in a private
// directory, but it leads through another user's link in the shared one, so every hop has to be
// checked and not just the first.
const planted_case planted_cases[] = {
    {"own link in a shared dir", "shared", SELF, "../real/target", true},
    {"own dangling link in a shared dir", "shared", SELF, "../real/fresh", false},
    {"foreign link in a shared dir", "shared", OTHER, "../real/target", false},
    {"foreign dangling link in a shared dir", "shared", OTHER, "../real/fresh", false},
    {"the shared dir owner's link", "others_shared", OTHER, "../real/target", true},
    {"foreign link in a world-writable dir without sticky bit", "open", OTHER, "../real/target", true},
    {"foreign link in a sticky dir only the group writes", "sticky_group", OTHER, "../real/target", true},
    {"own link to a foreign link in a shared dir", "home", SELF, "../shared/foreign_hop", false},
};

// Builds the directories, then for each matching row plants a link, replaces through it and checks
// the target, the link and the leftovers. With foreign set it gives links away to OTHER, which
// takes root.
void Check_Planted_Links(bool foreign) {
    temp_dir dir;
    const struct {
        const char* name;
        mode_t mode;
        uid_t owner;
    } dirs[] = {{"real", 0755, SELF},    {"home", 0700, SELF},
                {"shared", 01777, SELF}, {"others_shared", 01777, OTHER},
                {"open", 0777, SELF},    {"sticky_group", 01770, SELF}};
    for (const auto& d : dirs) {
        ASSERT_EQ(mkdir((dir / d.name).c_str(), 0700), 0);
        if (d.owner != SELF) {
            ASSERT_EQ(chown((dir / d.name).c_str(), d.owner, d.owner), 0);
        }
        // The mode given to mkdir is cut by the umask, which would usually take away the write
        // bits these cases depend on; chmod sets it exactly.
        ASSERT_EQ(chmod((dir / d.name).c_str(), d.mode), 0);
    }
    // The far end of the chain case: another user's link in the shared dir.
    fs::create_symlink("../real/target", dir / "shared/foreign_hop");
    if (foreign) {
        // lchown changes the link itself. chown would follow it to real/target, which does not
        // exist yet.
        ASSERT_EQ(lchown((dir / "shared/foreign_hop").c_str(), OTHER, OTHER), 0);
    }

    int ran = 0;
    for (const auto& c : planted_cases) {
        // The owner alone is not enough: the last row's link is the user's own, but
        // "../shared/foreign_hop" contains "foreign", so it counts as foreign too.
        const bool is_foreign = c.owner != SELF || std::string(c.points_to).find("foreign") != std::string::npos;
        if (is_foreign != foreign) continue;
        SCOPED_TRACE(c.name);
        ++ran;
        const std::string target = dir / "real/target";
        // Rewritten for every row, or the "new" of a followed link would still be there when a
        // refused one is checked.
        Write_File(target, "old\n");
        const std::string link = dir / (std::string(c.link_dir) + "/link");
        fs::create_symlink(c.points_to, link);
        if (c.owner != SELF) {
            ASSERT_EQ(lchown(link.c_str(), c.owner, c.owner), 0);
        }

        HFILE hf = 0;
        const USHORT rc = Open(link, CREATE_OR_REPLACE, WRITE_DENY_NONE, hf);
        if (c.followed) {
            ASSERT_EQ(rc, NO_ERROR);
            EXPECT_EQ(Write(hf, "new\n"), NO_ERROR);
            EXPECT_EQ(DosClose(hf), NO_ERROR);
            EXPECT_EQ(Read_File(target), "new\n");
        } else {
            EXPECT_EQ(rc, ERROR_ACCESS_DENIED);
            // Even an open that should have been refused is closed, so its handle does not stay
            // open through the rows that follow.
            if (rc == NO_ERROR) DosClose(hf);
            EXPECT_EQ(Read_File(target), "old\n");
        }
        EXPECT_TRUE(fs::is_symlink(link));
        // Holds for every row: no link here may lead to a file being created, whether or not it is
        // followed.
        EXPECT_FALSE(fs::exists(dir / "real/fresh"));
        EXPECT_EQ(Entries(dir / "real"), 1u);  // no temporary left either
        // Several rows use the same link path, and create_symlink throws when the name is taken.
        fs::remove(link);
        // Removing a missing file is no error for fs::remove. This only matters after a failed
        // row, whose stray file would spoil the entry count of the next.
        fs::remove(dir / "real/fresh");
    }
    // Without this the test would pass with nothing checked if no row matched.
    EXPECT_GT(ran, 0);
}

TEST(DosOpen, ReplaceFollowsOwnLinksInSharedDirectoryButNeverCreatesThere) { Check_Planted_Links(false); }

TEST(DosOpen, ReplaceRefusesLinksAnotherUserPlantedInSharedDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make links of a second user; skipped";
    Check_Planted_Links(true);
}

TEST(DosOpen, FailedWriteKeepsOldFile) {
    // A file size limit makes a write fail half way, as a full disk would.
    temp_dir dir;
    const std::string path = dir / "names";
    const std::string old_text = "set F1 keep me\n";
    Write_File(path, old_text);
    // The lowered limit and the ignored signal stay in the child. Its exit code, 90 to 95, tells
    // which step went wrong.
    const pid_t kid = Fork_Child([&] {
        // By default SIGXFSZ ends the process; ignored, it lets the write return an error instead.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{};
        getrlimit(RLIMIT_FSIZE, &lim);
        rlimit small = lim;
        // Only the soft limit goes down, so the child may raise it again below without privilege.
        // Of the 100 bytes written, at most 10 fit.
        small.rlim_cur = 10;
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) return 90;
        HFILE hf = 0;
        if (Open(path, CREATE_OR_REPLACE, WRITE_DENY_NONE, hf) != NO_ERROR) return 91;
        const std::string text(100, 'x');
        USHORT written = 0;
        const USHORT rc = DosWrite(hf, text.data(), 100, &written);
        if (rc == NO_ERROR) return 92;
        // The count must admit that the write was cut short.
        if (written >= 100) return 93;
        // A later write that succeeds does not make the file whole.
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_FSIZE, &lim);
        if (Write(hf, "tail") != NO_ERROR) return 94;
        // The earlier failure has to be remembered on the handle: close reports it and gives up
        // the replace, although the last write went well.
        return DosClose(hf) == ERROR_WRITE_FAULT ? 0 : 95;
    });
    EXPECT_EQ(Wait_Child(kid), 0);
    EXPECT_EQ(Read_File(path), old_text);
    EXPECT_EQ(Entries(dir.path), 1u);
}

// The names of dir's entries, sorted.
std::vector<std::string> Names_In(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so comparing lists needs the sort.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DosOpen, ReplaceRemovesTheTemporaryOfAWriterKilledMidWrite) {
    temp_dir dir;
    const std::string path = dir / "names";
    Write_File(path, "set F1 old\n");
    const pid_t kid = Fork_Child([&] {
        HFILE hf = 0;
        if (Open(path, CREATE_OR_REPLACE, WRITE_DENY_NONE, hf) != NO_ERROR) return 1;
        if (Write(hf, "set F1 half") != NO_ERROR) return 2;
        // SIGKILL cannot be caught, so no clean-up code runs and the temporary stays behind.
        raise(SIGKILL);
        return 3;
    });
    // Wait_Child gives 128 plus the signal number for a killed child, here 137.
    ASSERT_EQ(Wait_Child(kid), 128 + SIGKILL);
    // The name file and the temporary. Without a leftover the rest of the test would prove
    // nothing.
    ASSERT_EQ(Entries(dir.path), 2u) << "the killed writer left no temporary";
    EXPECT_EQ(Read_File(path), "set F1 old\n");

    HFILE hf = 0;
    ASSERT_EQ(Open(path, CREATE_OR_REPLACE, WRITE_DENY_NONE, hf), NO_ERROR);
    EXPECT_EQ(Write(hf, "set F1 new\n"), NO_ERROR);
    EXPECT_EQ(DosClose(hf), NO_ERROR);
    EXPECT_EQ(Read_File(path), "set F1 new\n");
    EXPECT_EQ(Names_In(dir.path), std::vector<std::string>{"names"});
}

// The clean-up takes only what is certainly a dead writer's temporary of
// this file: a writer at work, other files' temporaries, names that only
// resemble ours and other users' files all stay.
TEST(DosOpen, ReplaceLeavesTemporariesThatAreNotStaleOrNotOurs) {
    temp_dir dir;
    const std::string path = dir / "names";
    Write_File(path, "set F1 old\n");
    // Gives the symbolic link made below something real to point to.
    Write_File(dir / "elsewhere", "x");

    // A writer in the middle of its write, paused until the other write is done.
    gate opened, go_on;
    // The gates order the two processes: opened tells the test that the temporary exists and is
    // partly written, go_on lets the writer finish.
    const pid_t writer = Fork_Child([&] {
        HFILE hf = 0;
        if (Open(path, CREATE_OR_REPLACE, WRITE_DENY_NONE, hf) != NO_ERROR) return 1;
        if (Write(hf, "set F1 from the ") != NO_ERROR) return 2;
        opened.Open();
        if (!go_on.Wait()) return 3;
        if (Write(hf, "other writer\n") != NO_ERROR) return 4;
        return DosClose(hf) == NO_ERROR ? 0 : 5;
    });
    ASSERT_TRUE(opened.Wait());
    const std::vector<std::string> with_writer = Names_In(dir.path);
    // names, elsewhere and the writer's temporary.
    ASSERT_EQ(with_writer.size(), 3u);

    // Each name breaks the pattern ".names.", eight lowercase hex digits, ".tmp" in one place.
    std::vector<std::string> kept = {
        ".other.0123abcd.tmp",  // another file's
        ".names.0123abc.tmp",   // seven digits
        ".names.0123abcg.tmp",  // not hexadecimal
        ".names.0123ABCD.tmp",  // never made in capitals
        "names.0123abcd.tmp",   // no leading dot
        ".names.0123abcd.tmp~",
    };
    for (const auto& name : kept) Write_File(dir / name, "x");
    // This name and the next fit the pattern, so only the kind of entry, a link and a directory,
    // can save them.
    fs::create_symlink("elsewhere", dir / ".names.00000001.tmp");
    fs::create_directory(dir / ".names.00000002.tmp");
    kept.insert(kept.end(), {".names.00000001.tmp", ".names.00000002.tmp"});
    // Only root can give a file to another user, so this case is left out otherwise.
    if (geteuid() == 0) {
        Write_File(dir / ".names.00000003.tmp", "another user's");
        ASSERT_EQ(chown((dir / ".names.00000003.tmp").c_str(), 65534, 65534), 0);
        kept.push_back(".names.00000003.tmp");
    }
    // The one entry that must go, and therefore not added to kept.
    Write_File(dir / ".names.deadbeef.tmp", "stale");  // ours, nobody writing it

    HFILE hf = 0;
    ASSERT_EQ(Open(path, CREATE_OR_REPLACE, WRITE_DENY_NONE, hf), NO_ERROR);
    EXPECT_EQ(Write(hf, "set F1 first\n"), NO_ERROR);
    EXPECT_EQ(DosClose(hf), NO_ERROR);
    EXPECT_EQ(Read_File(path), "set F1 first\n");

    // with_writer was taken before the strays were made, so the two lists do not overlap.
    std::vector<std::string> want = with_writer;  // the writer's temporary among them
    want.insert(want.end(), kept.begin(), kept.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names_In(dir.path), want);

    // The writer was not hurt: its write completes and wins.
    go_on.Open();
    EXPECT_EQ(Wait_Child(writer), 0);
    // Each writer fills a temporary of its own, so the last to close decides the content.
    EXPECT_EQ(Read_File(path), "set F1 from the other writer\n");
    // The writer's temporary is gone by now, leaving names, elsewhere and those kept: 10 entries,
    // or 11 as root.
    EXPECT_EQ(Entries(dir.path), kept.size() + 2);
}

TEST(DosOpen, RefusesWhatIsNotARegularFileWithoutHanging) {
    temp_dir dir;
    // Opening a fifo normally blocks until the other end is opened, and here nobody opens it.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "subdir");
    fs::create_symlink(dir / "fifo", dir / "fifo_link");
    struct refuse_case {
        std::string path;
        USHORT flags, mode;
    };
    const refuse_case cases[] = {
        {dir / "fifo", OPEN_EXISTING, READ_NO_INHERIT},          {dir / "fifo", OPEN_EXISTING, WRITE_DENY_NONE},
        {dir / "fifo", CREATE_OR_REPLACE, WRITE_DENY_NONE},      {dir / "fifo_link", OPEN_EXISTING, READ_NO_INHERIT},
        {dir / "fifo_link", CREATE_OR_REPLACE, WRITE_DENY_NONE}, {dir / "subdir", OPEN_EXISTING, READ_NO_INHERIT},
        {dir / "subdir", CREATE_OR_REPLACE, WRITE_DENY_NONE},    {"/dev/null", OPEN_EXISTING, READ_NO_INHERIT},
        {"/dev/null", CREATE_OR_REPLACE, WRITE_DENY_NONE},
    };
    for (const auto& c : cases) {
        // Several rows share a path, so the flags are needed to tell them apart.
        SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
        // In a child, so a hanging open fails the test instead of blocking it.
        const pid_t kid = Fork_Child([&] {
            HFILE hf = 0;
            return Open(c.path, c.flags, c.mode, hf) == ERROR_ACCESS_DENIED ? 0 : 1;
        });
        EXPECT_EQ(Wait_Child(kid), 0);
    }
    // A replace that skipped the check would have put a regular file in its place.
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_EQ(Entries(dir.path), 3u);
}

TEST(DosOpen, OpenExistingReadsSeeksAndHonoursInheritBit) {
    temp_dir dir;
    const std::string path = dir / "names";
    Write_File(path, "0123456789");
    HFILE hf = 0;
    EXPECT_EQ(Open(dir / "missing", OPEN_EXISTING, READ_NO_INHERIT, hf), ERROR_FILE_NOT_FOUND);

    USHORT action = 0;
    ASSERT_EQ(Open(path, OPEN_EXISTING, READ_NO_INHERIT, hf, &action), NO_ERROR);
    EXPECT_EQ(action, 1);
    EXPECT_NE(fcntl(hf, F_GETFD) & FD_CLOEXEC, 0);
    // Not waiting at open must not leave the handle itself non-blocking for its later user.
    EXPECT_EQ(fcntl(hf, F_GETFL) & O_NONBLOCK, 0);
    char buf[16] = {};
    USHORT got = 0;
    EXPECT_EQ(DosRead(hf, buf, 4, &got), NO_ERROR);
    EXPECT_EQ(std::string(buf, got), "0123");
    ULONG pos = 0;
    // Origin 2 counts from the end: 10 - 3 = 7.
    EXPECT_EQ(DosChgFilePtr(hf, -3, 2, &pos), NO_ERROR);
    EXPECT_EQ(pos, 7u);
    // Asks for 16 bytes with 3 left: a short count is a success.
    EXPECT_EQ(DosRead(hf, buf, sizeof buf, &got), NO_ERROR);
    EXPECT_EQ(std::string(buf, got), "789");
    EXPECT_EQ(DosRead(hf, buf, sizeof buf, &got), NO_ERROR);
    EXPECT_EQ(got, 0);  // end of file
    // Origin 0 is the start of the file, and a position before it is refused; so is origin 3
    // below, as only 0 to 2 exist.
    EXPECT_EQ(DosChgFilePtr(hf, -1, 0, &pos), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosChgFilePtr(hf, 0, 3, &pos), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosClose(hf), NO_ERROR);
    // The first close must forget the handle, so a second one is an error.
    EXPECT_EQ(DosClose(hf), ERROR_INVALID_HANDLE);

    ASSERT_EQ(Open(path, OPEN_EXISTING, 0x40, hf), NO_ERROR);  // inheritable
    EXPECT_EQ(fcntl(hf, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(DosClose(hf), NO_ERROR);
}

TEST(DosOpen, ReplaceHandleIsNeverInherited) {
    temp_dir dir;
    HFILE hf = 0;
    // With OPEN_EXISTING a mode without 0x80 gives an inheritable handle; a replace sets
    // close-on-exec all the same.
    ASSERT_EQ(Open(dir / "f", CREATE_OR_REPLACE, 0x01, hf), NO_ERROR);  // no 0x80
    EXPECT_NE(fcntl(hf, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(DosClose(hf), NO_ERROR);
}

TEST(DosOpen, CreateNewFailsOnExistingFile) {
    temp_dir dir;
    const std::string path = dir / "f";
    HFILE hf = 0;
    USHORT action = 0;
    ASSERT_EQ(Open(path, CREATE_NEW, WRITE_DENY_NONE, hf, &action), NO_ERROR);
    EXPECT_EQ(action, 2);
    EXPECT_EQ(Write(hf, "a"), NO_ERROR);
    EXPECT_EQ(DosClose(hf), NO_ERROR);
    // An existing file is reported as access denied, and its content stays.
    EXPECT_EQ(Open(path, CREATE_NEW, WRITE_DENY_NONE, hf), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Read_File(path), "a");
}

TEST(DosOpen, RejectsUnknownFlagsAndModes) {
    temp_dir dir;
    Write_File(dir / "f", "x");
    HFILE hf = 0;
    // 0x00 asks for nothing, 0x03 and 0x20 use undefined digits, and 0x112 is CREATE_OR_REPLACE
    // with a higher bit set, so checking the low byte alone is not enough.
    for (const USHORT flags : {0x00, 0x03, 0x20, 0x112}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(Open(dir / "f", flags, WRITE_DENY_NONE, hf), ERROR_INVALID_PARAMETER);
    }
    // Access 3 is one past the last defined value, 2 for reading and writing.
    EXPECT_EQ(Open(dir / "f", OPEN_EXISTING, 0x03, hf), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Read_File(dir / "f"), "x");
}

}  // namespace
