// The session, keyboard, monitor and video calls: each one request on the
// control channel. Calls whose results the programs ignore (the video
// writes, VioSetCurPos, DosMonWrite) are posted without waiting; they
// return NO_ERROR once the request is on its way, and the server clips
// them to the screen.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/mon_packet.h"
#include "platform/api/kbdcalls.h"
#include "platform/api/moncalls.h"
#include "platform/api/sescalls.h"
#include "platform/api/viocalls.h"
#include "platform/calls/channel.h"
#include "platform/calls/mon_rules.h"
#include "platform/wire/protocol.h"

namespace {

using namespace platform::proto;
using platform::calls::CALL;
using platform::calls::Channel_Call;
using platform::calls::Channel_Post;
using platform::calls::WAIT;

template <class T>
T Request(std::uint16_t type) {
    T r = {};
    r.h.type = type;
    return r;
}

req_header Bare(std::uint16_t type) {
    req_header h = {};
    h.type = type;
    return h;
}

// Monitor buffers handed to DosMonReg, to find the handle DosMonRead and
// DosMonWrite mean, the records one read fetched beyond the first, and what
// the program did with them that the server has not heard of yet.
//
// A fetched record stays queued at the server until the program has it and
// that is reported (a REQ_MON_PASS, or the next read, on the wait channel in
// order with the reads). So when the process dies, what it fetched and never
// had goes on down the chain; what it lost is, as without batches, the
// record it was holding. A record is reported taken before the program gets
// it, so the server never passes on a record the program may have acted on;
// only for text (a paste) the report and the pass-ons wait, to go in one
// message for the whole run: should the program die meanwhile, that run goes
// on from the server instead, once.
struct mon_binding {
    const std::uint8_t* in_buf = nullptr;
    const std::uint8_t* out_buf = nullptr;
    HMONITOR hmon = 0;
    std::deque<mon_packet> fetched;
    std::uint16_t taken = 0;         // fetched records handed out, not yet reported
    std::vector<mon_packet> passed;  // records written on, not yet sent
    bool resumed = false;            // passed holds the pass-on of the record read last,
                                     // and no record the program may take was read since
    bool holding = false;            // last: the record read last, not passed on yet
    bool last_copy = false;          // ... and the server sent it on already
    mon_packet last{};
};
std::mutex mon_mutex;
std::vector<mon_binding> mon_bindings;
// Set before main by the program's declaration (Mon_Declare_Rules), maybe
// before this file's own globals are made.
std::vector<mon_rule>& Declared_Rules() {
    static std::vector<mon_rule> rules;
    return rules;
}

bool Same_Record(const void* a, const mon_packet& b) { return std::memcmp(a, &b, MON_PACKET_SIZE) == 0; }

// The report of what b's program did, as the tail of a read or a pass.
template <class T>
void Fill_Report(mon_binding& b, T& rq, std::vector<std::uint8_t>& msg) {
    rq.hmon = b.hmon;
    rq.taken = b.taken;
    rq.passed = static_cast<std::uint16_t>(b.passed.size());
    rq.pass_flags = b.resumed ? PASS_RESUMED : 0;
    msg.resize(sizeof rq + b.passed.size() * MON_PACKET_SIZE);
    std::memcpy(msg.data(), &rq, sizeof rq);
    if (!b.passed.empty()) std::memcpy(msg.data() + sizeof rq, b.passed.data(), b.passed.size() * MON_PACKET_SIZE);
    b.taken = 0;
    b.passed.clear();
    b.resumed = false;
}

// Sends what b's program did (mon_mutex held).
USHORT Report(mon_binding& b) {
    if (b.taken == 0 && b.passed.empty()) return NO_ERROR;
    static std::vector<std::uint8_t> msg;  // under mon_mutex
    auto rq = Request<req_mon_pass>(REQ_MON_PASS);
    Fill_Report(b, rq, msg);
    return Channel_Post(msg.data(), msg.size(), WAIT);
}

// Set while a report waits; cleared under mon_mutex.
std::atomic<bool> mon_pending{false};

// What was written goes out before any other call (whose effects may depend
// on it: a session switch, a screen read) and at exit.
void Flush_Monitors() {
    if (!mon_pending.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> g(mon_mutex);
    for (auto& b : mon_bindings) (void)Report(b);
    mon_pending.store(false, std::memory_order_release);
}

// rec goes to the program as the record it read last; a copy's mark is the
// platform's, not the program's. A record the server has not sent on is one
// the program may take: it is not back to passing records on until it
// passes that one on, whatever it passed before.
void Hand_Out(mon_binding& b, const mon_packet& rec, void* record) {
    b.last = rec;
    b.last_copy = (rec.mon_flags & MONF_COPY) != 0;
    b.last.mon_flags &= static_cast<std::uint16_t>(~MONF_COPY);
    b.holding = true;
    if (!b.last_copy) b.resumed = false;
    std::memcpy(record, &b.last, MON_PACKET_SIZE);
}

mon_binding* Binding_Of(const std::uint8_t* buf, bool in) {
    for (auto& b : mon_bindings) {
        if ((in ? b.in_buf : b.out_buf) == buf) return &b;
    }
    return nullptr;
}

std::size_t Text_Len(const char* s) { return s ? std::strlen(s) : 0; }

}  // namespace

bool platform::calls::Mon_Declare_Rules(const proto::mon_rule* rules, std::size_t n) noexcept {
    if (n > MON_RULES_MAX) return false;
    Declared_Rules().assign(rules, rules + n);
    return true;
}

USHORT DosStartSession(const STARTDATA* sd, USHORT* sid, USHORT* pid) noexcept {
    Flush_Monitors();
    if (!sd || !sd->PgmName) return ERROR_INVALID_PARAMETER;
    std::size_t tl = Text_Len(sd->PgmTitle), nl = Text_Len(sd->PgmName), il = Text_Len(sd->PgmInputs);
    if (tl > MAX_TEXT || nl > MAX_TEXT || il > MAX_TEXT) return ERROR_INVALID_PARAMETER;
    std::vector<std::uint8_t> msg(sizeof(req_start_session) + tl + nl + il);
    auto rq = Request<req_start_session>(REQ_START_SESSION);
    rq.related = sd->Related;
    rq.fgbg = sd->FgBg;
    rq.title_len = static_cast<std::uint16_t>(tl);
    rq.name_len = static_cast<std::uint16_t>(nl);
    rq.inputs_len = static_cast<std::uint16_t>(il);
    std::memcpy(msg.data(), &rq, sizeof rq);
    std::uint8_t* p = msg.data() + sizeof rq;
    if (tl) std::memcpy(p, sd->PgmTitle, tl);
    std::memcpy(p + tl, sd->PgmName, nl);
    if (il) std::memcpy(p + tl + nl, sd->PgmInputs, il);
    ans_start_session ans = {};
    std::size_t got = 0;
    USHORT rc = Channel_Call(CALL, msg.data(), msg.size(), &ans, sizeof ans, &got);
    if (rc != NO_ERROR) return rc;
    if (got < sizeof ans) return ERROR_SMG_SERVER_GONE;
    if (sid) *sid = ans.sid;
    if (pid) *pid = static_cast<USHORT>(ans.pid);
    return NO_ERROR;
}

USHORT DosSelectSession(USHORT sid, ULONG) noexcept {
    Flush_Monitors();
    auto rq = Request<req_select_session>(REQ_SELECT_SESSION);
    rq.sid = sid;
    ans_header ans;
    return Channel_Call(CALL, &rq, sizeof rq, &ans, sizeof ans);
}

USHORT DosSetSession(USHORT sid, const STATUSDATA* sd) noexcept {
    Flush_Monitors();
    if (!sd) return ERROR_INVALID_PARAMETER;
    auto rq = Request<req_set_session>(REQ_SET_SESSION);
    rq.sid = sid;
    rq.length = sd->Length;
    rq.select_ind = sd->SelectInd;
    rq.bond_ind = sd->BondInd;
    ans_header ans;
    return Channel_Call(CALL, &rq, sizeof rq, &ans, sizeof ans);
}

USHORT KbdCharIn(KBDKEYINFO* key, USHORT wait, USHORT) {
    Flush_Monitors();
    if (!key || wait > IO_NOWAIT) return ERROR_INVALID_PARAMETER;
    auto rq = Request<req_kbd_char_in>(REQ_KBD_CHAR_IN);
    rq.wait = wait;
    ans_kbd_char_in ans = {};
    std::size_t got = 0;
    USHORT rc = Channel_Call(wait == IO_WAIT ? WAIT : CALL, &rq, sizeof rq, &ans, sizeof ans, &got);
    *key = {};
    if (rc != NO_ERROR) return rc;
    if (got < sizeof ans) return ERROR_SMG_SERVER_GONE;
    key->chChar = ans.chChar;
    key->chScan = ans.chScan;
    key->fbStatus = ans.fbStatus;
    key->bNlsShift = ans.bNlsShift;
    key->fsState = ans.fsState;
    key->time = ans.time;
    return NO_ERROR;
}

USHORT DosMonOpen(const char* device, HMONITOR* hmon) noexcept {
    if (!device || !hmon) return ERROR_INVALID_PARAMETER;
    std::size_t nl = std::strlen(device);
    if (nl > 64) return ERROR_INVALID_NAME;
    std::uint8_t msg[sizeof(req_mon_open) + 64];
    auto rq = Request<req_mon_open>(REQ_MON_OPEN);
    rq.name_len = static_cast<std::uint16_t>(nl);
    std::memcpy(msg, &rq, sizeof rq);
    std::memcpy(msg + sizeof rq, device, nl);
    ans_mon_open ans = {};
    std::size_t got = 0;
    USHORT rc = Channel_Call(CALL, msg, sizeof rq + nl, &ans, sizeof ans, &got);
    if (rc != NO_ERROR) return rc;
    if (got < sizeof ans) return ERROR_SMG_SERVER_GONE;
    *hmon = ans.hmon;
    return NO_ERROR;
}

USHORT DosMonReg(HMONITOR hmon, std::uint8_t* in_buf, std::uint8_t* out_buf, USHORT position, SHORT index) noexcept {
    if (!in_buf || !out_buf || in_buf == out_buf) return ERROR_INVALID_PARAMETER;
    std::uint16_t in_len, out_len;
    std::memcpy(&in_len, in_buf, sizeof in_len);
    std::memcpy(&out_len, out_buf, sizeof out_len);
    if (in_len < 2 + MON_PACKET_SIZE || out_len < 2 + MON_PACKET_SIZE) return ERROR_MON_BUFFER_TOO_SMALL;
    auto rq = Request<req_mon_reg>(REQ_MON_REG);
    rq.hmon = hmon;
    rq.position = position;
    rq.index = index;
    ans_header ans;
    USHORT rc = Channel_Call(CALL, &rq, sizeof rq, &ans, sizeof ans);
    const std::vector<mon_rule>& declared_rules = Declared_Rules();
    if (rc == NO_ERROR && !declared_rules.empty()) {
        // What this program's monitor takes; a server that refuses keeps
        // every record for the monitor to read first.
        std::vector<std::uint8_t> msg(sizeof(req_mon_rules) + declared_rules.size() * sizeof(mon_rule));
        auto rr = Request<req_mon_rules>(REQ_MON_RULES);
        rr.hmon = hmon;
        rr.count = static_cast<std::uint16_t>(declared_rules.size());
        std::memcpy(msg.data(), &rr, sizeof rr);
        std::memcpy(msg.data() + sizeof rr, declared_rules.data(), declared_rules.size() * sizeof(mon_rule));
        ans_header ra;
        (void)Channel_Call(CALL, msg.data(), msg.size(), &ra, sizeof ra);
    }
    if (rc == NO_ERROR) {
        static std::once_flag at_exit;
        std::call_once(at_exit, [] { std::atexit(Flush_Monitors); });
        std::lock_guard<std::mutex> g(mon_mutex);
        mon_binding b;
        b.in_buf = in_buf;
        b.out_buf = out_buf;
        b.hmon = hmon;
        b.passed.reserve(MON_READ_BATCH);
        mon_bindings.push_back(std::move(b));
    }
    return rc;
}

USHORT DosMonRead(std::uint8_t* in_buf, USHORT wait, void* record, USHORT* count) {
    if (!record || !count || wait > 1) return ERROR_INVALID_PARAMETER;
    if (*count < MON_PACKET_SIZE) return ERROR_MON_BUFFER_TOO_SMALL;
    static thread_local std::vector<std::uint8_t> msg;
    HMONITOR hmon;
    {
        std::lock_guard<std::mutex> g(mon_mutex);
        mon_binding* b = Binding_Of(in_buf, true);
        if (!b) return ERROR_MON_INVALID_HANDLE;
        hmon = b->hmon;
        if (!b->fetched.empty()) {
            Hand_Out(*b, b->fetched.front(), record);
            b->fetched.pop_front();
            *count = MON_PACKET_SIZE;
            if (b->last_copy) return NO_ERROR;  // nothing to report: it went on already
            ++b->taken;
            // Keys are reported before the caller has them; a run of text
            // goes in one report.
            if ((b->last.mon_flags & MONF_TEXT) && b->passed.size() < MON_READ_BATCH) {
                mon_pending.store(true, std::memory_order_release);
                return NO_ERROR;
            }
            return Report(*b);
        }
        // A read that does not wait goes on the call channel: the report
        // goes first, on the wait channel, where its order is kept.
        if (wait != 0) (void)Report(*b);
        auto rq = Request<req_mon_read>(REQ_MON_READ);
        rq.wait = wait;
        rq.max = MON_READ_BATCH;
        Fill_Report(*b, rq, msg);
        b->holding = false;
    }
    // On the heap, made at the first read and left unwritten: a static
    // thread-local array would be zeroed for every thread the program
    // starts, in every session's process, whether it reads or not.
    constexpr std::size_t ans_size = sizeof(ans_mon_read) + (MON_READ_BATCH - 1) * MON_PACKET_SIZE;
    static thread_local std::unique_ptr<std::uint8_t[]> ans_store;
    if (!ans_store) ans_store.reset(new std::uint8_t[ans_size]);
    std::uint8_t* const ans_buf = ans_store.get();
    std::size_t got = 0;
    // The server answers only when a record is there: this blocks without
    // spinning, on the wait channel, so other threads' calls go on.
    USHORT rc = Channel_Call(wait == 0 ? WAIT : CALL, msg.data(), msg.size(), ans_buf, ans_size, &got);
    if (rc != NO_ERROR) {
        *count = 0;
        return rc;
    }
    ans_mon_read ans;
    if (got < sizeof ans) return ERROR_SMG_SERVER_GONE;
    std::memcpy(&ans, ans_buf, sizeof ans);
    if (ans.count == 0 || ans.count > MON_READ_BATCH || got != sizeof ans + (ans.count - 1u) * MON_PACKET_SIZE)
        return ERROR_SMG_SERVER_GONE;
    mon_packet first;
    std::memcpy(&first, ans.record, MON_PACKET_SIZE);
    *count = MON_PACKET_SIZE;
    std::lock_guard<std::mutex> g(mon_mutex);
    mon_binding* b = Binding_Of(in_buf, true);
    if (!b || b->hmon != hmon) {
        first.mon_flags &= static_cast<std::uint16_t>(~MONF_COPY);
        std::memcpy(record, &first, MON_PACKET_SIZE);
        return NO_ERROR;
    }
    Hand_Out(*b, first, record);
    const std::uint8_t* p = ans_buf + sizeof ans;
    for (std::uint16_t k = 1; k < ans.count; ++k, p += MON_PACKET_SIZE) {
        mon_packet m;
        std::memcpy(&m, p, MON_PACKET_SIZE);
        b->fetched.push_back(m);
    }
    return NO_ERROR;
}

USHORT DosMonWrite(std::uint8_t* out_buf, const void* record, USHORT count) noexcept {
    if (!record) return ERROR_INVALID_PARAMETER;
    if (count < MON_PACKET_SIZE) return ERROR_MON_BUFFER_TOO_SMALL;
    {
        std::lock_guard<std::mutex> g(mon_mutex);
        mon_binding* b = Binding_Of(out_buf, false);
        if (!b) return ERROR_MON_INVALID_HANDLE;
        mon_packet rec;
        std::memcpy(&rec, record, MON_PACKET_SIZE);
        if (b->holding && Same_Record(record, b->last)) {
            b->holding = false;
            // A copy's pass-on is the server's already; any other goes with
            // the next read.
            if (b->last_copy) return NO_ERROR;
            b->passed.push_back(rec);
            b->resumed = true;
            if (b->passed.size() >= MON_READ_BATCH) return Report(*b);
            mon_pending.store(true, std::memory_order_release);
            return NO_ERROR;
        }
        // Any other record at once, behind what waits to be reported: on the
        // wait channel too, so it keeps its place among the pass-ons.
        b->passed.push_back(rec);
        return Report(*b);
    }
}

USHORT DosMonClose(HMONITOR hmon) noexcept {
    {
        std::lock_guard<std::mutex> g(mon_mutex);
        for (auto& b : mon_bindings)
            if (b.hmon == hmon) (void)Report(b);
    }
    auto rq = Request<req_mon_close>(REQ_MON_CLOSE);
    rq.hmon = hmon;
    ans_header ans;
    USHORT rc = Channel_Call(CALL, &rq, sizeof rq, &ans, sizeof ans);
    std::lock_guard<std::mutex> g(mon_mutex);
    std::erase_if(mon_bindings, [&](const mon_binding& b) { return b.hmon == hmon; });
    return rc;
}

USHORT VioGetMode(VIOMODEINFO* mode, USHORT) noexcept {
    Flush_Monitors();
    if (!mode || mode->cb < 2) return ERROR_VIO_INVALID_PARMS;
    auto rq = Bare(REQ_VIO_GET_MODE);
    ans_vio_mode ans = {};
    std::size_t got = 0;
    USHORT rc = Channel_Call(CALL, &rq, sizeof rq, &ans, sizeof ans, &got);
    if (rc != NO_ERROR) return rc;
    if (got < sizeof ans) return ERROR_SMG_SERVER_GONE;
    // Only the fields the caller has room for, as its length says.
    VIOMODEINFO full = {};
    full.cb = mode->cb;
    full.fbType = 1;  // text mode, colour
    full.color = 4;   // 16 colours
    full.col = ans.cols;
    full.row = ans.rows;
    full.hres = static_cast<USHORT>(ans.cols * 8);
    full.vres = static_cast<USHORT>(ans.rows * 16);
    std::size_t n = std::min<std::size_t>(mode->cb, sizeof full);
    std::memcpy(reinterpret_cast<std::uint8_t*>(mode) + 2, reinterpret_cast<const std::uint8_t*>(&full) + 2, n - 2);
    return NO_ERROR;
}

USHORT VioGetCurPos(USHORT* row, USHORT* col, USHORT) noexcept {
    Flush_Monitors();
    if (!row || !col) return ERROR_VIO_INVALID_PARMS;
    auto rq = Bare(REQ_VIO_GET_CUR_POS);
    ans_cur_pos ans = {};
    std::size_t got = 0;
    USHORT rc = Channel_Call(CALL, &rq, sizeof rq, &ans, sizeof ans, &got);
    if (rc != NO_ERROR) return rc;
    if (got < sizeof ans) return ERROR_SMG_SERVER_GONE;
    *row = ans.row;
    *col = ans.col;
    return NO_ERROR;
}

USHORT VioSetCurPos(USHORT row, USHORT col, USHORT) noexcept {
    Flush_Monitors();
    auto rq = Request<req_set_cur_pos>(REQ_VIO_SET_CUR_POS);
    rq.row = row;
    rq.col = col;
    return Channel_Post(&rq, sizeof rq);
}

USHORT VioReadCellStr(std::uint8_t* cells, ULONG* len, USHORT row, USHORT col, USHORT) noexcept {
    Flush_Monitors();
    if (!cells || !len) return ERROR_VIO_INVALID_PARMS;
    static thread_local std::vector<std::uint8_t> ans_buf;
    ans_buf.resize(sizeof(ans_read_cells) + CELL_CHUNK);
    ULONG want = *len & ~ULONG{1};
    ULONG done = 0;
    while (done < want) {
        auto rq = Request<req_read_cells>(REQ_VIO_READ_CELL_STR);
        rq.row = row;
        rq.col = col;
        rq.skip = done / 2;
        rq.len = std::min<ULONG>(want - done, CELL_CHUNK);
        std::size_t got = 0;
        USHORT rc = Channel_Call(CALL, &rq, sizeof rq, ans_buf.data(), ans_buf.size(), &got);
        if (rc != NO_ERROR) {
            *len = done;
            return rc;
        }
        ans_read_cells ans;
        if (got < sizeof ans) break;
        std::memcpy(&ans, ans_buf.data(), sizeof ans);
        ULONG n = std::min<ULONG>({ans.len, rq.len, static_cast<ULONG>(got - sizeof ans)});
        std::memcpy(cells + done, ans_buf.data() + sizeof ans, n);
        done += n;
        if (n < rq.len) break;  // the end of the screen
    }
    *len = done;
    return NO_ERROR;
}

USHORT VioWrtCellStr(const std::uint8_t* cells, ULONG len, USHORT row, USHORT col, USHORT) noexcept {
    Flush_Monitors();
    if (!cells && len) return ERROR_VIO_INVALID_PARMS;
    static thread_local std::vector<std::uint8_t> msg;
    len &= ~ULONG{1};
    for (ULONG done = 0; done < len;) {
        ULONG n = std::min<ULONG>(len - done, CELL_CHUNK);
        auto rq = Request<req_write_cells>(REQ_VIO_WRT_CELL_STR);
        rq.row = row;
        rq.col = col;
        rq.skip = done / 2;
        rq.len = n;
        msg.resize(sizeof rq + n);
        std::memcpy(msg.data(), &rq, sizeof rq);
        std::memcpy(msg.data() + sizeof rq, cells + done, n);
        if (USHORT rc = Channel_Post(msg.data(), msg.size()); rc != NO_ERROR) return rc;
        done += n;
    }
    return NO_ERROR;
}

namespace {

// The process's code page: what its character strings are.
std::atomic<USHORT> code_page{CP_PC};

USHORT Write_Chars(std::uint16_t type, const char* chars, USHORT len, USHORT row, USHORT col, std::uint8_t attr) {
    Flush_Monitors();
    if (!chars && len) return ERROR_VIO_INVALID_PARMS;
    static thread_local std::vector<std::uint8_t> msg;
    auto rq = Request<req_write_chars>(type);
    if (code_page.load(std::memory_order_relaxed) == CP_UTF8) rq.h.flags |= REQF_UTF8;
    rq.row = row;
    rq.col = col;
    rq.len = len;
    rq.attr = attr;
    msg.resize(sizeof rq + len);
    std::memcpy(msg.data(), &rq, sizeof rq);
    if (len) std::memcpy(msg.data() + sizeof rq, chars, len);
    return Channel_Post(msg.data(), msg.size());
}

USHORT Write_N(std::uint16_t type, std::uint8_t ch, std::uint8_t attr, USHORT times, USHORT row, USHORT col) {
    Flush_Monitors();
    auto rq = Request<req_write_n>(type);
    rq.row = row;
    rq.col = col;
    rq.times = times;
    rq.ch = ch;
    rq.attr = attr;
    return Channel_Post(&rq, sizeof rq);
}

}  // namespace

USHORT VioSetCp(USHORT reserved, USHORT cp, USHORT) noexcept {
    if (reserved != 0) return ERROR_VIO_INVALID_PARMS;
    if (cp != CP_PC && cp != CP_UTF8) return ERROR_VIO_BAD_CP;
    code_page.store(cp, std::memory_order_relaxed);
    return NO_ERROR;
}

USHORT VioGetCp(USHORT reserved, USHORT* cp, USHORT) noexcept {
    if (reserved != 0 || !cp) return ERROR_VIO_INVALID_PARMS;
    *cp = code_page.load(std::memory_order_relaxed);
    return NO_ERROR;
}

USHORT VioWrtCharStr(const char* chars, USHORT len, USHORT row, USHORT col, USHORT) noexcept {
    return Write_Chars(REQ_VIO_WRT_CHAR_STR, chars, len, row, col, 0);
}

USHORT VioWrtCharStrAtt(const char* chars, USHORT len, USHORT row, USHORT col, const std::uint8_t* attr,
                        USHORT) noexcept {
    if (!attr) return ERROR_VIO_INVALID_PARMS;
    return Write_Chars(REQ_VIO_WRT_CHAR_STR_ATT, chars, len, row, col, *attr);
}

USHORT VioWrtNCell(const std::uint8_t* cell, USHORT times, USHORT row, USHORT col, USHORT) noexcept {
    if (!cell) return ERROR_VIO_INVALID_PARMS;
    return Write_N(REQ_VIO_WRT_N_CELL, cell[0], cell[1], times, row, col);
}

USHORT VioWrtNChar(const char* ch, USHORT times, USHORT row, USHORT col, USHORT) noexcept {
    if (!ch) return ERROR_VIO_INVALID_PARMS;
    return Write_N(REQ_VIO_WRT_N_CHAR, static_cast<std::uint8_t>(*ch), 0, times, row, col);
}

USHORT VioWrtTTY(const char* text, USHORT len, USHORT) noexcept {
    Flush_Monitors();
    if (!text && len) return ERROR_VIO_INVALID_PARMS;
    // The first text starts the server: it then goes out on session 0's
    // pty, after everything printed before it.
    if (USHORT rc = platform::calls::Channel_Ensure(); rc != NO_ERROR) return rc;
    ::fflush(stdout);
    while (len > 0) {
        ssize_t n = ::write(STDOUT_FILENO, text, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ERROR_WRITE_FAULT;
        }
        text += n;
        len = static_cast<USHORT>(len - n);
    }
    return NO_ERROR;
}
