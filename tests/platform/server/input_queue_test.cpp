// The queues a session's input waits in: bytes for a pty taken a write at a
// time, and keyboard records with pasted text kept as its bytes, every record
// coming out as it went in.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/api/moncalls.h"
#include "platform/server/input_queue.h"

namespace {

namespace ss = platform::server;

TEST(ByteQueue, BytesComeOutAsTheyWentInAWriteAtATime) {
    ss::byte_queue q;
    std::string all;
    // Pieces that cross the blocks' edges, some larger than a block.
    for (std::size_t n : {std::size_t{1}, std::size_t{100}, ss::byte_queue::BLOCK - 101, ss::byte_queue::BLOCK + 7,
                          std::size_t{3}, 3 * ss::byte_queue::BLOCK}) {
        std::string piece(n, '\0');
        for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>('a' + (all.size() + i) % 26);
        q.append(piece);
        all += piece;
    }
    EXPECT_EQ(q.size(), all.size());
    EXPECT_EQ(q, all);
    // Taken as a pty takes them: what lies together, a part of it, or more
    // than there is.
    std::string out;
    for (std::size_t want : {std::size_t{5}, std::size_t{0}, ss::byte_queue::BLOCK, std::size_t{1} << 30}) {
        while (!q.empty() && want > 0) {
            const std::string_view head = q.front();
            ASSERT_FALSE(head.empty());
            ASSERT_LE(head.size(), ss::byte_queue::BLOCK);
            const std::size_t n = std::min(want, head.size());
            out.append(head.substr(0, n));
            q.pop_front(n);
            want -= n;
        }
        EXPECT_EQ(q.size(), all.size() - out.size());
    }
    EXPECT_EQ(out, all);
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(q.front().empty());
    q.pop_front(3);  // nothing there: nothing happens
    q += 'x';
    q.append("yz");
    EXPECT_EQ(q, "xyz");
    q.clear();
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(q, "");
}

mon_packet Key(std::uint16_t word, std::uint32_t time = 7) {
    mon_packet p = {};
    p.chChar = static_cast<std::uint8_t>(word & 0xFF);
    p.chScan = static_cast<std::uint8_t>(word >> 8);
    p.fbStatus = 0x40;
    p.time = time;
    return p;
}

mon_packet Text(std::uint8_t ch, std::uint32_t time = 7, bool last = false) {
    mon_packet p = Key(ch, time);
    p.chScan = ch >= 0x80 ? 0xFF : 0x00;
    p.mon_flags = static_cast<std::uint16_t>(MONF_TEXT | (last ? MONF_TEXT_END : 0));
    return p;
}

bool Same(const mon_packet& a, const mon_packet& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every record as it was pushed: runs of text with the same time and flags
// or not, their ends, bytes from 0x80 (scan 0xFF), keys between them, and
// records of text that are not plain text (a scan code of their own).
TEST(KeyQueue, RecordsComeOutExactlyAsTheyWentIn) {
    std::vector<mon_packet> in;
    in.push_back(Key(0x1E61));
    for (std::uint8_t c : std::string("paste\r")) in.push_back(Text(c));
    in.push_back(Text(0xC3, 8));
    in.push_back(Text(0xA9, 8, true));  // the end of the paste
    in.push_back(Text('n', 8));         // a paste right after, same time
    in.push_back(Text('e', 8, true));
    in.push_back(Key(0x4800));
    mon_packet odd = Text('q');
    odd.chScan = 0x10;
    in.push_back(odd);
    mon_packet other_flags = Text('r');
    other_flags.mon_flags |= 0x8000;
    in.push_back(other_flags);
    in.push_back(Text('s'));
    in.push_back(Key(0x011B));
    ss::key_queue q;
    std::size_t text = 0;
    for (const auto& r : in) {
        q.push_back(r);
        if (r.mon_flags & MONF_TEXT) ++text;
    }
    EXPECT_EQ(q.size(), in.size());
    EXPECT_EQ(q.text(), text - 1);  // the one with its own scan code is kept whole
    for (std::size_t i = 0; i < in.size(); ++i) {
        ASSERT_FALSE(q.empty()) << i;
        EXPECT_TRUE(Same(q.front(), in[i]))
            << "record " << i << ": character " << int(q.front().chChar) << ", flags " << q.front().mon_flags;
        q.pop_front();
    }
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(q.text(), 0u);
}

// A paste cut short: the newest record becomes the paste's last, whether
// it is a byte kept in a run or a record kept whole.
TEST(KeyQueue, TheNewestRecordCanEndItsPaste) {
    for (bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "a record kept whole" : "a byte of a run");
        ss::key_queue q;
        q.push_back(Text('a'));
        mon_packet b = Text('b');
        if (whole) b.chScan = 0x30;
        q.push_back(b);
        q.end_text();
        q.push_back(Text('c'));  // a new paste after the end
        std::string got;
        std::vector<bool> ends;
        while (!q.empty()) {
            got += static_cast<char>(q.front().chChar);
            ends.push_back((q.front().mon_flags & MONF_TEXT_END) != 0);
            q.pop_front();
        }
        EXPECT_EQ(got, "abc");
        EXPECT_EQ(ends, (std::vector<bool>{false, true, false}));
    }
}

// Many megabytes of a paste: every byte counted once, in order, and the
// queue empty again after.
TEST(KeyQueue, AQueueOfALongPasteKeepsEveryByte) {
    ss::key_queue q;
    const std::size_t n = std::size_t{8} << 20;
    for (std::size_t i = 0; i < n; ++i)
        q.push_back(Text(static_cast<std::uint8_t>('!' + i % 90), static_cast<std::uint32_t>(i >> 12)));
    EXPECT_EQ(q.text(), n);
    EXPECT_EQ(q.size(), n);
    bool in_order = true;
    for (std::size_t i = 0; i < n; ++i) {
        const mon_packet r = q.front();
        in_order = in_order && r.chChar == '!' + i % 90 && r.time == (i >> 12);
        q.pop_front();
    }
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(q.empty());
}

}  // namespace
