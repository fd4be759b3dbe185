// The two queues in which a session's input waits, both first in first
// out and both held compactly, so that a paste of many megabytes costs its
// bytes and no more:
//   byte_queue: bytes for a pty that it has not taken yet, in blocks (no
//     block is ever copied to make room, and what is taken is freed);
//   key_queue: keyboard records that no chain has taken yet, where a run of
//     pasted text is kept as its bytes, not as 14-byte records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <string_view>

#include "common/mon_packet.h"

namespace platform::server {

class byte_queue {
public:
    // Bytes a block holds: a write of one block is what a pty takes at most.
    static constexpr std::size_t BLOCK = 64 * 1024;

    void append(const char* bytes, std::size_t n);
    void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
    byte_queue& operator+=(char c) {
        append(&c, 1);
        return *this;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The oldest bytes, as many as lie together (at most a block).
    std::string_view front() const;
    // Takes the n oldest bytes (all there are, when n is more).
    void pop_front(std::size_t n);
    void clear();
    std::string str() const;  // everything, for tests and messages

    friend bool operator==(const byte_queue& q, std::string_view s) { return q.str() == s; }
    friend std::ostream& operator<<(std::ostream& os, const byte_queue& q) { return os << q.str(); }

private:
    std::deque<std::string> blocks_;
    std::string spare_;     // a taken block's memory, for the next block
    std::size_t head_ = 0;  // bytes of the first block already taken
    std::size_t size_ = 0;
};

class key_queue {
public:
    void push_back(const mon_packet& rec);
    bool empty() const { return runs_.empty(); }
    std::size_t size() const { return records_; }
    // Records of pasted text among them (one byte each).
    std::size_t text() const { return text_.size(); }
    mon_packet front() const;
    void pop_front();
    // The newest record, which must be one of text: it becomes the last of
    // its paste (MONF_TEXT_END).
    void end_text();
    void clear();

private:
    // A run: one record, or `count` records of text that differ only in
    // their character (their bytes are in text_, in order); `ends` marks the
    // last of them as the end of its paste.
    struct run {
        mon_packet head;
        std::uint32_t count;
        bool is_text;
        bool ends;
    };
    std::deque<run> runs_;
    std::deque<std::uint8_t> text_;
    std::size_t records_ = 0;
};

}  // namespace platform::server
