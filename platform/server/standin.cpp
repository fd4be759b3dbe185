#include "platform/server/standin.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/shmem_block.h"
#include "platform/api/doscalls.h"
#include "platform/server/session.h"

namespace platform::server {

namespace {

constexpr std::uint16_t KEY_PRINT_SCREEN = 0x3700;
constexpr std::uint16_t KEY_SYSRQ = 0x5400;
constexpr std::uint16_t KEY_CTRL_PRINT_SCREEN = 0x7200;
constexpr std::int16_t TARGET_NEXT_LIVE = -1;

// The segment's key as the kernel services keep it: the name after its
// "\SHAREMEM\", parts joined by '+'.
std::string Block_Key() {
    constexpr std::string_view prefix = "\\SHAREMEM\\";
    std::string key(std::string_view(shmem_name).substr(prefix.size()));
    for (char& c : key)
        if (c == '\\') c = '+';
    return key;
}

int Slot_Of(const standin_state& si, const session& s) {
    if (si.block == nullptr || s.sid == 0) return 0;
    for (int n = 1; n <= 9; ++n)
        if (si.slot_sid[n] == s.sid) return n;
    return 0;
}

// Only a session whose nima went live had a monitor to stand in for. A
// program that is not nima never marks its slot live, so koru counts no
// session of it as running: a switch posted for it would lead to koru's
// menu, which ends the system (every such session with it) when no session
// is live. Its keys stay its own.
int Live_Slot_Of(const standin_state& si, const session& s) {
    const int n = Slot_Of(si, s);
    return n != 0 && si.block->sess_slots[n].stat != 0 ? n : 0;
}

bool Has_Monitor(const session& s) {
    for (const auto& m : s.monitors)
        if (m.registered) return true;
    return false;
}

// As nima's hot keys post: the target, then the flag (a plain store), then
// the semaphore; a koru already awake never sees the flag with an old target.
void Post_Switch(standin_state& si, std::int16_t target) {
    si.block->req_target = target;
    std::atomic_thread_fence(std::memory_order_release);
    si.block->req_flags = REQ_SWITCH;
    std::atomic_thread_fence(std::memory_order_release);
    DosSemClear(&si.block->wake_sem);
}

}  // namespace

standin_state::~standin_state() {
    if (block != nullptr) ::munmap(block, sizeof(shmem_block));
}

void Standin_Attach(standin_state& si, const std::vector<shr_segment>& segments) {
    if (si.block != nullptr) ::munmap(si.block, sizeof(shmem_block));
    si.block = nullptr;
    for (auto& sid : si.slot_sid) sid = 0;
    si.last_started = 0;
    const std::string key = Block_Key();
    for (const auto& seg : segments) {
        if (seg.key != key) continue;
        struct stat st {};
        if (::fstat(seg.fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(shmem_block))) return;
        void* base = ::mmap(nullptr, sizeof(shmem_block), PROT_READ | PROT_WRITE, MAP_SHARED, seg.fd, 0);
        if (base != MAP_FAILED) si.block = static_cast<shmem_block*>(base);
        return;
    }
}

void Standin_Started(standin_state& si, const session& caller, const session& s) {
    if (si.block == nullptr || caller.sid != 0) return;
    const std::int16_t n = si.block->new_session;
    if (n < 1 || n > 9) return;
    si.slot_sid[n] = s.sid;
    si.last_started = s.sid;
}

bool Standin_Key(standin_state& si, session& s, const mon_packet& rec) {
    if ((rec.DDFlags & DDF_RELEASE) || (rec.DDFlags & DDF_KIND_MASK) != DDF_SPECIAL) return false;
    if (Live_Slot_Of(si, s) == 0 || Has_Monitor(s)) return false;
    switch (Key_Word(rec)) {
        case KEY_PRINT_SCREEN:
            Post_Switch(si, si.block->prev_session);
            return true;
        case KEY_SYSRQ:
            Post_Switch(si, TARGET_NEXT_LIVE);
            return true;
        case KEY_CTRL_PRINT_SCREEN:
            return true;
        default:
            return false;
    }
}

bool Standin_Switches(const standin_state& si, const session& s) { return Live_Slot_Of(si, s) != 0 && !Has_Monitor(s); }

void Standin_Ended(standin_state& si, const session& s) {
    const int n = Slot_Of(si, s);
    if (n == 0) return;
    si.slot_sid[n] = 0;
    // As nima's shell thread at its end: the slot dead before koru is woken.
    if (si.block->sess_slots[n].stat != 0) {
        si.block->sess_slots[n].stat = 0;
        si.block->shell_ended = 1;
    }
    std::atomic_thread_fence(std::memory_order_release);
    // Also for a slot that never went live (its program is not nima): the
    // session koru shows may be this one.
    DosSemClear(&si.block->wake_sem);
    // koru may still wait for this session's hand-shake.
    if (si.last_started == s.sid && si.block->new_session == n) DosSemClear(&si.block->start_sem);
}

}  // namespace platform::server
