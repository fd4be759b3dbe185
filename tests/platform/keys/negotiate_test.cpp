#include "platform/keys/negotiate.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace platform::keys;

namespace {

// The server's part: terminal bytes through the decoder, replies to the
// negotiation, what it answers collected as the bytes sent to the terminal.
struct fake_tty {
    key_decoder dec;
    key_negotiation neg;
    std::string sent;
    std::vector<input_event> keys;

    void Start(std::uint32_t now) { sent += neg.Start(now); }
    void Receive(std::string_view bytes, std::uint32_t now) {
        std::vector<input_event> evs;
        dec.Feed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, now, evs);
        for (const auto& e : evs) {
            if (e.kind == input_kind::key) keys.push_back(e);
            else sent += neg.On_Reply(e, now);
        }
    }
};

}  // namespace

struct negotiation_case {
    const char* name;
    std::vector<std::string_view> replies;  // what the terminal answers, in order
    std::string_view want_sent;             // everything written to the terminal
    key_protocol want;
    std::uint32_t want_flags;
    std::string_view want_restore;
    int want_alt_scroll = 0;
};

TEST(KeyNegotiation, FromTheTerminalsAnswers) {
    const negotiation_case cases[] = {
        {"kitty takes all flags",
         {"\x1b[?0u", "\x1b[?1007;0$y", "\x1b[?62;c", "\x1b[?31u", "\x1b[?62;c"},
         "\x1b[?u\x1b[?1007$p\x1b[c\x1b[>31u\x1b[?u\x1b[c",
         key_protocol::kitty,
         31,
         "\x1b[<u"},
        {"kitty 0.26.5 answering as seen",
         {"\x1b[?11u", "\x1b[?62;c", "\x1b[?31u"},
         "\x1b[?u\x1b[?1007$p\x1b[c\x1b[>31u\x1b[?u\x1b[c",
         key_protocol::kitty,
         31,
         "\x1b[<u"},
        {"a terminal taking 1|2|8 only",
         {"\x1b[?0u", "\x1b[?62;c", "\x1b[?11u"},
         "\x1b[?u\x1b[?1007$p\x1b[c\x1b[>31u\x1b[?u\x1b[c",
         key_protocol::kitty,
         11,
         "\x1b[<u"},
        {"too few flags: pop, then modifyOtherKeys",
         {"\x1b[?0u", "\x1b[?62;c", "\x1b[?1u"},
         "\x1b[?u\x1b[?1007$p\x1b[c\x1b[>31u\x1b[?u\x1b[c\x1b[<u\x1b[>4;2m",
         key_protocol::legacy,
         1,
         "\x1b[>4m"},
        {"no read-back after the push",
         {"\x1b[?0u", "\x1b[?62;c", "\x1b[?62;c"},
         "\x1b[?u\x1b[?1007$p\x1b[c\x1b[>31u\x1b[?u\x1b[c\x1b[<u\x1b[>4;2m",
         key_protocol::legacy,
         0,
         "\x1b[>4m"},
        {"xterm: its mode 1007 and DA",
         {"\x1b[?1007;2$y\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c"},
         "\x1b[?u\x1b[?1007$p\x1b[c\x1b[>4;2m",
         key_protocol::legacy,
         0,
         "\x1b[>4m",
         2},
        {"VTE: mode 1007 set",
         {"\x1b[?1007;1$y", "\x1b[?65;1;9c"},
         "\x1b[?u\x1b[?1007$p\x1b[c\x1b[>4;2m",
         key_protocol::legacy,
         0,
         "\x1b[>4m",
         1},
        {"a progressive terminal with mode 1007 reset",
         {"\x1b[?0u", "\x1b[?1007;2$y", "\x1b[?62;c", "\x1b[?31u"},
         "\x1b[?u\x1b[?1007$p\x1b[c\x1b[>31u\x1b[?u\x1b[c",
         key_protocol::kitty,
         31,
         "\x1b[<u",
         2},
        {"a late report is not taken",
         {"\x1b[?64c", "\x1b[?1007;1$y"},
         "\x1b[?u\x1b[?1007$p\x1b[c\x1b[>4;2m",
         key_protocol::legacy,
         0,
         "\x1b[>4m",
         0},
        {"tmux 3.3: DA only",
         {"\x1b[?1;2c"},
         "\x1b[?u\x1b[?1007$p\x1b[c\x1b[>4;2m",
         key_protocol::legacy,
         0,
         "\x1b[>4m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_tty t;
        t.Start(0);
        for (auto r : c.replies) t.Receive(r, 10);
        EXPECT_EQ(t.sent, c.want_sent);
        EXPECT_EQ(t.neg.protocol(), c.want);
        EXPECT_EQ(t.neg.flags(), c.want_flags);
        EXPECT_EQ(t.neg.Restore(), c.want_restore);
        EXPECT_EQ(t.neg.alt_scroll(), c.want_alt_scroll);
        EXPECT_FALSE(t.neg.Next_Deadline().has_value());
        EXPECT_TRUE(t.keys.empty());
    }
}

// The terminal was let go (a stop) while a push's read-back was owed, and is
// taken again: the owed replies come before the new ones and must not be
// read as them. Before, the stale 31 was taken for the start answer, the
// new start answer (0) for the read-back, and the protocol fell to legacy.
TEST(KeyNegotiation, RepliesOwedToACutNegotiationAreSkipped) {
    struct {
        const char* name;
        std::vector<std::string_view> replies;
        std::string_view want_sent;
        key_protocol want;
    } cases[] = {
        {"kitty: the read-back and its DA owed",
         {"\x1b[?31u\x1b[?62;c", "\x1b[0n", "\x1b[?0u\x1b[?1007;2$y\x1b[?62;c", "\x1b[?31u\x1b[?62;c"},
         "\x1b[5n\x1b[?u\x1b[?1007$p\x1b[c\x1b[>31u\x1b[?u\x1b[c",
         key_protocol::kitty},
        {"legacy: a DA owed",
         {"\x1b[?1;2c", "\x1b[0n", "\x1b[?1;2c"},
         "\x1b[5n\x1b[?u\x1b[?1007$p\x1b[c\x1b[>4;2m",
         key_protocol::legacy},
        {"nothing owed after all",
         {"\x1b[0n", "\x1b[?0u", "\x1b[?62;c", "\x1b[?31u"},
         "\x1b[5n\x1b[?u\x1b[?1007$p\x1b[c\x1b[>31u\x1b[?u\x1b[c",
         key_protocol::kitty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_tty t;
        t.sent += t.neg.Start(0, true);
        for (auto r : c.replies) t.Receive(r, 10);
        EXPECT_EQ(t.sent, c.want_sent);
        EXPECT_EQ(t.neg.protocol(), c.want);
        EXPECT_FALSE(t.neg.Pending());
        EXPECT_TRUE(t.keys.empty());
    }
    // A terminal that never answers the status report counts as legacy.
    fake_tty silent;
    silent.sent += silent.neg.Start(0, true);
    silent.sent += silent.neg.Timeout(REPLY_TIMEOUT_MS);
    EXPECT_EQ(silent.neg.protocol(), key_protocol::legacy);
}

TEST(KeyNegotiation, KeysDuringNegotiationStillArrive) {
    fake_tty t;
    t.Start(0);
    t.Receive("a\x1b[?0ub", 5);
    t.Receive("\x1b[?62;cc\x1b[?31u\x1b[97u", 6);
    EXPECT_EQ(t.neg.protocol(), key_protocol::kitty);
    std::vector<std::uint16_t> words;
    for (const auto& k : t.keys) words.push_back(Key_Word(k.packet));
    EXPECT_EQ(words, (std::vector<std::uint16_t>{0x1E61, 0x3062, 0x2E63, 0x1E61}));
}

TEST(KeyNegotiation, SilentTerminalTimesOutToLegacy) {
    fake_tty t;
    t.Start(100);
    ASSERT_EQ(t.neg.Next_Deadline(), 100 + REPLY_TIMEOUT_MS);
    EXPECT_EQ(t.neg.Timeout(100 + REPLY_TIMEOUT_MS - 1), "");
    EXPECT_EQ(t.neg.protocol(), key_protocol::asking);
    EXPECT_EQ(t.neg.Restore(), "");  // nothing was changed yet
    EXPECT_EQ(t.neg.Timeout(100 + REPLY_TIMEOUT_MS), MODKEYS_SET);
    EXPECT_EQ(t.neg.protocol(), key_protocol::legacy);
    // A late DA changes nothing.
    t.Receive("\x1b[?62;c", 2000);
    EXPECT_EQ(t.sent, "\x1b[?u\x1b[?1007$p\x1b[c");
}

TEST(KeyNegotiation, PushedButSilentPopsOnTimeout) {
    fake_tty t;
    t.Start(0);
    t.Receive("\x1b[?0u", 10);
    EXPECT_EQ(t.neg.Restore(), KITTY_POP);  // a crash now must still pop
    EXPECT_EQ(t.neg.Timeout(10 + REPLY_TIMEOUT_MS), "\x1b[<u\x1b[>4;2m");
    EXPECT_EQ(t.neg.protocol(), key_protocol::legacy);
}

TEST(KeyNegotiation, ResumeAsksAgain) {
    fake_tty kitty;
    kitty.Start(0);
    kitty.Receive("\x1b[?0u\x1b[?62;c\x1b[?31u", 1);
    EXPECT_EQ(kitty.neg.Resume(), KITTY_PUSH);

    fake_tty xterm;
    xterm.Start(0);
    xterm.Receive("\x1b[?64c", 1);
    EXPECT_EQ(xterm.neg.Resume(), MODKEYS_SET);
}
