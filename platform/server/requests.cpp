#include "platform/server/requests.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api/kbdcalls.h"
#include "platform/api/status.h"
#include "platform/server/chain.h"
#include "platform/server/input.h"
#include "platform/server/loop.h"
#include "platform/server/server.h"
#include "platform/wire/protocol.h"

namespace platform::server {

namespace {

using namespace proto;

template <class T>
bool Take(const std::uint8_t* msg, std::size_t len, T& out, bool exact = true) {
    if (exact ? len != sizeof(T) : len < sizeof(T)) return false;
    std::memcpy(&out, msg, sizeof(T));
    return true;
}

// False when the program's end is gone.
bool Send(channel& ch, const void* data, std::size_t len) {
    if (!ch.fd) return false;
    // Blocking: the program reads its answers, and an answer must never be
    // lost or split.
    for (;;) {
        if (::send(ch.fd.get(), data, len, MSG_NOSIGNAL) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

ans_header Header_For(std::uint16_t type, std::uint32_t seq, std::uint16_t status) {
    ans_header a = {};
    a.version = VERSION;
    a.type = type;
    a.seq = seq;
    a.status = status;
    return a;
}

void Answer(channel& ch, const req_header& rh, std::uint16_t status) {
    if (rh.flags & REQF_NO_ANSWER) return;
    ans_header a = Header_For(rh.type, rh.seq, status);
    (void)Send(ch, &a, sizeof a);
}

template <class T>
bool Try_Answer_With(channel& ch, const req_header& rh, T& ans, std::uint16_t status) {
    if (rh.flags & REQF_NO_ANSWER) return true;
    ans.h = Header_For(rh.type, rh.seq, status);
    return Send(ch, &ans, sizeof ans);
}

template <class T>
void Answer_With(channel& ch, const req_header& rh, T& ans, std::uint16_t status) {
    (void)Try_Answer_With(ch, rh, ans, status);
}

std::uint16_t Check_Pos(const screen& scr, std::uint16_t row, std::uint16_t col) {
    if (row >= scr.rows) return ERROR_VIO_ROW;
    if (col >= scr.cols) return ERROR_VIO_COL;
    return NO_ERROR;
}

// Linear position of (row, col) + skip, or the screen's size when past it.
std::size_t Linear(const screen& scr, std::uint16_t row, std::uint16_t col, std::size_t skip) {
    std::size_t total = static_cast<std::size_t>(scr.rows) * static_cast<std::size_t>(scr.cols);
    std::size_t at = static_cast<std::size_t>(row) * static_cast<std::size_t>(scr.cols) + col;
    return std::min(total, at + skip);
}

// A run of cells drawn from (row, col) on, clipped at the row's end: a
// window never runs on into the next row of a narrow screen.
template <class F>
void Put_Run(server& sv, session& s, std::uint16_t row, std::uint16_t col, std::size_t count, F cell_at) {
    screen& scr = s.scr;
    std::size_t n = std::min(count, static_cast<std::size_t>(scr.cols) - col);
    for (std::size_t i = 0; i < n; ++i) {
        int c = col + static_cast<int>(i);
        Screen_Put(scr, row, c, cell_at(i, row, c));
    }
    Loop_Leave_Passthrough(sv);
}

// A wait is pending on ch: the call channel is not read meanwhile (its
// answers must not overtake the wait's), the wait channel is, for posts.
void Stop_Reading(server& sv, session& s, channel& ch) {
    if (&ch != &s.chan[1]) Loop_Watch_Channel(sv, s, ch, false);
}

}  // namespace

void Resume_Reading(server& sv, session& s, channel& ch) {
    if (&ch != &s.chan[1]) Loop_Watch_Channel(sv, s, ch, true);
}

namespace {

void Serve_Start(server& sv, session& s, channel& ch, const std::uint8_t* msg, std::size_t len) {
    req_start_session rq;
    if (!Take(msg, len, rq, false))
        return Answer(ch, req_header{VERSION, REQ_START_SESSION, 0, 0, 0}, ERROR_INVALID_PARAMETER);
    ans_start_session ans = {};
    std::size_t texts = static_cast<std::size_t>(rq.title_len) + rq.name_len + rq.inputs_len;
    if (len != sizeof rq + texts || rq.title_len > MAX_TEXT || rq.name_len > MAX_TEXT || rq.inputs_len > MAX_TEXT ||
        rq.fgbg > 1 || rq.related > 1)
        return Answer_With(ch, rq.h, ans, ERROR_INVALID_PARAMETER);
    const char* p = reinterpret_cast<const char*>(msg + sizeof rq);
    std::string_view title(p, rq.title_len);
    std::string_view name(p + rq.title_len, rq.name_len);
    std::string_view inputs(p + rq.title_len + rq.name_len, rq.inputs_len);
    if (name.empty() || name.find('\0') != std::string_view::npos || inputs.find('\0') != std::string_view::npos)
        return Answer_With(ch, rq.h, ans, ERROR_FILE_NOT_FOUND);
    std::uint16_t sid = 0;
    pid_t pid = -1;
    std::uint16_t rc = Loop_Start_Session(sv, s, title, name, inputs, rq.related == 1, rq.fgbg == 0, sid, pid);
    ans.sid = sid;
    ans.pid = rc == NO_ERROR ? static_cast<std::uint32_t>(pid) : 0;
    Answer_With(ch, rq.h, ans, rc);
}

void Serve_Kbd(server& sv, session& s, channel& ch, const req_kbd_char_in& rq) {
    s.kbd_reader = true;
    Input_Program_Ready(sv, s);
    if (!s.key_buffer.empty()) {
        ch.wait = {REQ_KBD_CHAR_IN, rq.h.seq, 0};
        // Taken only once it has reached the program.
        if (Answer_Record(sv, s, ch, s.key_buffer.front())) s.key_buffer.pop_front();
        return;
    }
    if (rq.wait != IO_WAIT) {
        ans_kbd_char_in ans = {};
        return Answer_With(ch, rq.h, ans, ERROR_KBD_NO_KEY);
    }
    ch.wait = {REQ_KBD_CHAR_IN, rq.h.seq, 0};
    Stop_Reading(sv, s, ch);
}

// What a read or REQ_MON_PASS reports before anything else: records taken,
// then records written on.
std::uint16_t Serve_Passed(server& sv, session& s, std::uint16_t hmon, std::uint16_t taken, std::uint16_t passed,
                           std::uint16_t flags, const std::uint8_t* tail, std::size_t tail_len) {
    if (passed > MON_READ_BATCH || tail_len != std::size_t{passed} * MON_PACKET_SIZE) return ERROR_INVALID_PARAMETER;
    int i = Chain_Find(s, hmon);
    if (i < 0 || !s.monitors[static_cast<std::size_t>(i)].registered) return ERROR_MON_INVALID_HANDLE;
    Chain_Taken(sv, s, hmon, taken);
    for (std::uint16_t k = 0; k < passed; ++k) {
        mon_packet rec;
        std::memcpy(&rec, tail + std::size_t{k} * MON_PACKET_SIZE, sizeof rec);
        // The chain may change under a record (a monitor behind leaving): the
        // writer's place is looked up each time.
        int at = Chain_Find(s, hmon);
        if (at < 0) break;
        Chain_Pass(sv, s, static_cast<std::size_t>(at) + 1, rec);
    }
    if ((flags & PASS_RESUMED) && passed > 0) {
        mon_packet last;
        std::memcpy(&last, tail + std::size_t{passed - 1u} * MON_PACKET_SIZE, sizeof last);
        Chain_Resumed(sv, s, hmon, last);
    }
    Chain_Deliver(sv, s);
    return NO_ERROR;
}

void Serve_Mon_Read(server& sv, session& s, channel& ch, const req_mon_read& rq, const std::uint8_t* tail,
                    std::size_t tail_len) {
    if (auto rc = Serve_Passed(sv, s, rq.hmon, rq.taken, rq.passed, rq.pass_flags, tail, tail_len); rc != NO_ERROR) {
        ans_mon_read ans = {};
        return Answer_With(ch, rq.h, ans, rc);
    }
    monitor& m = s.monitors[static_cast<std::size_t>(Chain_Find(s, rq.hmon))];
    std::size_t flying = Chain_In_Flight(sv, s, rq.hmon);
    if (m.queue.size() > flying) {
        // Only what is queued now goes, so a lone key is not held back and
        // as few as may be are held by the program when it dies.
        std::size_t n = std::min<std::size_t>({m.queue.size() - flying, rq.max, MON_READ_BATCH});
        ans_mon_read ans = {};
        ans.h = Header_For(REQ_MON_READ, rq.h.seq, NO_ERROR);
        ans.count = static_cast<std::uint16_t>(n);
        std::memcpy(sv.requests.out_msg, &ans, sizeof ans);
        auto at = m.queue.begin() + static_cast<std::ptrdiff_t>(flying);
        for (std::size_t k = 0; k < n; ++k) {
            std::memcpy(sv.requests.out_msg + sizeof ans - sizeof ans.record + k * sizeof ans.record,
                        &at[static_cast<std::ptrdiff_t>(k)], sizeof ans.record);
        }
        if (rq.h.flags & REQF_NO_ANSWER) return;
        // Taken only once it has reached the program: the first at once,
        // the rest when it says so. Copies went on down the chain already:
        // nothing is lost with them.
        if (!Send(ch, sv.requests.out_msg, sizeof ans + (n - 1) * sizeof ans.record)) return;
        Chain_Handed(s, rq.hmon, at[0]);
        std::size_t kept = 0;
        for (std::size_t k = 1; k < n; ++k) {
            const auto& e = at[static_cast<std::ptrdiff_t>(k)];
            if (!(e.mon_flags & MONF_COPY)) at[static_cast<std::ptrdiff_t>(kept++)] = e;
        }
        m.queue.erase(at + static_cast<std::ptrdiff_t>(kept), at + static_cast<std::ptrdiff_t>(n));
        Chain_Fetched(sv, s, rq.hmon, kept);
        return;
    }
    if (rq.wait != 0) {
        ans_mon_read ans = {};
        return Answer_With(ch, rq.h, ans, ERROR_KBD_NO_KEY);
    }
    ch.wait = {REQ_MON_READ, rq.h.seq, rq.hmon};
    Stop_Reading(sv, s, ch);
}

}  // namespace

std::size_t Vio_Cells_Fit(const screen& scr, std::size_t start, std::size_t count) {
    std::size_t total = static_cast<std::size_t>(scr.rows) * static_cast<std::size_t>(scr.cols);
    if (start >= total) return 0;
    return std::min(count, total - start);
}

bool Answer_Record(server& sv, session& s, channel& ch, const mon_packet& rec) {
    req_header rh = {VERSION, ch.wait.type, ch.wait.seq, 0, 0};
    std::uint16_t type = ch.wait.type;
    const std::uint16_t hmon = ch.wait.hmon;
    ch.wait = {};
    Resume_Reading(sv, s, ch);
    if (type == REQ_KBD_CHAR_IN) {
        ans_kbd_char_in ans = {};
        ans.chChar = rec.chChar;
        ans.chScan = rec.chScan;
        ans.fbStatus = rec.fbStatus ? rec.fbStatus : 0x40;
        ans.bNlsShift = rec.bNlsShift;
        ans.fsState = rec.fsState;
        ans.time = rec.time;
        return Try_Answer_With(ch, rh, ans, NO_ERROR);
    }
    ans_mon_read ans = {};
    ans.count = 1;
    std::memcpy(ans.record, &rec, sizeof ans.record);
    if (!Try_Answer_With(ch, rh, ans, NO_ERROR)) return false;
    Chain_Handed(s, hmon, rec);
    return true;
}

void Answer_Failure(server& sv, session& s, channel& ch, std::uint16_t status) {
    if (ch.wait.type == 0) return;
    req_header rh = {VERSION, ch.wait.type, ch.wait.seq, 0, 0};
    ch.wait = {};
    Resume_Reading(sv, s, ch);
    if (rh.type == REQ_KBD_CHAR_IN) {
        ans_kbd_char_in ans = {};
        Answer_With(ch, rh, ans, status);
    } else {
        ans_mon_read ans = {};
        Answer_With(ch, rh, ans, status);
    }
}

void Requests_Serve(server& sv, session& s, channel& ch, const std::uint8_t* msg, std::size_t len) {
    req_header h;
    if (!Take(msg, len, h, false)) {
        ans_header a = Header_For(0, 0, ERROR_INVALID_PARAMETER);
        (void)Send(ch, &a, sizeof a);
        return;
    }
    if (h.version != VERSION) return Answer(ch, h, ERROR_SMG_INVALID_CALL);
    // One wait at a time per channel; what a monitor hands on is posted on
    // the wait channel and served meanwhile (another thread's wait may be
    // pending there).
    if (ch.wait.type != 0 && h.type != REQ_MON_PASS) return Answer(ch, h, ERROR_SMG_INVALID_CALL);
    screen& scr = s.scr;
    switch (h.type) {
        case REQ_START_SESSION:
            return Serve_Start(sv, s, ch, msg, len);
        case REQ_SELECT_SESSION: {
            req_select_session rq;
            if (!Take(msg, len, rq)) return Answer(ch, h, ERROR_INVALID_PARAMETER);
            return Answer(ch, h, Loop_Select_Request(sv, s, rq.sid));
        }
        case REQ_SET_SESSION: {
            req_set_session rq;
            if (!Take(msg, len, rq)) return Answer(ch, h, ERROR_INVALID_PARAMETER);
            if (rq.length != 6 || rq.select_ind > 2 || rq.bond_ind > 2) return Answer(ch, h, ERROR_INVALID_PARAMETER);
            session* t = Find_Session(sv, rq.sid);
            if (!t) return Answer(ch, h, ERROR_SMG_SESSION_NOT_FOUND);
            if (!t->has_parent || t->parent_sid != s.sid) return Answer(ch, h, ERROR_SMG_INVALID_CALL);
            if (rq.bond_ind == 1) s.bound_sid = rq.sid;
            if (rq.bond_ind == 2 && s.bound_sid == rq.sid) s.bound_sid = 0;
            return Answer(ch, h, NO_ERROR);
        }
        case REQ_KBD_CHAR_IN: {
            req_kbd_char_in rq;
            if (!Take(msg, len, rq) || rq.wait > 1) return Answer(ch, h, ERROR_INVALID_PARAMETER);
            return Serve_Kbd(sv, s, ch, rq);
        }
        case REQ_MON_OPEN: {
            req_mon_open rq;
            ans_mon_open ans = {};
            if (!Take(msg, len, rq, false) || len != sizeof rq + rq.name_len)
                return Answer_With(ch, h, ans, ERROR_INVALID_PARAMETER);
            std::string name(reinterpret_cast<const char*>(msg + sizeof rq), rq.name_len);
            for (auto& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
            if (name != "KBD$") return Answer_With(ch, h, ans, ERROR_INVALID_NAME);
            std::uint16_t rc = Chain_Open(sv, s, ans.hmon);
            return Answer_With(ch, h, ans, rc);
        }
        case REQ_MON_REG: {
            req_mon_reg rq;
            if (!Take(msg, len, rq)) return Answer(ch, h, ERROR_INVALID_PARAMETER);
            // A program watches only its own session's keys.
            if (rq.index != -1 && rq.index != static_cast<std::int16_t>(s.sid))
                return Answer(ch, h, ERROR_INVALID_PARAMETER);
            const std::uint16_t rc = Chain_Register(s, rq.hmon, rq.position);
            if (rc == NO_ERROR) Input_Program_Ready(sv, s);
            return Answer(ch, h, rc);
        }
        case REQ_MON_READ: {
            req_mon_read rq;
            if (!Take(msg, len, rq, false) || rq.wait > 1 || rq.max == 0 || rq.max > MON_READ_BATCH) {
                ans_mon_read ans = {};
                return Answer_With(ch, h, ans, ERROR_INVALID_PARAMETER);
            }
            return Serve_Mon_Read(sv, s, ch, rq, msg + sizeof rq, len - sizeof rq);
        }
        case REQ_MON_WRITE: {
            req_mon_write rq;
            if (!Take(msg, len, rq)) return Answer(ch, h, ERROR_INVALID_PARAMETER);
            int i = Chain_Find(s, rq.hmon);
            if (i < 0 || !s.monitors[static_cast<std::size_t>(i)].registered)
                return Answer(ch, h, ERROR_MON_INVALID_HANDLE);
            mon_packet rec;
            std::memcpy(&rec, rq.record, sizeof rec);
            // The pty is written once per batch of requests (After_Batch).
            Chain_Pass(sv, s, static_cast<std::size_t>(i) + 1, rec);
            Chain_Deliver(sv, s);
            return Answer(ch, h, NO_ERROR);
        }
        case REQ_MON_RULES: {
            req_mon_rules rq;
            if (!Take(msg, len, rq, false) || rq.count > MON_RULES_MAX ||
                len != sizeof rq + rq.count * sizeof(mon_rule))
                return Answer(ch, h, ERROR_INVALID_PARAMETER);
            consume_rule rules[MON_RULES_MAX];
            for (std::uint16_t k = 0; k < rq.count; ++k) {
                mon_rule r;
                std::memcpy(&r, msg + sizeof rq + k * sizeof r, sizeof r);
                rules[k] = {r.fs_mask, r.fs_value, r.dd_mask, r.dd_value, r.word_mask, r.word_value};
            }
            return Answer(ch, h, Chain_Rules(s, rq.hmon, rules, rq.count));
        }
        case REQ_MON_PASS: {
            req_mon_pass rq;
            if (!Take(msg, len, rq, false)) return Answer(ch, h, ERROR_INVALID_PARAMETER);
            return Answer(
                ch, h,
                Serve_Passed(sv, s, rq.hmon, rq.taken, rq.passed, rq.pass_flags, msg + sizeof rq, len - sizeof rq));
        }
        case REQ_MON_CLOSE: {
            req_mon_close rq;
            if (!Take(msg, len, rq)) return Answer(ch, h, ERROR_INVALID_PARAMETER);
            return Answer(ch, h, Chain_Close(sv, s, rq.hmon));
        }
        case REQ_VIO_GET_MODE: {
            ans_vio_mode ans = {};
            if (len != sizeof h) return Answer_With(ch, h, ans, ERROR_INVALID_PARAMETER);
            ans.rows = static_cast<std::uint16_t>(scr.rows);
            ans.cols = static_cast<std::uint16_t>(scr.cols);
            return Answer_With(ch, h, ans, NO_ERROR);
        }
        case REQ_VIO_GET_CUR_POS: {
            ans_cur_pos ans = {};
            if (len != sizeof h) return Answer_With(ch, h, ans, ERROR_INVALID_PARAMETER);
            int r, c;
            Screen_Cursor_Read(scr, r, c);
            ans.row = static_cast<std::uint16_t>(r);
            ans.col = static_cast<std::uint16_t>(c);
            return Answer_With(ch, h, ans, NO_ERROR);
        }
        case REQ_VIO_SET_CUR_POS: {
            req_set_cur_pos rq;
            if (!Take(msg, len, rq)) return Answer(ch, h, ERROR_INVALID_PARAMETER);
            if (auto rc = Check_Pos(scr, rq.row, rq.col); rc != NO_ERROR) return Answer(ch, h, rc);
            Screen_Set_Cursor(scr, rq.row, rq.col);
            Loop_Leave_Passthrough(sv);
            return Answer(ch, h, NO_ERROR);
        }
        case REQ_VIO_READ_CELL_STR: {
            req_read_cells rq;
            ans_read_cells ans = {};
            if (!Take(msg, len, rq) || rq.len > CELL_CHUNK) return Answer_With(ch, h, ans, ERROR_INVALID_PARAMETER);
            if (auto rc = Check_Pos(scr, rq.row, rq.col); rc != NO_ERROR) return Answer_With(ch, h, ans, rc);
            // Nothing of the output needs taking in first: the window drawn
            // after the read stays above whatever comes, and the restore shows it.
            std::size_t start = Linear(scr, rq.row, rq.col, rq.skip);
            std::size_t n = Vio_Cells_Fit(scr, start, rq.len / 2);
            sv.requests.cell_buf.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                std::size_t at = start + i;
                sv.requests.cell_buf[i] = Screen_Read(scr, static_cast<int>(at / static_cast<std::size_t>(scr.cols)),
                                                      static_cast<int>(at % static_cast<std::size_t>(scr.cols)));
            }
            Screen_Save_Read(scr, start, sv.requests.cell_buf.data(), n);
            if (h.flags & REQF_NO_ANSWER) return;
            ans.h = Header_For(h.type, h.seq, NO_ERROR);
            ans.len = static_cast<std::uint32_t>(n * 2);
            std::memcpy(sv.requests.out_msg, &ans, sizeof ans);
            std::uint8_t* out = sv.requests.out_msg + sizeof ans;
            for (std::size_t i = 0; i < n; ++i) {
                out[2 * i] = sv.requests.cell_buf[i].ch;
                out[2 * i + 1] = sv.requests.cell_buf[i].attr;
            }
            (void)Send(ch, sv.requests.out_msg, sizeof ans + n * 2);
            return;
        }
        case REQ_VIO_WRT_CELL_STR: {
            req_write_cells rq;
            if (!Take(msg, len, rq, false) || rq.len > CELL_CHUNK || len != sizeof rq + rq.len)
                return Answer(ch, h, ERROR_INVALID_PARAMETER);
            if (auto rc = Check_Pos(scr, rq.row, rq.col); rc != NO_ERROR) return Answer(ch, h, rc);
            const std::uint8_t* cells = msg + sizeof rq;
            std::size_t start = Linear(scr, rq.row, rq.col, rq.skip);
            std::size_t n = Vio_Cells_Fit(scr, start, rq.len / 2);
            sv.requests.cell_buf.resize(n);
            for (std::size_t i = 0; i < n; ++i) sv.requests.cell_buf[i] = pc_cell{cells[2 * i], cells[2 * i + 1]};
            Screen_Restore_Cells(scr, start, sv.requests.cell_buf.data(), n);
            Loop_Leave_Passthrough(sv);
            return Answer(ch, h, NO_ERROR);
        }
        case REQ_VIO_WRT_CHAR_STR:
        case REQ_VIO_WRT_CHAR_STR_ATT: {
            req_write_chars rq;
            if (!Take(msg, len, rq, false) || len != sizeof rq + rq.len) return Answer(ch, h, ERROR_INVALID_PARAMETER);
            if (auto rc = Check_Pos(scr, rq.row, rq.col); rc != NO_ERROR) return Answer(ch, h, rc);
            const std::uint8_t* chars = msg + sizeof rq;
            bool keep = h.type == REQ_VIO_WRT_CHAR_STR;
            if (h.flags & REQF_UTF8) {
                Screen_Put_Text(scr, rq.row, rq.col, {reinterpret_cast<const char*>(chars), rq.len}, rq.attr, keep);
                Loop_Leave_Passthrough(sv);
                return Answer(ch, h, NO_ERROR);
            }
            Put_Run(sv, s, rq.row, rq.col, rq.len, [&](std::size_t i, int r, int c) {
                return pc_cell{chars[i], keep ? Screen_Read(scr, r, c).attr : rq.attr};
            });
            return Answer(ch, h, NO_ERROR);
        }
        case REQ_VIO_WRT_N_CELL:
        case REQ_VIO_WRT_N_CHAR: {
            req_write_n rq;
            if (!Take(msg, len, rq)) return Answer(ch, h, ERROR_INVALID_PARAMETER);
            if (auto rc = Check_Pos(scr, rq.row, rq.col); rc != NO_ERROR) return Answer(ch, h, rc);
            bool keep = h.type == REQ_VIO_WRT_N_CHAR;
            Put_Run(sv, s, rq.row, rq.col, rq.times, [&](std::size_t, int r, int c) {
                return pc_cell{rq.ch, keep ? Screen_Read(scr, r, c).attr : rq.attr};
            });
            return Answer(ch, h, NO_ERROR);
        }
        default:
            return Answer(ch, h, ERROR_SMG_INVALID_CALL);
    }
}

namespace {

// The program's end is gone: the records it reported taken from a fetched
// batch, still unread on the wait channel, leave their queues before its
// monitors do, or they would go on down the chain a second time; the
// records it wrote on go on. Nothing else it left there is served.
void Drain_Wait(server& sv, session& s) {
    channel& ch = s.chan[1];
    while (ch.fd) {
        ssize_t n = ::recv(ch.fd.get(), sv.requests.in_msg, sizeof sv.requests.in_msg, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        req_mon_pass rq;
        if (Take(sv.requests.in_msg, static_cast<std::size_t>(n), rq, false) && rq.h.version == VERSION &&
            rq.h.type == REQ_MON_PASS)
            (void)Serve_Passed(sv, s, rq.hmon, rq.taken, rq.passed, rq.pass_flags, sv.requests.in_msg + sizeof rq,
                               static_cast<std::size_t>(n) - sizeof rq);
    }
}

void Close_Channels(server& sv, session& s) {
    Drain_Wait(sv, s);
    Loop_Close_Channels(sv, s);
}

}  // namespace

void Requests_Read(server& sv, session& s, int which) {
    channel& ch = s.chan[which];
    for (int i = 0; i < REQUESTS_PER_WAKE && ch.fd && (ch.wait.type == 0 || which == 1); ++i) {
        ssize_t n = ::recv(ch.fd.get(), sv.requests.in_msg, sizeof sv.requests.in_msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            Close_Channels(sv, s);
            return;
        }
        if (n == 0) {
            Close_Channels(sv, s);
            return;
        }
        if (static_cast<std::size_t>(n) > MAX_MESSAGE) {
            // Too long for any request: answer with what the header says.
            req_header h;
            std::memcpy(&h, sv.requests.in_msg, sizeof h);
            h.flags = 0;
            Answer(ch, h, ERROR_INVALID_PARAMETER);
            continue;
        }
        const bool was_waiting = ch.wait.type != 0;
        try {
            Requests_Serve(sv, s, ch, sv.requests.in_msg, static_cast<std::size_t>(n));
        } catch (const std::bad_alloc&) {
            // The caller gets its answer all the same: it would wait for ever.
            Loop_Short_Of_Memory(sv);
            req_header h;
            std::memcpy(&h, sv.requests.in_msg, sizeof h);
            Answer(ch, h, ERROR_NOT_ENOUGH_MEMORY);
        }
        // A read that now waits is almost always the last message: no
        // second call to learn that nothing follows (the channel stays
        // watched, so what does follow is read in the next round).
        if (!was_waiting && ch.wait.type != 0) return;
    }
}

}  // namespace platform::server
