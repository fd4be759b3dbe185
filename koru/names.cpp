// The name table's fill from key_table, and the name file's reader and writer.
// The file is UTF-8, as the texts are; one in the PC code page (437) of
// earlier versions or of an editor of that time is read as that and
// written back as UTF-8.
#include "koru/names.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "koru/start.h"
#include "platform/base/cp437.h"
#include "platform/base/utf8.h"

namespace koru {

const std::uint8_t key_table[NAME_COUNT * 3 + 1] = {
    '1',
    0x3B,
    0x5E,
    '2',
    0x3C,
    0x5F,
    '3',
    0x3D,
    0x60,
    '4',
    0x3E,
    0x61,
    '5',
    0x3F,
    0x62,
    '6',
    0x40,
    0x63,
    '7',
    0x41,
    0x64,
    '8',
    0x42,
    0x65,
    '9',
    0x43,
    0x66,
    'A',
    '0',
    0x1E,
    'B',
    '0',
    0x30,
    'C',
    '0',
    0x2E,
    'D',
    '0',
    0x20,
    'E',
    '0',
    0x12,
    'F',
    '0',
    0x21,
    'G',
    '0',
    0x22,
    'H',
    '0',
    0x23,
    'I',
    '0',
    0x17,
    'J',
    '0',
    0x24,
    'K',
    '0',
    0x25,
    'L',
    '0',
    0x26,
    'M',
    '0',
    0x32,
    'N',
    '0',
    0x31,
    'O',
    '0',
    0x18,
    'P',
    '0',
    0x19,
    'Q',
    '0',
    0x10,
    'R',
    '0',
    0x13,
    'S',
    '0',
    0x1F,
    'T',
    '0',
    0x14,
    'U',
    '0',
    0x16,
    'V',
    '0',
    0x2F,
    'W',
    '0',
    0x11,
    'X',
    '0',
    0x2D,
    'Y',
    '0',
    0x15,
    'Z',
    '0',
    0x2C,
    // "<" borrows the X key's scan code: a search by scan code finds X first.
    '<',
    '0',
    0x2D,
    0,
};

const std::uint8_t* word_start = nullptr;
int word_len = 0;

namespace {

constexpr USHORT READ_CHUNK = 255;
constexpr int TEXT_READ_MAX = 80;

// Bytes 128-255 are negative as signed bytes: they end a word and are
// never skipped as blanks.
bool Is_Blank(std::uint8_t b) {
    auto s = static_cast<signed char>(b);
    return s > 0 && s <= 32;
}
bool Is_Word_Byte(std::uint8_t b) { return static_cast<signed char>(b) > 32; }

// The texts the "set" lines give, as the file has them, until the whole
// file has been read: only then is it known whether the file is UTF-8 (every
// text valid) or in the PC code page of earlier versions (437), in which
// every text is read.
struct raw_text {
    bool set = false;
    int n = 0;  // bytes of the text up to the reader's bound
    std::uint8_t bytes[TEXT_READ_MAX];
};
raw_text raw[NAME_COUNT];
bool file_utf8 = true;

// Whether a text is UTF-8 up to the reader's bound; a character cut short
// where the text was cut (by the bound, or by the end of a pass through a
// long line) is no fault of the file's.
bool Text_Is_Utf8(std::string_view text, bool cut) {
    while (!text.empty()) {
        const platform::utf8_char c = platform::Utf8_Decode(text);
        if (c.len == 0) return cut;
        if (c.cp == platform::utf8_replacement && c.len == 1) return false;
        text.remove_prefix(c.len);
    }
    return true;
}

// The text as UTF-8 into out (room for TEXT_READ_MAX bytes): at most that
// many bytes, ending at a character's end, control characters at the end
// dropped (a carriage return, a tab; blanks stay).
int Decoded(const raw_text& r, bool utf8, std::uint8_t* out) {
    int n = 0;
    if (utf8) {
        std::string_view text(reinterpret_cast<const char*>(r.bytes), static_cast<std::size_t>(r.n));
        while (!text.empty()) {
            const platform::utf8_char c = platform::Utf8_Decode(text);
            if (c.len == 0) break;
            std::memcpy(out + n, text.data(), c.len);
            n += c.len;
            text.remove_prefix(c.len);
        }
    } else {
        for (int i = 0; i < r.n; ++i) {
            char u[4];
            const std::uint8_t b = r.bytes[i];
            const int k =
                b < 0x80 ? (u[0] = static_cast<char>(b), 1) : platform::Utf8_Encode(platform::cp437_glyph[b], u);
            if (n + k > TEXT_READ_MAX) break;
            std::memcpy(out + n, u, static_cast<std::size_t>(k));
            n += k;
        }
    }
    while (n > 0 && out[n - 1] < 0x20) --n;
    return n;
}

void Store_Texts() {
    for (int i = 0; i < NAME_COUNT; ++i) {
        if (!raw[i].set) continue;
        name_entry& e = shm->name_table[i];
        const int n = Decoded(raw[i], file_utf8, e.text);
        e.len = static_cast<std::int16_t>(n);
    }
}

int Find_Label(char first, char second) {
    for (int i = 0; i < NAME_COUNT; ++i)
        if (shm->name_table[i].label[0] == first && shm->name_table[i].label[1] == second) return i;
    return -1;
}

// Applies one line, ended by a 0 byte at `end` (cut: the line goes on past
// what was read). False when it holds no word.
bool Apply_Line(const std::uint8_t* line, const std::uint8_t* end, bool cut) {
    const std::uint8_t* p = Next_Word(line);
    if (word_len == 0) return false;
    if (word_len != 3 || (word_start[0] | 0x20) != 's' || (word_start[1] | 0x20) != 'e' ||
        (word_start[2] | 0x20) != 't')
        return true;
    p = Next_Word(p);
    char first = ' ';
    char second;
    if (word_len >= 2 && (word_start[0] | 0x20) == 'f' && word_start[1] >= '0' && word_start[1] <= '9') {
        first = 'F';
        second = static_cast<char>(word_start[1]);
    } else {
        second = static_cast<char>(word_start[0] & 0xDF);
    }
    int target = Find_Label(first, second);
    if (target < 0) return true;
    Next_Word(p);
    const int whole = static_cast<int>(end - word_start);
    const int n = std::min(whole, TEXT_READ_MAX);
    if (!Text_Is_Utf8({reinterpret_cast<const char*>(word_start), static_cast<std::size_t>(n)}, cut || whole > n))
        file_utf8 = false;
    raw_text& r = raw[target];
    r.set = true;
    r.n = n;
    std::memcpy(r.bytes, word_start, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

void Fill_Names() {
    for (int i = 0; i < NAME_COUNT && key_table[i * 3] != 0; ++i) {
        const std::uint8_t* row = key_table + i * 3;
        name_entry& e = shm->name_table[i];
        e.label[0] = static_cast<signed char>(row[0]) <= '9' ? 'F' : ' ';
        e.label[1] = static_cast<char>(row[0]);
        e.scan = row[1];
        e.ctl_scan = row[2];
        if (e.scan == 0x30) e.scan = e.ctl_scan;
    }
}

const std::uint8_t* Next_Word(const std::uint8_t* p) {
    while (Is_Blank(*p)) ++p;
    word_start = p;
    while (Is_Word_Byte(*p)) ++p;
    word_len = static_cast<int>(p - word_start);
    return p;
}

void Read_Set_File(HFILE hf) {
    // One more byte than a pass reads, for the line feed stored after it.
    std::uint8_t buf[READ_CHUNK + 1];
    for (raw_text& r : raw) r.set = false;
    file_utf8 = true;
    ULONG pos = 0;
    for (;;) {
        // DosChgFilePtr takes a signed distance: beyond that the file ends.
        if (pos > 0x7FFFFFFFu) break;
        ULONG new_pos = 0;
        if (DosChgFilePtr(hf, static_cast<LONG>(pos), 0, &new_pos) != NO_ERROR) break;
        USHORT got = 0;
        if (DosRead(hf, buf, READ_CHUNK, &got) != NO_ERROR) break;
        got = std::min(got, READ_CHUNK);
        buf[got] = '\n';
        auto* eol = static_cast<std::uint8_t*>(std::memchr(buf, '\n', got + 1u));
        *eol = 0;
        if (!Apply_Line(buf, eol, eol == buf + READ_CHUNK)) break;
        pos += static_cast<ULONG>(eol - buf) + 1;
    }
    Store_Texts();
}

int Write_Set_File(const char* path) {
    HFILE hf = 0;
    USHORT action = 0;
    if (DosOpen(path, &hf, &action, 0, 0, 0x12, 0x41, 0) != NO_ERROR) return -1;
    // A write that does not complete must not pass for a saved file: the
    // platform keeps the old file unless every write went through.
    int result = 0;
    for (int i = 0; i < NAME_COUNT && result == 0; ++i) {
        const name_entry& e = shm->name_table[i];
        // len comes from the shared block, written by other processes.
        int n = std::clamp<int>(e.len, 0, NAME_TEXT_MAX);
        if (n == 0) continue;
        std::uint8_t line[4 + 2 + 1 + NAME_TEXT_MAX + 1];
        std::memcpy(line, "set ", 4);
        line[4] = static_cast<std::uint8_t>(e.label[0]);
        line[5] = static_cast<std::uint8_t>(e.label[1]);
        line[6] = ' ';
        std::memcpy(line + 7, e.text, static_cast<std::size_t>(n));
        line[7 + n] = '\n';
        auto size = static_cast<USHORT>(8 + n);
        USHORT written = 0;
        if (DosWrite(hf, line, size, &written) != NO_ERROR || written != size) result = -1;
    }
    if (DosClose(hf) != NO_ERROR) result = -1;
    return result;
}

}  // namespace koru
