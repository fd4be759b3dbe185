// The control channel between a session's program and the session server:
// one SOCK_SEQPACKET message per request and per answer, packed little-endian
// records. Request types are numbered in blocks of a hundred by service;
// retired numbers are never reused. Bump VERSION on any change of a record.
//
// Each session's program holds two channels, advertised as
// KORU_CHANNEL=<call fd>,<wait fd>: the call channel carries every request
// that the server answers at once; the wait channel carries only the
// requests that may block (DosMonRead, KbdCharIn with IO_WAIT), so a thread
// blocked there never holds up another thread's calls, and the posted
// REQ_MON_PASS, which must reach the server in order with those reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace platform::proto {

inline constexpr std::uint16_t VERSION = 3;
inline constexpr const char* CHANNEL_ENV = "KORU_CHANNEL";

// Largest message either side sends; cell strings travel in chunks of at
// most CELL_CHUNK bytes (a SEQPACKET message must fit the socket buffer).
inline constexpr std::size_t MAX_MESSAGE = 70000;
inline constexpr std::uint32_t CELL_CHUNK = 32768;
inline constexpr std::uint16_t MAX_TEXT = 4096;  // each text of a start request
// Most key records one DosMonRead answer carries, and one REQ_MON_PASS or
// REQ_MON_READ hands on (a paste queues thousands).
inline constexpr std::uint16_t MON_READ_BATCH = 4096;

enum : std::uint16_t {
    // Sessions
    REQ_START_SESSION = 100,
    REQ_SELECT_SESSION = 101,
    REQ_SET_SESSION = 102,
    // Keyboard
    REQ_KBD_CHAR_IN = 200,
    // Monitors
    REQ_MON_OPEN = 300,
    REQ_MON_REG = 301,
    REQ_MON_READ = 302,
    REQ_MON_WRITE = 303,
    REQ_MON_CLOSE = 304,
    // 305 retired (REQ_MON_TAKEN)
    REQ_MON_PASS = 306,
    REQ_MON_RULES = 307,
    // Video
    REQ_VIO_GET_MODE = 400,
    REQ_VIO_GET_CUR_POS = 401,
    REQ_VIO_SET_CUR_POS = 402,
    REQ_VIO_READ_CELL_STR = 403,
    REQ_VIO_WRT_CELL_STR = 404,
    REQ_VIO_WRT_CHAR_STR = 405,
    REQ_VIO_WRT_CHAR_STR_ATT = 406,
    REQ_VIO_WRT_N_CELL = 407,
    REQ_VIO_WRT_N_CHAR = 408,
};

// req_header.flags: the caller does not wait; the server sends no answer.
inline constexpr std::uint16_t REQF_NO_ANSWER = 0x0001;
// req_header.flags of REQ_VIO_WRT_CHAR_STR(_ATT): the characters are UTF-8
// (the caller's code page 1208), not a PC byte a cell.
inline constexpr std::uint16_t REQF_UTF8 = 0x0002;

#pragma pack(push, 1)

struct req_header {
    std::uint16_t version;
    std::uint16_t type;
    std::uint32_t seq;  // echoed in the answer
    std::uint16_t flags;
    std::uint16_t reserved;
};

struct ans_header {
    std::uint16_t version;
    std::uint16_t type;  // the request's type
    std::uint32_t seq;
    std::uint16_t status;
    std::uint16_t reserved;
};

// Followed by title_len + name_len + inputs_len bytes, in that order.
struct req_start_session {
    req_header h;
    std::uint16_t related;
    std::uint16_t fgbg;
    std::uint16_t title_len;
    std::uint16_t name_len;
    std::uint16_t inputs_len;
};
struct ans_start_session {
    ans_header h;
    std::uint16_t sid;
    std::uint32_t pid;
};

struct req_select_session {
    req_header h;
    std::uint16_t sid;
};

struct req_set_session {
    req_header h;
    std::uint16_t sid;
    std::uint16_t length;
    std::uint16_t select_ind;
    std::uint16_t bond_ind;
};

struct req_kbd_char_in {
    req_header h;
    std::uint16_t wait;
};
struct ans_kbd_char_in {
    ans_header h;
    std::uint8_t chChar;
    std::uint8_t chScan;
    std::uint8_t fbStatus;
    std::uint8_t bNlsShift;
    std::uint16_t fsState;
    std::uint32_t time;
};

// Followed by name_len bytes of the device name.
struct req_mon_open {
    req_header h;
    std::uint16_t name_len;
};
struct ans_mon_open {
    ans_header h;
    std::uint16_t hmon;
};

struct req_mon_reg {
    req_header h;
    std::uint16_t hmon;
    std::uint16_t position;
    std::int16_t index;
};

// A read is answered with the first record queued for the monitor and, if
// more are queued then, up to max - 1 of those behind it (never waiting for
// more). The records after the first stay queued at the server, as fetched,
// until a later read or REQ_MON_PASS reports them taken (handed to the
// program): if it dies first, they go on down the chain instead of being
// lost with it.
//
// Before it is served, a read does what a REQ_MON_PASS with the same fields
// would: the pass-on of the last record and the next read are one message.
// Followed by `passed` records.
struct req_mon_read {
    req_header h;
    std::uint16_t hmon;
    std::uint16_t wait;
    std::uint16_t max;  // 1..MON_READ_BATCH
    std::uint16_t taken;
    std::uint16_t passed;
    std::uint16_t pass_flags;
};
// Followed by count - 1 further records (count is 0 on failure).
struct ans_mon_read {
    ans_header h;
    std::uint16_t count;
    std::uint8_t record[14];
};

// Posted (REQF_NO_ANSWER) on the wait channel, in order with the reads:
// `taken` more fetched records, oldest first, were handed to the program;
// then `passed` records it wrote go on down the chain, in order. Followed
// by the records.
struct req_mon_pass {
    req_header h;
    std::uint16_t hmon;
    std::uint16_t taken;
    std::uint16_t passed;
    std::uint16_t pass_flags;
};
// pass_flags: the records hold the one the program read last, passed on
// unchanged (so it is back to passing records on).
inline constexpr std::uint16_t PASS_RESUMED = 0x0001;

// A record in a read's answer that the server has already sent on down the
// chain (the monitor declared it would pass it on): the program reads it all
// the same, and its pass-on is not sent. Cleared before the program sees it.
inline constexpr std::uint16_t MONF_COPY = 0x8000;

// Which records a monitor would consume (not pass on unchanged) while it is
// passing records on: a record matches a rule when (fsState & fs_mask) ==
// fs_value, (DDFlags & dd_mask) == dd_value and (key word & word_mask) ==
// word_value. Every other record the server sends on at once and gives the
// monitor as a copy to read afterwards; a matching one holds everything
// after it until the monitor has read it and passed a record on again.
// Followed by `count` rules; a new request replaces the rules, none ends the
// fast path.
struct mon_rule {
    std::uint16_t fs_mask, fs_value;
    std::uint16_t dd_mask, dd_value;
    std::uint16_t word_mask, word_value;
};
inline constexpr std::uint16_t MON_RULES_MAX = 32;
struct req_mon_rules {
    req_header h;
    std::uint16_t hmon;
    std::uint16_t count;
};

struct req_mon_write {
    req_header h;
    std::uint16_t hmon;
    std::uint8_t record[14];
};

struct req_mon_close {
    req_header h;
    std::uint16_t hmon;
};

struct ans_vio_mode {
    ans_header h;
    std::uint16_t rows;
    std::uint16_t cols;
};

struct ans_cur_pos {
    ans_header h;
    std::uint16_t row;
    std::uint16_t col;
};

struct req_set_cur_pos {
    req_header h;
    std::uint16_t row;
    std::uint16_t col;
};

// A cell string starting `skip` cells after (row, col), running on from row
// to row. A read answers with up to len bytes (whole cells).
struct req_read_cells {
    req_header h;
    std::uint16_t row;
    std::uint16_t col;
    std::uint32_t skip;
    std::uint32_t len;
};
struct ans_read_cells {
    ans_header h;
    std::uint32_t len;  // followed by len bytes of cells
};

// Followed by len bytes of cells.
struct req_write_cells {
    req_header h;
    std::uint16_t row;
    std::uint16_t col;
    std::uint32_t skip;
    std::uint32_t len;
};

// VioWrtCharStr (attr unused) and VioWrtCharStrAtt; followed by len bytes.
struct req_write_chars {
    req_header h;
    std::uint16_t row;
    std::uint16_t col;
    std::uint16_t len;
    std::uint8_t attr;
};

// VioWrtNCell (ch and attr) and VioWrtNChar (ch only).
struct req_write_n {
    req_header h;
    std::uint16_t row;
    std::uint16_t col;
    std::uint16_t times;
    std::uint8_t ch;
    std::uint8_t attr;
};

#pragma pack(pop)

static_assert(sizeof(req_header) == 12 && sizeof(ans_header) == 12);
static_assert(sizeof(req_start_session) == 22);
static_assert(sizeof(ans_start_session) == 18);
static_assert(sizeof(ans_kbd_char_in) == 22);
static_assert(sizeof(ans_mon_read) == 28 && sizeof(req_mon_write) == 28 && sizeof(req_mon_read) == 24);
static_assert(sizeof(req_mon_pass) == 20 && sizeof(mon_rule) == 12 && sizeof(req_mon_rules) == 16);
static_assert(sizeof(ans_mon_read) + (MON_READ_BATCH - 1) * 14 <= MAX_MESSAGE);
static_assert(sizeof(req_mon_read) + MON_READ_BATCH * 14 <= MAX_MESSAGE);
static_assert(sizeof(req_read_cells) == 24 && sizeof(req_write_cells) == 24);
static_assert(sizeof(req_write_chars) == 19 && sizeof(req_write_n) == 20);
static_assert(sizeof(req_write_cells) + CELL_CHUNK <= MAX_MESSAGE);
static_assert(sizeof(req_write_chars) + 65535 <= MAX_MESSAGE);
static_assert(sizeof(req_start_session) + 3 * MAX_TEXT <= MAX_MESSAGE);
static_assert(std::is_trivially_copyable_v<req_start_session>);

}  // namespace platform::proto
