// Shared set-up for nima's tests: the fake platform and every piece of
// nima's program-wide state back at their start values.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nima/monitor/monitor.h"
#include "nima/popup/popup.h"
#include "nima/state.h"
#include "tests/fake/platform_fake.h"

namespace nima_test {

// A copy of a field of a packed record: the assertion macros bind their
// arguments to references, and a reference to a packed field may be
// misaligned.
template <class T>
constexpr T Val(T v) {
    return v;
}

inline void Reset_Nima() {
    using namespace nima;
    using namespace nima::monitor;
    fake::Reset();
    block = nullptr;
    name_tab = nullptr;
    own_session = 0;
    detached = false;
    verify_on = false;
    shell_pgm = nullptr;
    shell_args = nullptr;
    std::memset(arg_block, 0, sizeof arg_block);
    mon_rec = {};
    rec_count = MON_PACKET_SIZE;
    screen_rows = screen_cols = 0;
    key_word = 0;
    monitor_ok = false;
    typed_line = {};
    for (auto& e : recall_page) e = {};
    cur_page = recall_page;
    cur_row = 9;
    cur_col = 0;
    frame_dirty = 0;
    popup_rows = nullptr;
    std::strcpy(nima::popup::session_title, "  session #  ");
    std::strcpy(nima::popup::session_status, " Ret Esc ? F1... A... Sp (Pg)U/D 0-* ");
    nima::popup::status_digit = nullptr;
}

// argv for Read_Options / Nima_Main, program name first.
struct argv_list {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit argv_list(const std::vector<std::string>& args) : words{"nima"} {
        words.insert(words.end(), args.begin(), args.end());
        for (auto& w : words) ptrs.push_back(w.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char** argv() { return ptrs.data(); }
};

inline void Set_Text(name_entry& e, const std::string& text) {
    std::memcpy(e.text, text.data(), text.size());
    e.len = static_cast<std::int16_t>(text.size());
}

inline std::string Text_Of(const name_entry& e) {
    return std::string(reinterpret_cast<const char*>(e.text), static_cast<std::size_t>(nima::Entry_Len(e)));
}

// Attached to the fake's block as session n, monitor set up on a 25x80 screen.
inline void Attach_As(std::int16_t n) {
    fake::Block().new_session = n;
    nima::monitor::Attach_Block();
    nima::monitor::Monitor_Setup();
    fake::calls.clear();
}

// Runs the monitor loop until the scripted records are used up.
inline void Run_Loop() { EXPECT_THROW(nima::monitor::Monitor_Loop(), fake::script_ended); }

// The characters of the records written on, in order.
inline std::string Output_Chars() {
    std::string s;
    for (const auto& p : fake::mon_output) s += static_cast<char>(p.chChar);
    return s;
}

inline bool Same_Record(const mon_packet& a, const mon_packet& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class NimaTest : public ::testing::Test {
protected:
    void SetUp() override { Reset_Nima(); }
};

}  // namespace nima_test
