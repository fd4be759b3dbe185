// The fake platform's state and calls. See platform_fake.h.
#include "tests/fake/platform_fake.h"
#include "platform/base/char_width.h"
#include "platform/base/cp437.h"
#include "platform/client/terminal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace fake {

// Most of the faked calls push one entry, the name and usually the arguments, as in
// "DosSleep(50)", before doing their work, so a call that fails is still recorded. DosMonRead,
// DosMonWrite, DosMonClose, VioGetCurPos, VioReadCellStr, VioSetCp and VioGetCp leave no entry.
std::vector<std::string> calls;
USHORT alloc_shr_status = NO_ERROR;
std::string attach_socket_refused;
USHORT get_shr_status = NO_ERROR;
std::function<void(HSEM, LONG)> on_sem_wait;
// How much pretended waiting DosSemWait allows in a row on one semaphore before it ends the
// script. No real time passes; idle_ms adds up the timeouts asked for.
LONG idle_limit_ms = 10000;
LONG idle_ms = 0;
std::vector<started_session> started;
std::function<USHORT(const STARTDATA&, USHORT*, USHORT*)> on_start_session;
std::set<USHORT> gone_sids;
USHORT select_status = NO_ERROR;
std::deque<KBDKEYINFO> kbd_keys;
std::deque<mon_packet> mon_input;
std::vector<mon_packet> mon_output;
// Called by DosMonRead when mon_input has run dry. It may push more packets; if the queue is still
// empty afterwards, the script ends.
std::function<void()> on_mon_empty;
int rows = 25, cols = 80;
// Two bytes a cell, character then attribute, row after row. uni and half run beside it with one
// entry a cell, so the three must be resized together, as Reset_Screen does.
std::vector<std::uint8_t> cells;
int cursor_row = 0, cursor_col = 0;
std::string tty;
std::size_t vio_writes = 0;
USHORT code_page = CP_PC;
// The UTF-8 text of a cell whose character the PC byte in cells cannot show by itself. Empty means
// the byte is what is shown.
std::vector<std::string> uni;
// 0 for a cell of its own, 1 for the left half of a wide character, 2 for its right half.
std::vector<std::uint8_t> half;
// DosCreateThread only stores the function here and never runs it, so everything stays on one
// thread and the caller decides when the body runs.
void (*thread_fn)() = nullptr;
std::function<USHORT(const char*, RESULTCODES*, const char*)> on_exec;
std::function<USHORT(RESULTCODES*)> on_cwait;
bool fail_alloc_seg = false;

namespace {

// The block lives in a 4-byte aligned buffer, like the real page-aligned mapping.
alignas(4096) std::uint8_t block_bytes[SHMEM_SIZE];
constexpr SEL BLOCK_SEL = 1;

// Owns the memory behind each selector DosAllocSeg handed out. Selectors start at 2 to stay clear
// of BLOCK_SEL.
std::map<SEL, std::unique_ptr<std::uint8_t[]>> segments;
SEL next_sel = 2;
int starts = 0;

// Semaphores are told apart by address: the two inside the shared block get their names in the
// log, any other is plain "sem".
std::string Sem_Name(HSEM sem) {
    auto& b = Block();
    if (sem == &b.wake_sem) return "wake_sem";
    if (sem == &b.start_sem) return "start_sem";
    return "sem";
}

void Log(std::string text) { calls.push_back(std::move(text)); }

std::string Hex(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

// Cells a write may touch: from (row, col) on, running on from row to row,
// clipped to the screen. Returns the first cell index and how many fit.
std::pair<std::size_t, std::size_t> Span(USHORT row, USHORT col, std::size_t n) {
    // On a screen of 25 by 80, five cells from row 24, column 78 give first 1998 and, of 2000 in
    // total, a count of 2. A start off the screen gives a count of 0, which makes the callers'
    // copies and loops do nothing.
    if (row >= rows || col >= cols) return {0, 0};
    std::size_t first = static_cast<std::size_t>(row) * cols + col;
    std::size_t total = static_cast<std::size_t>(rows) * cols;
    return {first, std::min(n, total - first)};
}

// The vectors start out empty, so the first call that needs the screen builds it, as does one made
// after rows or cols were changed to another total. The rebuild also homes the cursor and zeroes
// vio_writes, which is why the writing calls come here before they count themselves.
void Ensure_Screen() {
    if (cells.size() != static_cast<std::size_t>(rows) * cols * 2) Reset_Screen(rows, cols);
}

// What a VioReadCellStr from the first cell read, for the restore.
std::vector<std::uint8_t> save_cells;
// Copies of uni and half for the whole screen, while save_cells holds only the bytes that were
// read; its size therefore bounds what may be restored.
std::vector<std::string> save_uni;
std::vector<std::uint8_t> save_half;

// Cells [first, first + n) written as PC cells.
void Plain(std::size_t first, std::size_t n) {
    // Drops only the text and the half marks; the bytes are the caller's to write. The other half
    // of a wide character cut in two here keeps its mark, and Shown_At sorts that out.
    for (std::size_t i = first; i < first + n; ++i) {
        uni[i].clear();
        half[i] = 0;
    }
}

// A null attr leaves the cell's colour as it was, which is how VioWrtCharStr differs from
// VioWrtCharStrAtt.
void Put_Cell(std::size_t i, std::uint8_t ch, const std::uint8_t* attr) {
    cells[i * 2] = ch;
    if (attr) cells[i * 2 + 1] = *attr;
}

// A UTF-8 string from (row, col), clipped at the row's end, as the server
// places it: each character at its width; a control character or one a PC
// glyph shows is that PC cell; a wide one without room is a blank.
void Put_Text(const char* s, USHORT len, USHORT row, USHORT col, const std::uint8_t* attr) {
    // The index and the column c advance together, and the loop ends on c, so text never runs on
    // into the next row as it does through Span.
    if (row >= rows || col >= cols) return;
    std::string_view text(s, len);
    std::size_t at = static_cast<std::size_t>(row) * cols + col;
    int c = col;
    while (!text.empty() && c < cols) {
        // One unit of text may hold more than one code point. Only the first is decoded, to choose
        // the PC byte; the whole unit's bytes are kept for uni.
        const platform::text_char tc = platform::Text_Char(text);
        const std::string_view bytes = text.substr(0, static_cast<std::size_t>(tc.bytes));
        platform::utf8_char u = platform::Utf8_Decode(bytes);
        // Bytes that do not decode are taken as the replacement character.
        if (u.len == 0) u = {platform::utf8_replacement, 1};
        Plain(at, 1);
        if (u.cp < 0x20 || u.cp == 0x7F) {
            Put_Cell(at, static_cast<std::uint8_t>(u.cp), attr);
        } else if (tc.cells == 2 && c + 1 >= cols) {
            Put_Cell(at, ' ', attr);
        } else {
            // A character of no width is placed over a blank, so its byte is that of a space.
            const std::uint8_t byte = platform::Cp437_Of(platform::Char_Width(u.cp) == 0 ? U' ' : u.cp);
            Put_Cell(at, byte, attr);
            // The byte alone will do only if the unit is a single code point, one cell wide, and
            // the byte's glyph is that very character. Checking back through the glyph table
            // catches characters for which Cp437_Of can give no exact match.
            const bool glyph = tc.bytes == u.len && tc.cells == 1 && platform::cp437_glyph[byte] == u.cp;
            if (!glyph) {
                // The space gives a character of no width something to sit on when the text is
                // read back.
                uni[at] = platform::Char_Width(u.cp) == 0 ? " " + std::string(bytes) : std::string(bytes);
                if (tc.cells == 2) {
                    half[at] = 1;
                    Plain(at + 1, 1);
                    // The cell to the right exists, since a wide character in the last column was
                    // turned into a blank above. Without an attr the cell gets its own attribute
                    // back, so its colour stays.
                    Put_Cell(at + 1, ' ', attr ? attr : &cells[at * 2 + 1]);
                    half[at + 1] = 2;
                }
            }
        }
        at += static_cast<std::size_t>(tc.cells);
        c += tc.cells;
        text.remove_prefix(static_cast<std::size_t>(tc.bytes));
    }
}

}  // namespace

// Matching is by prefix, so the opening bracket matters: "VioWrtCharStr" also counts
// VioWrtCharStrAtt, while "VioWrtCharStr(" does not.
std::size_t Count_Calls(const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        calls.begin(), calls.end(), [&](const std::string& c) { return c.compare(0, prefix.size(), prefix) == 0; }));
}

// The block is laid over raw bytes, with no constructor run; Reset gives it its starting state by
// zeroing them.
shmem_block& Block() { return *reinterpret_cast<shmem_block*>(block_bytes); }

void Push_Chars(const std::string& chars) {
    // Taken as unsigned char so that bytes from 0x80 up are not sign-extended. The fields not set
    // here stay zero.
    for (unsigned char c : chars) {
        KBDKEYINFO k{};
        k.chChar = c;
        k.fbStatus = 0x40;
        kbd_keys.push_back(k);
    }
}

mon_packet Key(std::uint16_t key_word, std::uint16_t fs_state, std::uint16_t dd_flags) {
    mon_packet p{};
    // The low byte is the character and the high byte the scan code: 0x1E61 gives chChar 0x61 and
    // chScan 0x1E.
    p.chChar = static_cast<std::uint8_t>(key_word & 0xFF);
    p.chScan = static_cast<std::uint8_t>(key_word >> 8);
    p.fbStatus = 0x40;
    p.fsState = fs_state;
    p.DDFlags = dd_flags;
    return p;
}

void Push_Key(std::uint16_t key_word, std::uint16_t fs_state, std::uint16_t dd_flags) {
    mon_input.push_back(Key(key_word, fs_state, dd_flags));
}

void Reset_Screen(int r, int c, std::uint8_t ch, std::uint8_t attr) {
    rows = r;
    cols = c;
    cells.assign(static_cast<std::size_t>(rows) * cols * 2, 0);
    uni.assign(static_cast<std::size_t>(rows) * cols, std::string());
    half.assign(static_cast<std::size_t>(rows) * cols, 0);
    // Without this, a later VioWrtCellStr could match bytes read from the old screen and bring
    // back text that no longer belongs there.
    save_cells.clear();
    for (std::size_t i = 0; i < cells.size(); i += 2) {
        cells[i] = ch;
        cells[i + 1] = attr;
    }
    cursor_row = cursor_col = 0;
    vio_writes = 0;
}

// Row and column are not checked, so they must lie on the screen; the same goes for Attr_At.
std::uint8_t Char_At(int row, int col) {
    Ensure_Screen();
    return cells[(static_cast<std::size_t>(row) * cols + col) * 2];
}

std::uint8_t Attr_At(int row, int col) {
    Ensure_Screen();
    return cells[(static_cast<std::size_t>(row) * cols + col) * 2 + 1];
}

// Gives the raw bytes, cut at the row's end. For a cell with an entry in uni that is only the byte
// standing in for it; Shown_At gives the text itself.
std::string Text_At(int row, int col, int n) {
    std::string s;
    for (int i = 0; i < n && col + i < cols; ++i) s += static_cast<char>(Char_At(row, col + i));
    return s;
}

// The count n is in cells, not bytes or characters: with a wide character in columns 5 and 6,
// asking for two cells from column 5 returns that one character.
std::string Shown_At(int row, int col, int n) {
    Ensure_Screen();
    std::string s;
    for (int c = col; c < col + n && c < cols; ++c) {
        const std::size_t i = static_cast<std::size_t>(row) * cols + c;
        // The left half has already given the whole character. A right half whose left was written
        // over is not skipped and shows its own byte, a blank.
        if (half[i] == 2 && c > 0 && half[i - 1] == 1) continue;
        if (half[i] == 1 && (c + 1 >= cols || half[i + 1] != 2)) {
            s += ' ';  // its right half was written over
            continue;
        }
        if (!uni[i].empty()) {
            s += uni[i];
            continue;
        }
        const std::uint8_t b = cells[i * 2];
        // Four bytes hold any UTF-8 character. A zero byte is shown as a blank.
        char u[4];
        s.append(u, static_cast<std::size_t>(platform::Utf8_Encode(b == 0 ? U' ' : platform::cp437_glyph[b], u)));
    }
    return s;
}

// Puts the state back so that one test does not see another's. Zeroing the block also leaves its
// semaphores clear, since a cell of 0 means clear, and restarting the counters makes the next
// segment 2 and the next session 101.
void Reset() {
    code_page = CP_PC;
    calls.clear();
    alloc_shr_status = get_shr_status = NO_ERROR;
    attach_socket_refused.clear();
    on_sem_wait = nullptr;
    idle_limit_ms = 10000;
    idle_ms = 0;
    started.clear();
    on_start_session = nullptr;
    gone_sids.clear();
    select_status = NO_ERROR;
    kbd_keys.clear();
    mon_input.clear();
    mon_output.clear();
    on_mon_empty = nullptr;
    Reset_Screen(25, 80);
    tty.clear();
    thread_fn = nullptr;
    on_exec = nullptr;
    on_cwait = nullptr;
    fail_alloc_seg = false;
    std::memset(block_bytes, 0, sizeof block_bytes);
    segments.clear();
    next_sel = 2;
    starts = 0;
}

}  // namespace fake

using namespace fake;

// ---- kernel: shared memory, segments, semaphores ----

void* MAKEP(SEL sel, USHORT off) noexcept {
    // The block has a fixed selector and no entry in segments. An unknown or freed selector gives
    // null; the offset is not checked against the segment's size.
    if (sel == BLOCK_SEL) return block_bytes + off;
    auto it = segments.find(sel);
    return it == segments.end() ? nullptr : it->second.get() + off;
}

USHORT DosAllocShrSeg(USHORT size, const char* name, SEL* sel) noexcept {
    Log(std::string("DosAllocShrSeg(") + std::to_string(size) + "," + name + ")");
    // On failure the caller's selector is left untouched.
    if (alloc_shr_status == NO_ERROR) *sel = BLOCK_SEL;
    return alloc_shr_status;
}

USHORT DosGetShrSeg(const char* name, SEL* sel) noexcept {
    Log(std::string("DosGetShrSeg(") + name + ")");
    // The same selector as DosAllocShrSeg gives, so whoever creates the block and whoever opens it
    // by name work on the same memory. The name is only logged.
    if (get_shr_status == NO_ERROR) *sel = BLOCK_SEL;
    return get_shr_status;
}

USHORT DosAllocSeg(USHORT size, SEL* sel, USHORT flags) noexcept {
    Log("DosAllocSeg(" + std::to_string(size) + "," + std::to_string(flags) + ")");
    if (fail_alloc_seg) return ERROR_NOT_ENOUGH_MEMORY;
    *sel = next_sel++;
    // A size of 0 stands for 65536, which a USHORT cannot hold. make_unique zeroes the memory.
    segments[*sel] = std::make_unique<std::uint8_t[]>(size ? size : 65536);
    return NO_ERROR;
}

USHORT DosFreeSeg(SEL sel) noexcept {
    Log("DosFreeSeg");
    // erase returns how many entries went, so freeing a selector twice, or freeing the shared
    // block's, gives the error.
    return segments.erase(sel) ? NO_ERROR : ERROR_INVALID_HANDLE;
}

USHORT DosSemSet(HSEM sem) noexcept {
    Log("DosSemSet(" + Sem_Name(sem) + ")");
    sem->cell = 1;
    return NO_ERROR;
}

USHORT DosSemClear(HSEM sem) noexcept {
    Log("DosSemClear(" + Sem_Name(sem) + ")");
    sem->cell = 0;
    return NO_ERROR;
}

// Never blocks: it succeeds, reports a timeout at once, or throws script_ended to break out of a
// loop that would otherwise wait for ever. It is not noexcept, and neither are the other calls
// that throw, because an exception leaving a noexcept function ends the program.
USHORT DosSemWait(HSEM sem, LONG timeout_ms) {
    Log("DosSemWait(" + Sem_Name(sem) + "," + std::to_string(timeout_ms) + ")");
    static HSEM idle_sem = nullptr;
    // Runs before the semaphore is looked at, so the hook can play the other side and clear it in
    // time for this very wait.
    if (on_sem_wait) on_sem_wait(sem, timeout_ms);
    // Only waits in a row on the same semaphore add up; turning to another starts the count again.
    if (sem != idle_sem) idle_ms = 0;
    idle_sem = sem;
    if (sem->cell == 0) {
        idle_ms = 0;
        return NO_ERROR;
    }
    // With the limit at 10000 and waits of 500 ms, twenty waits time out and the twenty-first
    // throws. An endless wait on a set semaphore throws at once, as nothing else is running that
    // could clear it.
    if (timeout_ms == -1 || idle_ms >= idle_limit_ms) throw script_ended{};
    idle_ms += timeout_ms;
    return ERROR_SEM_TIMEOUT;
}

// ---- kernel: processes, threads, signals, misc ----

USHORT DosExecPgm(char*, SHORT, USHORT exec_flags, const char* args, const char*, RESULTCODES* res,
                  const char* pgm) noexcept {
    Log(std::string("DosExecPgm(") + std::to_string(exec_flags) + "," + pgm + ")");
    // The hook takes over the whole result, filling in res itself. Without it the program gets the
    // made-up process id 4242, the same one DosCWait reports as ended.
    if (on_exec) return on_exec(args, res, pgm);
    res->codeTerminate = 4242;
    res->codeResult = 0;
    return NO_ERROR;
}

USHORT DosCWait(USHORT action, USHORT option, RESULTCODES* res, PID* pid_out, PID pid) noexcept {
    Log("DosCWait(" + std::to_string(action) + "," + std::to_string(option) + "," + std::to_string(pid) + ")");
    // The hook is given only res, so with one set pid_out stays as the caller had it.
    if (on_cwait) return on_cwait(res);
    res->codeTerminate = 0;
    res->codeResult = 0;
    *pid_out = 4242;
    return NO_ERROR;
}

USHORT DosCreateThread(void (*fn)(), TID* tid, std::uint8_t*) noexcept {
    Log("DosCreateThread");
    thread_fn = fn;
    *tid = 2;
    return NO_ERROR;
}

USHORT DosSetPrty(USHORT scope, USHORT prty_class, SHORT delta, USHORT id) noexcept {
    Log("DosSetPrty(" + std::to_string(scope) + "," + std::to_string(prty_class) + "," + std::to_string(delta) + "," +
        std::to_string(id) + ")");
    return NO_ERROR;
}

USHORT DosSetSigHandler(PFNSIGHANDLER, PFNSIGHANDLER*, USHORT*, USHORT action, USHORT sig) noexcept {
    Log("DosSetSigHandler(" + std::to_string(action) + "," + std::to_string(sig) + ")");
    return NO_ERROR;
}

USHORT DosSleep(ULONG ms) noexcept {
    Log("DosSleep(" + std::to_string(ms) + ")");
    return NO_ERROR;
}

USHORT DosSetVerify(USHORT on) noexcept {
    Log("DosSetVerify(" + std::to_string(on) + ")");
    return NO_ERROR;
}

void DosExit(USHORT action, USHORT result) {
    Log("DosExit(" + std::to_string(action) + "," + std::to_string(result) + ")");
    std::fflush(stdout);
    // Thrown in place of ending the process, so the test can catch it and look at the result code.
    // Code after the call is not reached, just as with a real exit.
    throw exit_called{result};
}

// ---- sessions ----

USHORT DosStartSession(const STARTDATA* sd, USHORT* sid, USHORT* pid) noexcept {
    Log("DosStartSession");
    // The strings are copied, since the caller's STARTDATA may not outlive the call, and null
    // pointers become empty strings. Recording comes before the hook, so refused starts are listed
    // too.
    started.push_back({sd->PgmTitle ? sd->PgmTitle : "", sd->PgmName ? sd->PgmName : "",
                       sd->PgmInputs ? sd->PgmInputs : "", sd->FgBg, sd->Related});
    if (on_start_session) return on_start_session(*sd, sid, pid);
    // The first session gets id 101 and process 201, the next 102 and 202. Starts answered by the
    // hook are not counted.
    ++starts;
    *sid = static_cast<USHORT>(100 + starts);
    *pid = static_cast<USHORT>(200 + starts);
    return NO_ERROR;
}

USHORT DosSelectSession(USHORT sid, ULONG) noexcept {
    Log("DosSelectSession(" + std::to_string(sid) + ")");
    // A session listed in gone_sids is reported as missing whatever select_status says.
    if (gone_sids.count(sid)) return ERROR_SMG_SESSION_NOT_FOUND;
    return select_status;
}

USHORT DosSetSession(USHORT sid, const STATUSDATA* sd) noexcept {
    Log("DosSetSession(" + std::to_string(sid) + "," + std::to_string(sd->Length) + "," +
        std::to_string(sd->SelectInd) + "," + std::to_string(sd->BondInd) + ")");
    if (gone_sids.count(sid)) return ERROR_SMG_SESSION_NOT_FOUND;
    return NO_ERROR;
}

// ---- keyboard and monitors ----

USHORT KbdCharIn(KBDKEYINFO* key, USHORT wait, USHORT) {
    Log("KbdCharIn(" + std::to_string(wait) + ")");
    // An empty queue ends the script whatever wait asks for; that argument is only logged.
    if (kbd_keys.empty()) throw script_ended{};
    *key = kbd_keys.front();
    kbd_keys.pop_front();
    return NO_ERROR;
}

USHORT DosMonOpen(const char* device, HMONITOR* hmon) noexcept {
    Log(std::string("DosMonOpen(") + device + ")");
    *hmon = 1;
    return NO_ERROR;
}

USHORT DosMonReg(HMONITOR, std::uint8_t* in_buf, std::uint8_t* out_buf, USHORT position, SHORT index) noexcept {
    // Each buffer carries its own length in its first two bytes, which the caller must have filled
    // in. memcpy reads them without asking for alignment.
    USHORT in_len, out_len;
    std::memcpy(&in_len, in_buf, 2);
    std::memcpy(&out_len, out_buf, 2);
    Log("DosMonReg(" + std::to_string(in_len) + "," + std::to_string(out_len) + "," + std::to_string(position) + "," +
        std::to_string(index) + ")");
    return NO_ERROR;
}

USHORT DosMonRead(std::uint8_t*, USHORT, void* record, USHORT* count) {
    // The hook gets one chance to refill the queue before the second check ends the script.
    if (mon_input.empty() && on_mon_empty) on_mon_empty();
    if (mon_input.empty()) throw script_ended{};
    // Always a full packet, so record must have room for MON_PACKET_SIZE bytes; the size passed in
    // through count is not looked at.
    std::memcpy(record, &mon_input.front(), MON_PACKET_SIZE);
    mon_input.pop_front();
    *count = MON_PACKET_SIZE;
    return NO_ERROR;
}

USHORT DosMonWrite(std::uint8_t*, const void* record, USHORT count) noexcept {
    mon_packet p{};
    // A longer record is cut to the packet's size, and a shorter one leaves the remaining fields
    // zero.
    std::memcpy(&p, record, std::min<USHORT>(count, MON_PACKET_SIZE));
    mon_output.push_back(p);
    return NO_ERROR;
}

USHORT DosMonClose(HMONITOR) noexcept { return NO_ERROR; }

// ---- video ----

USHORT VioGetMode(VIOMODEINFO* mode, USHORT) noexcept {
    Log("VioGetMode(" + std::to_string(mode->cb) + ")");
    Ensure_Screen();
    mode->fbType = 1;
    mode->color = 4;
    mode->col = static_cast<USHORT>(cols);
    mode->row = static_cast<USHORT>(rows);
    return NO_ERROR;
}

USHORT VioGetCurPos(USHORT* row, USHORT* col, USHORT) noexcept {
    *row = static_cast<USHORT>(cursor_row);
    *col = static_cast<USHORT>(cursor_col);
    return NO_ERROR;
}

USHORT VioSetCurPos(USHORT row, USHORT col, USHORT) noexcept {
    Log("VioSetCurPos(" + std::to_string(row) + "," + std::to_string(col) + ")");
    cursor_row = row;
    cursor_col = col;
    return NO_ERROR;
}

USHORT VioReadCellStr(std::uint8_t* out, ULONG* len, USHORT row, USHORT col, USHORT) noexcept {
    Ensure_Screen();
    // The length is in bytes on the way in and out. Asking for 200 bytes at the start of the last
    // of 80 columns' rows means 100 cells, of which 80 fit, so 160 comes back.
    auto [first, n] = Span(row, col, *len / 2);
    std::memcpy(out, cells.data() + first * 2, n * 2);
    *len = static_cast<ULONG>(n * 2);
    // Only a read from the top left corner replaces the saved copy; reads elsewhere leave it
    // alone.
    if (first == 0) {
        save_cells.assign(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(n * 2));
        save_uni = uni;
        save_half = half;
    }
    return NO_ERROR;
}

USHORT VioWrtCellStr(const std::uint8_t* in, ULONG len, USHORT row, USHORT col, USHORT) noexcept {
    Ensure_Screen();
    ++vio_writes;
    Log("VioWrtCellStr(" + std::to_string(len) + "," + std::to_string(row) + "," + std::to_string(col) + ")");
    auto [first, n] = Span(row, col, len / 2);
    std::memcpy(cells.data() + first * 2, in, n * 2);
    for (std::size_t i = first; i < first + n; ++i) {
        // Cell bytes cannot carry UTF-8 text, so a cell written back with exactly the character
        // and attribute last read at that place gets its saved text and half mark again. Any
        // difference, or a place beyond what was read, makes it a plain PC cell.
        const bool as_read = i * 2 + 1 < save_cells.size() && save_cells[i * 2] == in[(i - first) * 2] &&
                             save_cells[i * 2 + 1] == in[(i - first) * 2 + 1];
        uni[i] = as_read ? save_uni[i] : std::string();
        half[i] = as_read ? save_half[i] : 0;
    }
    return NO_ERROR;
}

USHORT VioWrtCharStr(const char* s, USHORT len, USHORT row, USHORT col, USHORT) noexcept {
    Ensure_Screen();
    ++vio_writes;
    Log("VioWrtCharStr(" + std::string(s, len) + "," + std::to_string(row) + "," + std::to_string(col) + ")");
    // The code page decides how the bytes are read, and also the clipping: UTF-8 text stops at the
    // row's end, while PC text runs on into the next row.
    if (code_page == CP_UTF8) {
        Put_Text(s, len, row, col, nullptr);
        return NO_ERROR;
    }
    auto [first, n] = Span(row, col, len);
    Plain(first, n);
    for (std::size_t i = 0; i < n; ++i) cells[(first + i) * 2] = static_cast<std::uint8_t>(s[i]);
    return NO_ERROR;
}

USHORT VioWrtCharStrAtt(const char* s, USHORT len, USHORT row, USHORT col, const std::uint8_t* attr, USHORT) noexcept {
    Ensure_Screen();
    ++vio_writes;
    Log("VioWrtCharStrAtt(" + std::string(s, len) + "," + std::to_string(row) + "," + std::to_string(col) + "," +
        Hex(*attr) + ")");
    if (code_page == CP_UTF8) {
        Put_Text(s, len, row, col, attr);
        return NO_ERROR;
    }
    auto [first, n] = Span(row, col, len);
    // Old text and half marks must go first, or Shown_At would go on showing them over the new
    // bytes.
    Plain(first, n);
    for (std::size_t i = 0; i < n; ++i) {
        cells[(first + i) * 2] = static_cast<std::uint8_t>(s[i]);
        cells[(first + i) * 2 + 1] = *attr;
    }
    return NO_ERROR;
}

USHORT VioWrtNCell(const std::uint8_t* cell, USHORT times, USHORT row, USHORT col, USHORT) noexcept {
    Ensure_Screen();
    ++vio_writes;
    Log("VioWrtNCell(" + Hex(cell[0]) + "/" + Hex(cell[1]) + "," + std::to_string(times) + "," + std::to_string(row) +
        "," + std::to_string(col) + ")");
    // The fill runs on over row ends, so 2000 cells from the top left corner cover a whole screen
    // of 25 by 80.
    auto [first, n] = Span(row, col, times);
    Plain(first, n);
    for (std::size_t i = 0; i < n; ++i) {
        cells[(first + i) * 2] = cell[0];
        cells[(first + i) * 2 + 1] = cell[1];
    }
    return NO_ERROR;
}

USHORT VioWrtNChar(const char* ch, USHORT times, USHORT row, USHORT col, USHORT) noexcept {
    Ensure_Screen();
    ++vio_writes;
    Log("VioWrtNChar(" + Hex(static_cast<std::uint8_t>(*ch)) + "," + std::to_string(times) + "," + std::to_string(row) +
        "," + std::to_string(col) + ")");
    auto [first, n] = Span(row, col, times);
    Plain(first, n);
    // Only the characters change; the attributes stay.
    for (std::size_t i = 0; i < n; ++i) cells[(first + i) * 2] = static_cast<std::uint8_t>(*ch);
    return NO_ERROR;
}

USHORT VioSetCp(USHORT reserved, USHORT cp, USHORT) noexcept {
    if (reserved != 0) return ERROR_VIO_INVALID_PARMS;
    // A refused code page leaves the current one in force.
    if (cp != CP_PC && cp != CP_UTF8) return ERROR_VIO_BAD_CP;
    code_page = cp;
    return NO_ERROR;
}

USHORT VioGetCp(USHORT reserved, USHORT* cp, USHORT) noexcept {
    if (reserved != 0 || !cp) return ERROR_VIO_INVALID_PARMS;
    *cp = code_page;
    return NO_ERROR;
}

USHORT VioWrtTTY(const char* text, USHORT len, USHORT) noexcept {
    Log("VioWrtTTY(" + std::string(text, len) + ")");
    std::fflush(stdout);
    // The text is only collected here; neither the cells nor the cursor change.
    tty.append(text, len);
    return NO_ERROR;
}

// The commands that reach a running system from outside it: no system runs
// under the fake, and the unit tests never reach them.
namespace platform::client {
int Attach_Command() { return 1; }
int Detach_Command() { return 1; }
int List_Command() { return 1; }
bool Attach_Socket_Make(std::string& why) {
    fake::calls.push_back("Attach_Socket_Make");
    // An empty attach_socket_refused means success; any other text is handed back as the reason
    // for the refusal.
    why = fake::attach_socket_refused;
    return why.empty();
}
}  // namespace platform::client
