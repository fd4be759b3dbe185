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

shmem_block* block = nullptr;
// The session last started for each slot, 0 for none (session 0 is never
// a slot's). A session started anew in its slot takes the slot over: what
// an older one of it does then is no longer the slot's.
std::uint16_t slot_sid[10] = {};
// The session koru started last: the one its start hand-shake is about.
std::uint16_t last_started = 0;

// The segment's key as the kernel services keep it: the name after its
// "\SHAREMEM\", parts joined by '+'.
std::string Block_Key() {
    constexpr std::string_view prefix = "\\SHAREMEM\\";
    std::string key(std::string_view(shmem_name).substr(prefix.size()));
    for (char& c : key)
        if (c == '\\') c = '+';
    return key;
}

int Slot_Of(const session& s) {
    if (block == nullptr || s.sid == 0) return 0;
    for (int n = 1; n <= 9; ++n)
        if (slot_sid[n] == s.sid) return n;
    return 0;
}

// Only a session whose nima went live had a monitor to stand in for. A
// program that is not nima never marks its slot live, so koru counts no
// session of it as running: a switch posted for it would lead to koru's
// menu, which ends the system (every such session with it) when no session
// is live. Its keys stay its own.
int Live_Slot_Of(const session& s) {
    const int n = Slot_Of(s);
    return n != 0 && block->sess_slots[n].stat != 0 ? n : 0;
}

bool Has_Monitor(const session& s) {
    for (const auto& m : s.monitors)
        if (m.registered) return true;
    return false;
}

// As nima's hot keys post: the target, then the flag (a plain store), then
// the semaphore; a koru already awake never sees the flag with an old target.
void Post_Switch(std::int16_t target) {
    block->req_target = target;
    std::atomic_thread_fence(std::memory_order_release);
    block->req_flags = REQ_SWITCH;
    std::atomic_thread_fence(std::memory_order_release);
    DosSemClear(&block->wake_sem);
}

}  // namespace

void Standin_Attach(const std::vector<shr_segment>& segments) {
    if (block != nullptr) ::munmap(block, sizeof(shmem_block));
    block = nullptr;
    for (auto& sid : slot_sid) sid = 0;
    last_started = 0;
    const std::string key = Block_Key();
    for (const auto& seg : segments) {
        if (seg.key != key) continue;
        struct stat st{};
        if (::fstat(seg.fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(shmem_block))) return;
        void* base = ::mmap(nullptr, sizeof(shmem_block), PROT_READ | PROT_WRITE, MAP_SHARED, seg.fd, 0);
        if (base != MAP_FAILED) block = static_cast<shmem_block*>(base);
        return;
    }
}

void Standin_Started(const session& caller, const session& s) {
    if (block == nullptr || caller.sid != 0) return;
    const std::int16_t n = block->new_session;
    if (n < 1 || n > 9) return;
    slot_sid[n] = s.sid;
    last_started = s.sid;
}

bool Standin_Key(session& s, const mon_packet& rec) {
    if ((rec.DDFlags & DDF_RELEASE) || (rec.DDFlags & DDF_KIND_MASK) != DDF_SPECIAL) return false;
    if (Live_Slot_Of(s) == 0 || Has_Monitor(s)) return false;
    switch (Key_Word(rec)) {
    case KEY_PRINT_SCREEN: Post_Switch(block->prev_session); return true;
    case KEY_SYSRQ: Post_Switch(TARGET_NEXT_LIVE); return true;
    case KEY_CTRL_PRINT_SCREEN: return true;
    default: return false;
    }
}

bool Standin_Switches(const session& s) { return Live_Slot_Of(s) != 0 && !Has_Monitor(s); }

void Standin_Ended(const session& s) {
    const int n = Slot_Of(s);
    if (n == 0) return;
    slot_sid[n] = 0;
    // As nima's shell thread at its end: the slot dead before koru is woken.
    if (block->sess_slots[n].stat != 0) {
        block->sess_slots[n].stat = 0;
        block->shell_ended = 1;
    }
    std::atomic_thread_fence(std::memory_order_release);
    // Also for a slot that never went live (its program is not nima): the
    // session koru shows may be this one.
    DosSemClear(&block->wake_sem);
    // koru may still wait for this session's hand-shake.
    if (last_started == s.sid && block->new_session == n) DosSemClear(&block->start_sem);
}

}  // namespace platform::server
