#include "platform/keys/encode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keys/decode.h"

using platform::keys::Encode_Key;

namespace {

// A session's terminal as the server keeps it: libvterm with its state,
// fed with what the program printed (its mode changes).
struct session_vt {
    std::unique_ptr<VTerm, decltype(&vterm_free)> vt{vterm_new(25, 80), &vterm_free};
    explicit session_vt(std::string_view program_output = {}) {
        vterm_set_utf8(vt.get(), 1);
        vterm_state_reset(vterm_obtain_state(vt.get()), 1);
        vterm_input_write(vt.get(), program_output.data(), program_output.size());
    }
    std::string Encode(const mon_packet& p) {
        std::string out;
        Encode_Key(vt.get(), p, out);
        return out;
    }
};

mon_packet Record(std::uint16_t word, std::uint16_t fs = 0, std::uint16_t dd = 0) {
    mon_packet p{};
    p.chChar = static_cast<std::uint8_t>(word & 0xFF);
    p.chScan = static_cast<std::uint8_t>(word >> 8);
    p.fbStatus = 0x40;
    p.fsState = fs;
    p.DDFlags = dd;
    return p;
}

constexpr std::string_view DECCKM = "\x1b[?1h";
constexpr std::string_view DECKPAM = "\x1b=";

struct encode_case {
    const char* name;
    std::string_view modes;  // what the session's program set
    std::uint16_t word;
    std::uint16_t fs;
    std::uint16_t dd;
    std::string_view want;
};

const encode_case encode_cases[] = {
    {"up", "", 0x48E0, 0, 0, "\x1b[A"},
    {"up, application cursor keys", DECCKM, 0x48E0, 0, 0, "\x1bOA"},
    {"keypad up (num lock off)", "", 0x4800, 0, 0, "\x1b[A"},
    {"keypad left, application cursor keys", DECCKM, 0x4B00, 0, 0, "\x1bOD"},
    {"ctrl+up", "", 0x8DE0, 0x0004, 0, "\x1b[1;5A"},
    {"ctrl+up, application cursor keys", DECCKM, 0x8DE0, 0x0004, 0, "\x1b[1;5A"},
    {"shift+right", "", 0x4DE0, 0x0002, 0, "\x1b[1;2C"},
    {"alt+down", "", 0xA000, 0x0008, 0, "\x1b[1;3B"},
    {"home", "", 0x47E0, 0, 0, "\x1b[H"},
    {"home, application cursor keys", DECCKM, 0x47E0, 0, 0, "\x1bOH"},
    {"end", "", 0x4FE0, 0, 0, "\x1b[F"},
    {"ctrl+end", "", 0x75E0, 0x0004, 0, "\x1b[1;5F"},
    {"page up, page down", "", 0x49E0, 0, 0, "\x1b[5~"},
    {"page down", "", 0x51E0, 0, 0, "\x1b[6~"},
    {"insert", "", 0x52E0, 0x0080, 0, "\x1b[2~"},
    {"delete", "", 0x53E0, 0, 0, "\x1b[3~"},
    {"keypad delete", "", 0x5300, 0, 0, "\x1b[3~"},
    {"shift+delete", "", 0x53E0, 0x0001, 0, "\x1b[3;2~"},
    {"F1", "", 0x3B00, 0, 0, "\x1bOP"},
    {"shift+F1 (not special)", "", 0x5400, 0x0002, 0, "\x1b[1;2P"},
    {"ctrl+F1", "", 0x5E00, 0x0004, 0, "\x1b[1;5P"},
    {"alt+F1", "", 0x6800, 0x0008, 0, "\x1b[1;3P"},
    {"F4", "", 0x3E00, 0, 0, "\x1bOS"},
    {"F5", "", 0x3F00, 0, 0, "\x1b[15~"},
    {"ctrl+F5", "", 0x6200, 0x0004, 0, "\x1b[15;5~"},
    {"F10", "", 0x4400, 0, 0, "\x1b[21~"},
    {"F11", "", 0x8500, 0, 0, "\x1b[23~"},
    {"F12", "", 0x8600, 0, 0, "\x1b[24~"},
    {"shift+F12", "", 0x8800, 0x0001, 0, "\x1b[24;2~"},
    {"alt+a", "", 0x1E00, 0x0008, 0,
     "\x1b"
     "a"},
    {"alt+shift+a", "", 0x1E00, 0x000A, 0,
     "\x1b"
     "A"},
    {"ctrl+alt+a", "", 0x1E00, 0x000C, 0, "\x1b\x01"},
    {"alt+?", "", 0x3500, 0x000A, 0, "\x1b?"},
    {"alt+2", "", 0x7900, 0x0008, 0,
     "\x1b"
     "2"},
    {"alt+esc", "", 0x0100, 0x0008, 0, "\x1b\x1b"},
    {"alt+backspace", "", 0x0E00, 0x0008, 0, "\x1b\x7f"},
    {"alt+enter", "", 0x1C00, 0x0008, 0, "\x1b\r"},
    {"shift+tab", "", 0x0F00, 0x0002, 0, "\x1b[Z"},
    {"tab", "", 0x0F09, 0, 0, "\t"},
    {"enter", "", 0x1C0D, 0, 0, "\r"},
    {"keypad enter, application keypad", DECKPAM, 0xE00D, 0, 0, "\r"},
    {"ctrl+enter", "", 0x1C0A, 0x0004, 0, "\n"},
    {"esc", "", 0x011B, 0, 0, "\x1b"},
    {"backspace", "", 0x0E08, 0, 0, "\x7f"},
    {"ctrl+backspace", "", 0x0E7F, 0x0004, 0, "\x08"},
    {"ctrl+h", "", 0x2308, 0x0004, 0, "\x08"},
    {"ctrl+a", "", 0x1E01, 0x0004, 0, "\x01"},
    {"ctrl+left shift+a, when it reaches the session", "", 0x1E01, 0x0006, 0, "\x01"},
    {"ctrl+2", "", 0x0300, 0x0004, 0, std::string_view("\0", 1)},
    {"ctrl+1 (no BIOS word)", "", 0x0200, 0x0004, 0, "1"},
    {"shift+a", "", 0x1E41, 0x0002, 0, "A"},
    {"keypad 7, num lock on", "", 0x4737, 0x0020, 0, "7"},
    {"keypad *, application keypad", DECKPAM, 0x372A, 0, 0, "*"},
    {"alt+keypad *", "", 0x3700, 0x0008, 0, "\x1b*"},
    {"keypad 5, num lock off", "", 0x4C00, 0, 0, ""},
    // Played text: the key word is the character sign-extended.
    {"played a", "", 0x0061, 0x0004, 0, "a"},
    {"played ^H", "", 0x0008, 0, 0, "\x08"},
    {"played ^@", "", 0x0000, 0, 0, std::string_view("\0", 1)},
    {"played byte 0xE9", "", 0xFFE9, 0, 0, "\xe9"},
    {"played byte 0xE0", "", 0xFFE0, 0, 0, "\xe0"},
    {"pasted byte 0xE0 with scan 0", "", 0x00E0, 0, 0, "\xe0"},
    {"release", "", 0x1E61, 0, 0x40, ""},
    {"print screen", "", 0x3700, 0, 0x10, ""},
    {"sysrq", "", 0x5400, 0x0008, 0x10, ""},
    {"ctrl+print screen", "", 0x7200, 0x0004, 0x10, ""},
};

}  // namespace

TEST(EncodeKey, RecordsToSessionBytes) {
    for (const auto& c : encode_cases) {
        SCOPED_TRACE(c.name);
        session_vt s(c.modes);
        EXPECT_EQ(s.Encode(Record(c.word, c.fs, c.dd)), c.want);
    }
}

TEST(EncodeKey, ModeChangesOfTheProgramAreFollowed) {
    session_vt s;
    EXPECT_EQ(s.Encode(Record(0x48E0)), "\x1b[A");
    vterm_input_write(s.vt.get(), DECCKM.data(), DECCKM.size());
    EXPECT_EQ(s.Encode(Record(0x48E0)), "\x1bOA");
    vterm_input_write(s.vt.get(), "\x1b[?1l", 5);
    EXPECT_EQ(s.Encode(Record(0x48E0)), "\x1b[A");
}

TEST(EncodeKey, QueuedAnswersToTheProgramComeFirst) {
    session_vt s;
    vterm_input_write(s.vt.get(), "\x1b[6n", 4);  // the program asks for the cursor position
    EXPECT_EQ(s.Encode(Record(0x1E61)), "\x1b[1;1Ra");
}

TEST(EncodeKey, WithAnOutputCallbackOrderHoldsPerRecord) {
    session_vt s;
    std::string pty;
    vterm_output_set_callback(
        s.vt.get(), [](const char* b, std::size_t n, void* user) { static_cast<std::string*>(user)->append(b, n); },
        &pty);
    for (auto w : {std::uint16_t{0x1E00}, std::uint16_t{0x48E0}, std::uint16_t{0x3062}, std::uint16_t{0x3B00}}) {
        std::string out;
        Encode_Key(s.vt.get(), Record(w, w == 0x1E00 ? 0x0008 : 0), out);
        pty += out;
    }
    EXPECT_EQ(pty,
              "\x1b"
              "a\x1b[Ab\x1bOP");
}

namespace {

std::string Round_Trip(std::string_view in, std::string_view modes = {}) {
    platform::keys::key_decoder d;
    std::vector<platform::keys::input_event> evs;
    d.Feed({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()}, 0, evs);
    d.Timeout(platform::keys::ESC_TIMEOUT_MS, evs);
    session_vt s(modes);
    std::string out;
    for (const auto& e : evs) {
        EXPECT_EQ(e.kind, platform::keys::input_kind::key);
        Encode_Key(s.vt.get(), e.packet, out);
    }
    return out;
}

}  // namespace

// Every ordinary key a legacy terminal sends reaches the session's program
// as the same bytes.
TEST(EncodeKey, RoundTripKeepsEveryAsciiByte) {
    for (int b = 0; b < 0x80; ++b) {
        SCOPED_TRACE(b);
        const char c = static_cast<char>(b);
        EXPECT_EQ(Round_Trip({&c, 1}), std::string(1, c));
    }
}

TEST(EncodeKey, RoundTripKeepsSequencesAndText) {
    const std::string_view normal[] = {
        "\x1b[A",
        "\x1b[B",
        "\x1b[C",
        "\x1b[D",
        "\x1b[H",
        "\x1b[F",
        "\x1b[2~",
        "\x1b[3~",
        "\x1b[5~",
        "\x1b[6~",
        "\x1bOP",
        "\x1bOQ",
        "\x1bOR",
        "\x1bOS",
        "\x1b[15~",
        "\x1b[17~",
        "\x1b[18~",
        "\x1b[19~",
        "\x1b[20~",
        "\x1b[21~",
        "\x1b[23~",
        "\x1b[24~",
        "\x1b[1;5A",
        "\x1b[1;3D",
        "\x1b[1;2H",
        "\x1b[3;5~",
        "\x1b[1;2P",
        "\x1b[1;5S",
        "\x1b[15;2~",
        "\x1b[24;5~",
        "\x1b[Z",
        "\x1b"
        "a",
        "\x1b"
        "Z",
        "\x1b\x7f",
        "\x1b\r",
        "\x1b.",
        "\x1b\x01",
        "h\xc3\xa9llo \xe2\x82\xac\xf0\x9f\x98\x80",
        "\x1b\x1b",
    };
    for (auto in : normal) {
        SCOPED_TRACE(testing::PrintToString(std::string(in)));
        EXPECT_EQ(Round_Trip(in), in);
    }
    const std::string_view app_cursor[] = {"\x1bOA", "\x1bOB", "\x1bOC", "\x1bOD", "\x1bOH", "\x1bOF", "\x1b[1;5A"};
    for (auto in : app_cursor) {
        SCOPED_TRACE(testing::PrintToString(std::string(in)));
        EXPECT_EQ(Round_Trip(in, DECCKM), in);
    }
}
