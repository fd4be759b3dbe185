// Shared set-up of the koru unit tests: the fake platform's block as koru's
// block, koru's state back to its start, temp files, and a runner for the
// routines that end the program or never return.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "koru/names.h"
#include "koru/session.h"
#include "koru/start.h"
#include "tests/fake/platform_fake.h"
#include "tests/read_file.h"

namespace koru_test {

using tests::Read_File;

// How a routine that does not return came to an end.
struct outcome {
    bool script_ended = false;  // a blocking call found nothing more to do
    int exit_code = -1;         // DosExit's code, -1 when it was not called
};

template <class F>
outcome Run_To_End(F&& f) {
    outcome r;
    try {
        f();
    } catch (const fake::script_ended&) {
        r.script_ended = true;
    } catch (const fake::exit_called& e) {
        r.exit_code = e.code;
    }
    return r;
}

inline std::string Text_Of(const name_entry& e) {
    int n = e.len;
    if (n < 0 || n > NAME_TEXT_MAX) return "<bad len " + std::to_string(n) + ">";
    return std::string(reinterpret_cast<const char*>(e.text), static_cast<std::size_t>(n));
}

inline void Set_Text(int entry, const std::string& text) {
    name_entry& e = fake::Block().name_table[entry];
    e.len = static_cast<std::int16_t>(text.size());
    std::copy(text.begin(), text.end(), e.text);
}

inline void Write_File(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A private directory per test, removed afterwards.
class temp_dir {
public:
    temp_dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "koru-test-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The sessions' side of the block, as a script: a started nima attaches and
// answers the hand-shake; each wait of koru on wake_sem, while it is set,
// runs the next step (which posts a request or ends a shell) and wakes koru.
// With no step left, koru's wait never returns: the script ends there.
class world {
public:
    std::deque<std::function<void(shmem_block&)>> wakes;
    bool attach = true;

    void Install() {
        fake::on_sem_wait = [this](HSEM sem, LONG) {
            shmem_block& b = fake::Block();
            if (sem == &b.start_sem) {
                if (attach && b.new_session >= 0 && b.new_session <= 9) {
                    b.sess_slots[b.new_session].stat = 1;
                    b.start_sem.cell = 0;
                }
            } else if (sem == &b.wake_sem && b.wake_sem.cell != 0) {
                if (wakes.empty()) throw fake::script_ended{};
                auto step = std::move(wakes.front());
                wakes.pop_front();
                step(b);
                b.wake_sem.cell = 0;
            }
        };
    }
};

// What a nima's pop-up or hot key posts: the target before the flag.
inline void Post_Switch(shmem_block& b, std::int16_t target) {
    b.req_target = target;
    b.req_flags |= REQ_SWITCH;
}

class KoruTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        koru::Set_Defaults();
        koru::shm = &fake::Block();
        koru::Fill_Names();
        koru::cur_session = 2;
        koru::pending_char = -1;
        koru::Sd.PgmTitle = koru::pgm_title.c_str();
        koru::Sd.PgmName = koru::pgm_name.c_str();
        koru::Sd.PgmInputs = koru::pgm_inputs.c_str();
    }
    void TearDown() override { fake::Reset(); }

    static void Make_Live(int n, USHORT sid, USHORT pid = 0) {
        fake::Block().sess_slots[n].Sid = sid;
        fake::Block().sess_slots[n].Pid = pid;
        fake::Block().sess_slots[n].stat = 1;
    }
    static void Push_Extended(std::uint8_t lead, std::uint8_t scan) {
        KBDKEYINFO k{};
        k.chChar = lead;
        k.chScan = scan;
        fake::kbd_keys.push_back(k);
    }
    // The calls since the last Reset whose text starts with `prefix`, in order.
    static std::vector<std::string> Calls_Starting(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& c : fake::calls)
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }

    world w;
};

}  // namespace koru_test
