#include "platform/server/input_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/api/moncalls.h"

namespace platform::server {

void byte_queue::append(const char* bytes, std::size_t n) {
    while (n > 0) {
        if (blocks_.empty() || blocks_.back().size() >= BLOCK) {
            blocks_.emplace_back(std::move(spare_));
            spare_ = std::string();
            blocks_.back().clear();
            // A block beyond the first is surely filled: one allocation for
            // it. The first grows as it needs, so a key costs a few bytes.
            if (blocks_.size() > 1) blocks_.back().reserve(BLOCK);
        }
        std::string& last = blocks_.back();
        const std::size_t k = std::min(n, BLOCK - last.size());
        last.append(bytes, k);
        bytes += k;
        n -= k;
        size_ += k;
    }
}

std::string_view byte_queue::front() const {
    if (blocks_.empty()) return {};
    return std::string_view(blocks_.front()).substr(head_);
}

void byte_queue::pop_front(std::size_t n) {
    while (n > 0 && !blocks_.empty()) {
        const std::size_t left = blocks_.front().size() - head_;
        if (n < left) {
            head_ += n;
            size_ -= n;
            return;
        }
        n -= left;
        size_ -= left;
        head_ = 0;
        // A full block taken makes room for the next one: bytes that keep
        // flowing through a queue that never empties (a program's answers
        // behind a stalled reader) cost no allocation a block. Once it is
        // empty its memory goes.
        if (blocks_.front().capacity() >= BLOCK && size_ != 0) spare_ = std::move(blocks_.front());
        blocks_.pop_front();
    }
    if (size_ == 0) spare_ = std::string();
}

void byte_queue::clear() {
    blocks_.clear();
    spare_ = std::string();
    head_ = 0;
    size_ = 0;
}

std::string byte_queue::str() const {
    std::string all;
    all.reserve(size_);
    for (std::size_t i = 0; i < blocks_.size(); ++i) all.append(blocks_[i], i == 0 ? head_ : 0);
    return all;
}

namespace {

// A record of text whose scan code is the one its character implies: only
// those are kept as their byte alone.
bool Plain_Text(const mon_packet& rec) {
    return (rec.mon_flags & MONF_TEXT) && rec.chScan == (rec.chChar >= 0x80 ? 0xFF : 0x00);
}

// What the records of one run share: everything but the character, the
// scan code that follows from it and the mark of a paste's end.
mon_packet Head_Of(const mon_packet& rec) {
    mon_packet h = rec;
    h.chChar = 0;
    h.chScan = 0;
    h.mon_flags = static_cast<std::uint16_t>(h.mon_flags & ~MONF_TEXT_END);
    return h;
}

bool Same_Head(const mon_packet& a, const mon_packet& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

void key_queue::push_back(const mon_packet& rec) {
    ++records_;
    if (!Plain_Text(rec)) {
        runs_.push_back({rec, 1, false, false});
        return;
    }
    const bool ends = (rec.mon_flags & MONF_TEXT_END) != 0;
    const mon_packet head = Head_Of(rec);
    text_.push_back(rec.chChar);
    if (!runs_.empty() && runs_.back().is_text && !runs_.back().ends && Same_Head(runs_.back().head, head)) {
        ++runs_.back().count;
        runs_.back().ends = ends;
        return;
    }
    runs_.push_back({head, 1, true, ends});
}

mon_packet key_queue::front() const {
    const run& r = runs_.front();
    if (!r.is_text) return r.head;
    mon_packet rec = r.head;
    rec.chChar = text_.front();
    rec.chScan = rec.chChar >= 0x80 ? 0xFF : 0x00;
    if (r.count == 1 && r.ends) rec.mon_flags |= MONF_TEXT_END;
    return rec;
}

void key_queue::pop_front() {
    run& r = runs_.front();
    --records_;
    if (r.is_text) text_.pop_front();
    if (--r.count == 0) runs_.pop_front();
}

void key_queue::end_text() {
    run& r = runs_.back();
    if (r.is_text) {
        r.ends = true;
    } else {
        r.head.mon_flags |= MONF_TEXT_END;
    }
}

void key_queue::clear() {
    runs_.clear();
    text_.clear();
    records_ = 0;
}

}  // namespace platform::server
