/*
 * Checks how terminal input bytes become PC keyboard records and other events such as mouse
 * reports, terminal replies and pastes. Most tests give a table of byte strings and expected
 * records to Check_Cases, which runs each string through a decoder of its own, so modifier and
 * lock states carry over within a case but not between cases. The rest drive a decoder directly,
 * because they depend on deadlines, on the cut between reads or on events that are not keys. Time
 * is a plain millisecond number passed in with each call, so no test has to sleep.
 */
#include "platform/keys/decode.h"
#include "platform/api/moncalls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

using platform::keys::input_event;
using platform::keys::input_kind;
using platform::keys::key_decoder;

namespace {

// One expected record: key word, fsState, DDFlags.
struct rec {
    // The scan code is in the high byte and the character in the low one: 0x1E61 is the key with
    // scan code 1E giving 'a' (61). Text bytes without a PC key have FF as their scan code.
    std::uint16_t word;
    // Shift states, as the cases show them: 1 right Shift, 2 left Shift, 4 Ctrl, 8 Alt, 0x10
    // Scroll Lock, 0x20 Num Lock, 0x40 Caps Lock, 0x80 Insert. Higher bits name the side, 0x100
    // left and 0x400 right Ctrl, 0x200 left and 0x800 right Alt; 0x1000 is the Scroll Lock key
    // held down.
    std::uint16_t fs;
    std::uint16_t dd;
    bool operator==(const rec&) const = default;
};

// GoogleTest finds this by its name and argument type and uses it in failure messages. The letter
// a prints as {1E61 fs 0000 dd 00}.
void PrintTo(const rec& r, std::ostream* os) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "{%04X fs %04X dd %02X}", r.word, r.fs, r.dd);
    *os << buf;
}

std::span<const std::uint8_t> Bytes(std::string_view s) {
    // The span only borrows the bytes, so they must stay alive through the Feed call. A view made
    // from a bare literal ends at its first NUL; input containing one needs an explicit length.
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reduces events to the three compared fields. An event of another kind is reported as a failure
// but still converted, so this fits only input that should give nothing but keys.
std::vector<rec> Keys(const std::vector<input_event>& evs) {
    std::vector<rec> r;
    for (const auto& e : evs) {
        EXPECT_EQ(e.kind, input_kind::key);
        const mon_packet p = e.packet;
        EXPECT_EQ(p.fbStatus, 0x40);
        // Records of typed keys have no monitor flags; pasted text carries MONF_TEXT and is looked
        // at by Paste_View instead.
        EXPECT_EQ(p.mon_flags, 0);
        r.push_back({Key_Word(p), p.fsState, p.DDFlags});
    }
    return r;
}

// Copied out: a reference into the packed record would be misaligned.
std::uint32_t Time_Of(const input_event& e) { return e.packet.time; }

// Feeds the bytes in one chunk at t=1000 and lets any ESC time run out.
std::vector<rec> Decode(std::string_view bytes) {
    key_decoder d;
    std::vector<input_event> out;
    d.Feed(Bytes(bytes), 1000, out);
    // Calling at exactly the deadline is enough, as a deadline counts as reached at its own
    // millisecond. This is what turns a last lone ESC into a key and drops an unfinished sequence.
    d.Timeout(1000 + platform::keys::ESC_TIMEOUT_MS, out);
    return Keys(out);
}

struct decode_case {
    const char* name;
    // A view and not a char pointer, so that a case can contain a NUL byte.
    std::string_view bytes;
    std::vector<rec> want;
};

void Check_Cases(const std::vector<decode_case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decode(c.bytes), c.want);
    }
}

// Set in DDFlags when the key goes up.
constexpr std::uint16_t REL = 0x40;
// Set in DDFlags for the system keys, Print Screen and SysRq, and for the chords that stand in for
// them.
constexpr std::uint16_t SPECIAL = 0x10;

}  // namespace

// kitty 0.26.5 (flags 1|2|8) as observed, and the current protocol text,
// which reports a modifier key's own bit the other way round.
TEST(KeyDecoderFeed, KittyModifierKeysGiveSidesAndNoRecords) {
    // The number after the semicolon is 1 plus the modifier bits, Shift 1, Alt 2 and Ctrl 4; after
    // a colon, 3 means release. In "97;6u" 6 - 1 = 5 is Shift and Ctrl. With the left keys seen
    // before, the state is 0x100 + 4 + 2 = 0x0106, and the a key with Ctrl gives 0x1E01.
    Check_Cases({
        {"ctrl, left shift, a (0.26.5)",
         "\x1b[57442u\x1b[57441;5u\x1b[97;6u\x1b[97;6:3u\x1b[57441;6:3u\x1b[57442;5:3u",
         {{0x1E01, 0x0106, 0}, {0x1E01, 0x0106, REL}}},
        {"ctrl, left shift, a (current text)",
         "\x1b[57442;5u\x1b[57441;6u\x1b[97;6u\x1b[97;6:3u\x1b[57441;5:3u\x1b[57442;1:3u",
         {{0x1E01, 0x0106, 0}, {0x1E01, 0x0106, REL}}},
        {"ctrl, right shift, a", "\x1b[57442u\x1b[57447;5u\x1b[97;6u", {{0x1E01, 0x0105, 0}}},
        {"right ctrl, right alt", "\x1b[57448u\x1b[57449;5u\x1b[120;7u", {{0x2D00, 0x0C0C, 0}}},
        {"modifiers alone", "\x1b[57441u\x1b[57441;2:3u\x1b[57442u\x1b[57442;5:3u\x1b[57444u", {}},
        // A missed release must not leave Shift stuck: the next key's
        // modifier field says no Shift is down.
        {"missed shift release", "\x1b[57441u\x1b[97u\x1b[57442u\x1b[97;5u", {{0x1E61, 0, 0}, {0x1E01, 0x0104, 0}}},
        // Shift reported with no Shift key seen: side unknown, counts as left.
        {"shift of unknown side", "\x1b[97;6u", {{0x1E01, 0x0006, 0}}},
        {"hyper and level-3 shift make nothing", "\x1b[57445u\x1b[57453u\x1b[57453;1:3u", {}},
    });
}

TEST(KeyDecoderFeed, KittyKeys) {
    // Caps Lock adds 64 to the modifier number and Num Lock 128. "97;66u" is 66 - 1 = 65, Caps
    // Lock and Shift, which cancel out to a small a with state 0x42. In the azerty case the third
    // part of the key code, 113 for q, supplies the scan code 10, while the character stays that
    // of the a key: 61, or 01 with Ctrl.
    Check_Cases({
        {"a, repeat, release", "\x1b[97u\x1b[97;1:2u\x1b[97;1:3u", {{0x1E61, 0, 0}, {0x1E61, 0, 0}, {0x1E61, 0, REL}}},
        {"shift+a with text", "\x1b[57441u\x1b[97:65;2;65u", {{0x1E41, 0x0002, 0}}},
        {"caps lock on, a", "\x1b[97;65;65u", {{0x1E41, 0x0040, 0}}},
        {"caps lock on, a, no text", "\x1b[97;65u", {{0x1E41, 0x0040, 0}}},
        {"caps lock on, shift+a, no text", "\x1b[97;66u", {{0x1E61, 0x0042, 0}}},
        {"?", "\x1b[47:63;2;63u", {{0x353F, 0x0002, 0}}},
        {"alt+?", "\x1b[47;4u", {{0x3500, 0x000A, 0}}},
        {"esc", "\x1b[27u", {{0x011B, 0, 0}}},
        {"enter, tab, backspace", "\x1b[13u\x1b[9u\x1b[127u", {{0x1C0D, 0, 0}, {0x0F09, 0, 0}, {0x0E08, 0, 0}}},
        {"ctrl+backspace", "\x1b[127;5u", {{0x0E7F, 0x0004, 0}}},
        {"shift+tab", "\x1b[9;2u", {{0x0F00, 0x0002, 0}}},
        {"F1 press, release", "\x1b[P\x1b[1;1:3P", {{0x3B00, 0, 0}, {0x3B00, 0, REL}}},
        {"F3 as 0.26.5 sends it, and as CSI 13~", "\x1b[R\x1b[13~", {{0x3D00, 0, 0}, {0x3D00, 0, 0}}},
        {"left ctrl + F1", "\x1b[57442u\x1b[1;5P", {{0x5E00, 0x0104, 0}}},
        {"grey up, keypad up (num lock off)", "\x1b[A\x1b[57419u", {{0x48E0, 0, 0}, {0x4800, 0, 0}}},
        {"keypad 7, num lock on", "\x1b[57406;129;55u", {{0x4737, 0x0020, 0}}},
        {"keypad begin, enter, slash",
         "\x1b[57427u\x1b[57414u\x1b[57410;;47u",
         {{0x4C00, 0, 0}, {0xE00D, 0, 0}, {0xE02F, 0, 0}}},
        {"azerty a key: base layout q gives the scan",
         "\x1b[97::113u\x1b[97::113;5u",
         {{0x1061, 0, 0}, {0x1001, 4, 0}}},
        {"non-ascii text key: one record per utf-8 byte", "\x1b[233;;233u", {{0xFFC3, 0, 0}, {0xFFA9, 0, 0}}},
        {"text without a key", "\x1b[0;;8364u", {{0xFFE2, 0, 0}, {0xFF82, 0, 0}, {0xFFAC, 0, 0}}},
        {"menu key makes nothing", "\x1b[57363u", {}},
    });
}

// Characters no PC key types, as kitty 0.26.5 sends them with flags 31 on
// other layouts (German, Spanish, Russian, Japanese input): the text as one
// record per UTF-8 byte, character in the low byte. The base-layout key is
// the US key at the same place and never stands for the character; only a
// chord with Ctrl or Alt is named by it.
TEST(KeyDecoderFeed, KittyTextOfOtherLayouts) {
    // Key code 252 is U+00FC, in UTF-8 the bytes C3 BC, hence the records 0xFFC3 and 0xFFBC; with
    // Caps Lock it becomes U+00DC, C3 9C. Letting go of such a character adds no record, since its
    // bytes stand for text. A chord differs: 1089 with base key 99 and Ctrl is the C key, 0x2E03,
    // and its release is reported.
    Check_Cases({
        {"u umlaut on its own key, press and release",
         "\x1b[252::91;u\x1b[252::91;1:3u",
         {{0xFFC3, 0, 0}, {0xFFBC, 0, 0}}},
        {"shifted: the shifted key",
         "\x1b[57441u\x1b[252:220:91;2u\x1b[57441;2:3u",
         {{0xFFC3, 0x0002, 0}, {0xFF9C, 0x0002, 0}}},
        {"euro with AltGr (level-3 shift alone makes nothing)",
         "\x1b[57453u\x1b[8364::101;u\x1b[57453;1:3u",
         {{0xFFE2, 0, 0}, {0xFF82, 0, 0}, {0xFFAC, 0, 0}}},
        {"dead circumflex, then e", "\x1b[234::101;u", {{0xFFC3, 0, 0}, {0xFFAA, 0, 0}}},
        // The composed capital is the key code; the shifted key is the bare E.
        {"dead circumflex, then shift+e", "\x1b[202:69:101;2u", {{0xFFC3, 0x0002, 0}, {0xFF8A, 0x0002, 0}}},
        {"AltGr+Shift: a symbol without case", "\x1b[191::45;2u", {{0xFFC2, 0x0002, 0}, {0xFFBF, 0x0002, 0}}},
        {"a key of its own without a base key",
         "\x1b[26085;u\x1b[241;u",
         {{0xFFE6, 0, 0}, {0xFF97, 0, 0}, {0xFFA5, 0, 0}, {0xFFC3, 0, 0}, {0xFFB1, 0, 0}}},
        {"sharp s with its text", "\x1b[223::45;;223u", {{0xFFC3, 0, 0}, {0xFF9F, 0, 0}}},
        {"the text field wins over the key code", "\x1b[252::91;;220u", {{0xFFC3, 0, 0}, {0xFF9C, 0, 0}}},
        {"cyrillic es without text", "\x1b[1089::99u", {{0xFFD1, 0, 0}, {0xFF81, 0, 0}}},
        {"repeat types again", "\x1b[252::91;1:2u", {{0xFFC3, 0, 0}, {0xFFBC, 0, 0}}},
        // Caps Lock makes a letter capital, and with Shift small again, as
        // the layout does; kitty 0.26.5 sends no text for it.
        {"caps lock: u umlaut capital", "\x1b[252::91;65u", {{0xFFC3, 0x0040, 0}, {0xFF9C, 0x0040, 0}}},
        {"caps lock: cyrillic a capital", "\x1b[1072::102;65u", {{0xFFD0, 0x0040, 0}, {0xFF90, 0x0040, 0}}},
        {"caps lock and shift: small",
         "\x1b[252::91;66u\x1b[252:220:91;66u",
         {{0xFFC3, 0x0042, 0}, {0xFFBC, 0x0042, 0}, {0xFFC3, 0x0042, 0}, {0xFFBC, 0x0042, 0}}},
        {"caps lock leaves a character without case",
         "\x1b[8364::101;65u\x1b[26085;65u",
         {{0xFFE2, 0x0040, 0},
          {0xFF82, 0x0040, 0},
          {0xFFAC, 0x0040, 0},
          {0xFFE6, 0x0040, 0},
          {0xFF97, 0x0040, 0},
          {0xFFA5, 0x0040, 0}}},
        {"an emoji from an input method, as text without a key",
         "\x1b[0;;128512u",
         {{0xFFF0, 0, 0}, {0xFF9F, 0, 0}, {0xFF98, 0, 0}, {0xFF80, 0, 0}}},
        {"an input method's text as plain UTF-8",
         "\xe6\x97\xa5\xf0\x9f\x98\x80",
         {{0xFFE6, 0, 0},
          {0xFF97, 0, 0},
          {0xFFA5, 0, 0},
          {0xFFF0, 0, 0},
          {0xFF9F, 0, 0},
          {0xFF98, 0, 0},
          {0xFF80, 0, 0}}},
        {"a combining mark in the text", "\x1b[101;;101:769u", {{0x1265, 0, 0}, {0xFFCC, 0, 0}, {0xFF81, 0, 0}}},
        // A chord with Ctrl or Alt is the key at that place, so Ctrl+C on a
        // Cyrillic layout is Ctrl+C; without a place there is no key.
        {"ctrl with cyrillic es is ctrl+c",
         "\x1b[57442u\x1b[1089::99;5u\x1b[1089::99;5:3u",
         {{0x2E03, 0x0104, 0}, {0x2E03, 0x0104, REL}}},
        {"alt with u umlaut is alt+[", "\x1b[252::91;3u", {{0x1A00, 0x0008, 0}}},
        {"ctrl with a character of no place", "\x1b[26085;5u", {}},
        {"no character: a control, a media key, a surrogate", "\x1b[1u\x1b[57428u\x1b[0;;55296u", {}},
    });
}

TEST(KeyDecoderFeed, LockAndInsertStates) {
    // Scroll Lock changes on the press only, so two presses with their releases end where they
    // began. While the key is held the state has both bits, 0x1000 + 0x10 = 0x1010. Insert
    // switches before its own record is made, which is why the first Insert already carries 0x80.
    Check_Cases({
        {"scroll lock toggles",
         "\x1b[57359u\x1b[57359;1:3u\x1b[97u\x1b[57359u\x1b[57359;1:3u\x1b[97u",
         {{0x1E61, 0x0010, 0}, {0x1E61, 0, 0}}},
        {"scroll lock key down bit", "\x1b[57359u\x1b[97u", {{0x1E61, 0x1010, 0}}},
        {"insert toggles, before its own record",
         "\x1b[2~\x1b[2~\x1b[97u",
         {{0x52E0, 0x0080, 0}, {0x52E0, 0, 0}, {0x1E61, 0, 0}}},
        {"insert release does not toggle",
         "\x1b[2~\x1b[2;1:3~\x1b[97u",
         {{0x52E0, 0x0080, 0}, {0x52E0, 0x0080, REL}, {0x1E61, 0x0080, 0}}},
    });
}

TEST(KeyDecoderFeed, SystemKeysAreSpecial) {
    // A release keeps the special flag, so its flags are 0x10 + 0x40 = 0x50. Alt with the grey
    // Page Up gives the Print Screen word 0x3700, and with Page Down the SysRq word 0x5400; the
    // keypad's Page Up is not replaced. Modifier 7 is 6 + 1, Alt and Ctrl together.
    Check_Cases({
        {"print screen", "\x1b[57361u\x1b[57361;1:3u", {{0x3700, 0, SPECIAL}, {0x3700, 0, SPECIAL | REL}}},
        {"alt+print screen = sysrq",
         "\x1b[57443u\x1b[57361;3u\x1b[57361;3:3u\x1b[57443;3:3u",
         {{0x5400, 0x0208, SPECIAL}, {0x5400, 0x0208, SPECIAL | REL}}},
        {"ctrl+print screen", "\x1b[57361;5u", {{0x7200, 0x0004, SPECIAL}}},
        {"shift+print screen is print screen", "\x1b[57361;2u", {{0x3700, 0x0002, SPECIAL}}},
        // Shift+F1 has the SysRq word but is an ordinary key.
        {"shift+F1 is not special", "\x1b[1;2P", {{0x5400, 0x0002, 0}}},
        {"alt+pgup (kitty, legacy)",
         "\x1b[57443u\x1b[5;3~\x1b[5;3:3~",
         {{0x3700, 0x0208, SPECIAL}, {0x3700, 0x0208, SPECIAL | REL}}},
        {"alt+pgdn", "\x1b[6;3~", {{0x5400, 0x0008, SPECIAL}}},
        {"ctrl+alt+pgup: alt wins", "\x1b[5;7~", {{0x3700, 0x000C, SPECIAL}}},
        {"ctrl+pgup stays", "\x1b[5;5~", {{0x84E0, 0x0004, 0}}},
        {"alt+keypad pgup stays", "\x1b[57421;3u", {{0x4900, 0x0008, 0}}},
    });
}

TEST(KeyDecoderFeed, SubstitutesCanBeSwitchedOff) {
    key_decoder d;
    // The substitutes are on unless switched off, as the cases above use them without asking.
    // Without them both chords keep their own words and lose the special flag.
    d.substitutes = false;
    std::vector<input_event> out;
    // Both sequences are complete, so no Timeout call is needed to get their records.
    d.Feed(Bytes("\x1b[5;3~\x1b[6;3~"), 0, out);
    EXPECT_EQ(Keys(out), (std::vector<rec>{{0x9900, 0x0008, 0}, {0xA100, 0x0008, 0}}));
}

TEST(KeyDecoderFeed, LegacyCharacters) {
    // Plain bytes name no modifiers, so these are worked out from the character: 'A' implies
    // Shift, 0x01 implies Ctrl. The Ctrl+2 case gives its length because a view of the bare
    // literal would end at the NUL. The Alt case is split into several literals because a hex
    // escape takes every hex digit after it, so "\x1ba" would not be ESC and a.
    Check_Cases({
        {"a A ? space", "aA? ", {{0x1E61, 0, 0}, {0x1E41, 0x0002, 0}, {0x353F, 0x0002, 0}, {0x3920, 0, 0}}},
        {"digits and shifted digits",
         "1!2@",
         {{0x0231, 0, 0}, {0x0221, 0x0002, 0}, {0x0332, 0, 0}, {0x0340, 0x0002, 0}}},
        {"enter tab esc-less backspace", "\r\t\x7f", {{0x1C0D, 0, 0}, {0x0F09, 0, 0}, {0x0E08, 0, 0}}},
        {"ctrl+a, ctrl+h, ctrl+j", "\x01\x08\x0a", {{0x1E01, 0x0004, 0}, {0x2308, 0x0004, 0}, {0x240A, 0x0004, 0}}},
        {"ctrl+2 ctrl+\\ ctrl+] ctrl+6 ctrl+-",
         std::string_view("\x00\x1c\x1d\x1e\x1f", 5),
         {{0x0300, 4, 0}, {0x2B1C, 4, 0}, {0x1B1D, 4, 0}, {0x071E, 4, 0}, {0x0C1F, 4, 0}}},
        {"alt+a, alt+shift+a, ctrl+alt+a",
         "\x1b"
         "a\x1b"
         "A\x1b\x01",
         {{0x1E00, 0x0008, 0}, {0x1E00, 0x000A, 0}, {0x1E00, 0x000C, 0}}},
        {"alt+?", "\x1b?", {{0x3500, 0x000A, 0}}},
        {"alt+backspace, alt+enter, alt+tab", "\x1b\x7f\x1b\r\x1b\t", {{0x0E00, 8, 0}, {0x1C00, 8, 0}, {0xA500, 8, 0}}},
        {"utf-8 text byte by byte",
         "\xc3\xa9\xe2\x82\xac",
         {{0xFFC3, 0, 0}, {0xFFA9, 0, 0}, {0xFFE2, 0, 0}, {0xFF82, 0, 0}, {0xFFAC, 0, 0}}},
        {"esc before utf-8 is esc, then text", "\x1b\xc3\xa9", {{0x011B, 0, 0}, {0xFFC3, 0, 0}, {0xFFA9, 0, 0}}},
    });
}

TEST(KeyDecoderFeed, LegacySequences) {
    // Different terminals send different bytes for one key, and all forms must give the same word.
    // The ins del pgup pgdn case has 0x80 in all its records because the first key turned Insert
    // on. In the last two cases the first ESC stands for Alt: before a cursor key it gives 0x9800,
    // before another ESC 0x0100.
    Check_Cases({
        {"F1 in its forms",
         "\x1bOP\x1b[11~\x1b[[A\x1b[1P",
         {{0x3B00, 0, 0}, {0x3B00, 0, 0}, {0x3B00, 0, 0}, {0x3B00, 0, 0}}},
        {"ctrl-F1, shift-F1, alt-F1", "\x1b[1;5P\x1b[1;2P\x1b[1;3P", {{0x5E00, 4, 0}, {0x5400, 2, 0}, {0x6800, 8, 0}}},
        {"konsole ctrl-F1", "\x1bO5P", {{0x5E00, 4, 0}}},
        {"F5 F10 F11 F12",
         "\x1b[15~\x1b[21~\x1b[23~\x1b[24~",
         {{0x3F00, 0, 0}, {0x4400, 0, 0}, {0x8500, 0, 0}, {0x8600, 0, 0}}},
        {"ctrl-F5, shift-F11", "\x1b[15;5~\x1b[23;2~", {{0x6200, 4, 0}, {0x8700, 2, 0}}},
        {"arrows, both cursor modes",
         "\x1b[A\x1bOB\x1b[C\x1bOD",
         {{0x48E0, 0, 0}, {0x50E0, 0, 0}, {0x4DE0, 0, 0}, {0x4BE0, 0, 0}}},
        {"ctrl+up, alt+up, shift+up", "\x1b[1;5A\x1b[1;3A\x1b[1;2A", {{0x8DE0, 4, 0}, {0x9800, 8, 0}, {0x48E0, 2, 0}}},
        {"ctrl+shift+up opens the pop-up", "\x1b[1;6A", {{0x8DE0, 6, 0}}},
        {"home and end in their forms",
         "\x1b[H\x1bOH\x1b[1~\x1b[7~\x1b[F\x1b[4~\x1b[8~",
         {{0x47E0, 0, 0},
          {0x47E0, 0, 0},
          {0x47E0, 0, 0},
          {0x47E0, 0, 0},
          {0x4FE0, 0, 0},
          {0x4FE0, 0, 0},
          {0x4FE0, 0, 0}}},
        {"ins del pgup pgdn",
         "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
         {{0x52E0, 0x80, 0}, {0x53E0, 0x80, 0}, {0x49E0, 0x80, 0}, {0x51E0, 0x80, 0}}},
        {"keypad 5", "\x1b[E", {{0x4C00, 0, 0}}},
        {"shift+tab", "\x1b[Z", {{0x0F00, 0x0002, 0}}},
        {"application keypad",
         "\x1bOj\x1bOM\x1bOw\x1bOn",
         {{0x372A, 0, 0}, {0xE00D, 0, 0}, {0x4737, 0, 0}, {0x532E, 0, 0}}},
        {"alt+up as ESC ESC [ A", "\x1b\x1b[A", {{0x9800, 8, 0}}},
        {"alt+esc", "\x1b\x1b", {{0x0100, 8, 0}}},
    });
}

TEST(KeyDecoderFeed, ModifyOtherKeys) {
    // Here the sequence gives the modifiers first and then the character, "27;6;65~", while the u
    // form has them the other way round. Ctrl+Shift+a may arrive as 65 or as 97 and gives one word
    // either way. In "27;4;63~" the '?' leads back to the slash key, scan code 35, with Alt and
    // Shift as 0x000A.
    Check_Cases({
        {"ctrl+shift+a (xterm)", "\x1b[27;6;65~", {{0x1E01, 0x0006, 0}}},
        {"ctrl+shift+a (tmux, formatOtherKeys)", "\x1b[65;6u", {{0x1E01, 0x0006, 0}}},
        {"ctrl+shift+a (kitty legacy)", "\x1b[97;6u", {{0x1E01, 0x0006, 0}}},
        {"ctrl+a", "\x1b[27;5;97~", {{0x1E01, 0x0004, 0}}},
        {"alt+shift+/", "\x1b[27;4;63~", {{0x3500, 0x000A, 0}}},
        {"ctrl+return, ctrl+tab", "\x1b[27;5;13~\x1b[27;5;9~", {{0x1C0A, 4, 0}, {0x9400, 4, 0}}},
        // No BIOS word: a record with the scan code alone, so the chord can
        // still open the pop-up.
        {"ctrl+shift+1", "\x1b[27;6;33~", {{0x0200, 0x0006, 0}}},
        {"shift+tab at level 2", "\x1b[27;2;9~", {{0x0F00, 0x0002, 0}}},
    });
}

// Broken, unknown and unfinished sequences cost no key around them.
TEST(KeyDecoderFeed, JunkAndIncompleteSequences) {
    // The x at the end of many cases must come out as 0x2D78, which shows that the decoder
    // swallowed neither too much nor too little. The byte that cuts a sequence short is itself
    // decoded afresh: in "\x1b[12\r" the beginning is lost but Enter is still delivered. The last
    // two cases get their Alt records from the Timeout call in Decode.
    Check_Cases({
        {"unknown final", "a\x1b[5;3;4;5;6;7;8;9;10;11qx", {{0x1E61, 0, 0}, {0x2D78, 0, 0}}},
        {"huge number", "\x1b[99999999999999999Ax", {{0x2D78, 0, 0}}},
        {"too many sub-parameters", "\x1b[97:1:2:3:4:5:6:7:8:9:10;5ux", {{0x1E01, 4, 0}, {0x2D78, 0, 0}}},
        {"intermediate byte", "\x1b[2 qx", {{0x2D78, 0, 0}}},
        {"menu key (29~)", "\x1b[29~x", {{0x2D78, 0, 0}}},
        {"unknown ss3", "\x1bOzx", {{0x2D78, 0, 0}}},
        {"cursor position report is not F3", "\x1b[24;80Rx", {{0x2D78, 0, 0}}},
        {"unfinished csi, then a key", "\x1b[1;\x1b[A", {{0x48E0, 0, 0}}},
        {"unfinished csi cut by a control", "\x1b[12\r", {{0x1C0D, 0, 0}}},
        {"unfinished ss3 cut by esc", "\x1bO\x1b[B", {{0x50E0, 0, 0}}},
        {"unfinished csi cut by utf-8", "\x1b[5\xc3\xa9", {{0xFFC3, 0, 0}, {0xFFA9, 0, 0}}},
        {"unfinished csi at the end is dropped", "x\x1b[1;5", {{0x2D78, 0, 0}}},
        {"esc [ alone is alt+[", "\x1b[", {{0x1A00, 0x0008, 0}}},
        {"esc O alone is alt+shift+o", "\x1bO", {{0x1800, 0x000A, 0}}},
    });
}

// Mouse reports in both encodings and DEC mode reports are events, never
// keys; the keys around them go on.
TEST(KeyDecoderFeed, MouseAndModeReports) {
    key_decoder d;
    std::vector<input_event> out;
    // Mouse positions in the input count from 1 and in the events from 0: "12;4" is column 11, row
    // 3. In the older form each byte is offset by 32, so " !#" is button 0, column 0, row 2. The
    // last report has column 0, which is no position, and must give no event.
    d.Feed(Bytes("a\x1b[<0;12;4M\x1b[<0;12;4m\x1b[<65;1;2M\x1b[<32;200;50M\x1b[M !#\x1b[M#\"!"
                 "\x1b[?1007;1$yb\x1b[<0;0;4M"),
           0, out);
    struct want {
        input_kind kind;
        // The button code for a mouse event, with MOUSE_RELEASE added when it goes up, or the mode
        // number for a mode report.
        std::uint32_t value;
        // Counted from 0 for the mouse. A mode report uses row for the state it reports, here 1.
        int row, col;
    };
    const want wants[] = {
        {input_kind::key, 0, 0, 0},
        {input_kind::mouse, 0, 3, 11},
        {input_kind::mouse, platform::keys::MOUSE_RELEASE, 3, 11},
        {input_kind::mouse, 65, 1, 0},
        {input_kind::mouse, 32, 49, 199},
        {input_kind::mouse, 0, 2, 0},
        {input_kind::mouse, 3 | platform::keys::MOUSE_RELEASE, 0, 1},
        {input_kind::mode_report, 1007, 1, 0},
        {input_kind::key, 0, 0, 0},
    };
    // An assertion, because the loop indexes wants by the position in out.
    ASSERT_EQ(out.size(), std::size(wants));
    for (std::size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].kind, wants[i].kind);
        // Key entries in wants hold only zeros in the other fields, so just their kind is
        // compared; the final key is checked after the loop.
        if (wants[i].kind == input_kind::key) continue;
        EXPECT_EQ(out[i].value, wants[i].value);
        EXPECT_EQ(out[i].row, wants[i].row);
        EXPECT_EQ(out[i].col, wants[i].col);
    }
    EXPECT_EQ(Key_Word(out.back().packet), 0x3062);
}

TEST(KeyDecoderTimeout, LoneEscWaitsLegacyOnly) {
    key_decoder d;
    std::vector<input_event> out;
    d.Feed(Bytes("\x1b"), 100, out);
    EXPECT_TRUE(out.empty());
    // The deadline counts from the arrival of the ESC. The calls at 119 and 120 below fit only an
    // ESC_TIMEOUT_MS of 20 and must change together with it.
    ASSERT_EQ(d.Next_Deadline(), 100 + platform::keys::ESC_TIMEOUT_MS);
    d.Timeout(119, out);
    EXPECT_TRUE(out.empty());
    d.Timeout(120, out);
    EXPECT_EQ(Keys(out), (std::vector<rec>{{0x011B, 0, 0}}));
    // The record carries the time the byte came in, not the time the wait ran out.
    EXPECT_EQ(Time_Of(out[0]), 100u);
    EXPECT_FALSE(d.Next_Deadline().has_value());

    // The progressive protocol's Esc needs no wait.
    out.clear();
    d.Feed(Bytes("\x1b[27u"), 200, out);
    EXPECT_EQ(Keys(out), (std::vector<rec>{{0x011B, 0, 0}}));
    EXPECT_FALSE(d.Next_Deadline().has_value());
}

TEST(KeyDecoderTimeout, LateByteAfterEscIsItsOwnKey) {
    key_decoder d;
    std::vector<input_event> out;
    d.Feed(Bytes("\x1b"), 100, out);
    // No Timeout call came at 120, so Feed itself has to notice that the wait is over. Otherwise
    // ESC and a would join to Alt+a, 0x1E00.
    d.Feed(Bytes("a"), 130, out);  // the server missed the deadline
    EXPECT_EQ(Keys(out), (std::vector<rec>{{0x011B, 0, 0}, {0x1E61, 0, 0}}));
    EXPECT_EQ(Time_Of(out[1]), 130u);
}

TEST(KeyDecoderTimeout, UnfinishedSequenceIsDroppedThenKeysFlow) {
    key_decoder d;
    std::vector<input_event> out;
    d.Feed(Bytes("\x1b[1;5"), 100, out);
    d.Timeout(120, out);
    // Had the beginning been kept, this byte would complete Ctrl+F1, 0x5E00. After the drop it is
    // an ordinary capital P.
    d.Feed(Bytes("P"), 121, out);
    EXPECT_EQ(Keys(out), (std::vector<rec>{{0x1950, 0x0002, 0}}));
}

TEST(KeyDecoderFeed, SequencesSplitAcrossReads) {
    const std::string_view all = "\x1b[57442u\x1b[57441;5u\x1b[97;6u\x1bOP";
    // Tries every cut inside the input, including those right after an ESC and in the middle of a
    // number.
    for (std::size_t cut = 1; cut < all.size(); ++cut) {
        SCOPED_TRACE(cut);
        key_decoder d;
        std::vector<input_event> out;
        d.Feed(Bytes(all.substr(0, cut)), 100, out);
        // Only 5 ms later, within the ESC wait, so a cut after an ESC must not turn it into a key.
        // The left Ctrl seen in one chunk must still count in the next.
        d.Feed(Bytes(all.substr(cut)), 105, out);
        EXPECT_EQ(Keys(out), (std::vector<rec>{{0x1E01, 0x0106, 0}, {0x3B00, 0, 0}}));
    }
}

TEST(KeyDecoderFeed, RepliesAndMarkersAreEventsNotKeys) {
    key_decoder d;
    std::vector<input_event> out;
    // Replies, focus markers and keys share one stream; the a and b at the ends show that the keys
    // around the others survive.
    d.Feed(Bytes("a\x1b[?31u\x1b[?62;22c\x1b[I\x1b[Ob"), 0, out);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0].kind, input_kind::key);
    EXPECT_EQ(out[1].kind, input_kind::kitty_flags);
    // The number in the reply is passed on as the event's value.
    EXPECT_EQ(out[1].value, 31u);
    EXPECT_EQ(out[2].kind, input_kind::device_attributes);
    EXPECT_EQ(out[3].kind, input_kind::focus_in);
    EXPECT_EQ(out[4].kind, input_kind::focus_out);
    EXPECT_EQ(out[5].kind, input_kind::key);
}

TEST(KeyDecoderFeed, EscRightBeforeAReplyIsStillEsc) {
    key_decoder d;
    std::vector<input_event> out;
    // Before a cursor key a leading ESC means Alt, but a terminal's reply is not typed and can't
    // have Alt. The first ESC must therefore come out as the Esc key, ahead of the reply.
    d.Feed(Bytes("\x1b\x1b[?31u\x1b\x1b[?62c"), 0, out);
    ASSERT_EQ(out.size(), 4u);
    for (int i : {0, 2}) {
        EXPECT_EQ(out[i].kind, input_kind::key);
        EXPECT_EQ(Key_Word(out[i].packet), 0x011B);
        // Only the Alt bit is tested, to show that the second ESC didn't turn the first into a
        // chord.
        EXPECT_EQ(out[i].packet.fsState & KBDSTF_ALT, 0);
    }
    EXPECT_EQ(out[1].kind, input_kind::kitty_flags);
    EXPECT_EQ(out[3].kind, input_kind::device_attributes);
}

// A paste as the chain sees it: "<" and ">" its markers, text records as
// their characters ("$" after the paste's last), other records as {word}.
std::string Paste_View(const std::vector<input_event>& out) {
    std::string v;
    char buf[16];
    for (const auto& e : out) {
        if (e.kind == input_kind::paste_begin) {
            v += '<';
        } else if (e.kind == input_kind::paste_end) {
            v += '>';
        } else if (e.kind != input_kind::key) {
            v += '?';
        } else if (e.packet.mon_flags & MONF_TEXT) {
            const mon_packet p = e.packet;
            // '$' is left out of the plain characters because it marks the end of the text; a
            // pasted one shows as \x24.
            const bool plain = p.chChar >= 0x20 && p.chChar < 0x7F && p.chChar != '$';
            // Text records have no real scan code: FF marks bytes from 0x80 up, and 0 goes with
            // ASCII.
            EXPECT_EQ(p.chScan, p.chChar >= 0x80 ? 0xFF : 0x00);
            EXPECT_EQ(p.fsState, 0);
            EXPECT_EQ(p.DDFlags, 0);
            if (plain) {
                v += static_cast<char>(p.chChar);
            } else {
                std::snprintf(buf, sizeof buf, "\\x%02x", p.chChar);
                v += buf;
            }
            // The flag sits on the last text record of a paste, not on an event of its own, so an
            // empty paste shows as "<>" without a '$'.
            if (p.mon_flags & MONF_TEXT_END) v += '$';
        } else {
            // Braces set a key record apart from text: a typed x shows as {2D78}, a pasted one as
            // a plain x.
            std::snprintf(buf, sizeof buf, "{%04X}", Key_Word(e.packet));
            v += buf;
        }
    }
    return v;
}

// Chunks of input, each with its arrival time; the decoder's deadlines are
// kept in between, as the server keeps them.
struct timed_chunk {
    // Milliseconds on the same clock as the decoder's deadlines.
    std::uint32_t at;
    std::string bytes;
};

std::string Decode_Paste(const std::vector<timed_chunk>& chunks) {
    key_decoder d;
    std::vector<input_event> out;
    for (const auto& c : chunks) {
        // Every deadline up to the chunk's arrival is served first, each at its own time, and one
        // Timeout may lead to another deadline.
        while (auto when = d.Next_Deadline()) {
            // The signed difference keeps the comparison right when the clock wraps: for arrival
            // 10 and deadline 0xFFFFFFF0 it is 26, so the deadline has passed.
            if (static_cast<std::int32_t>(c.at - *when) < 0) break;
            d.Timeout(*when, out);
        }
        d.Feed(Bytes(c.bytes), c.at, out);
    }
    const std::uint32_t end = chunks.back().at + 1000;
    // The limit of 8 rounds makes a deadline that never goes away fail at the check below instead
    // of looping forever.
    for (int i = 0; i < 8 && d.Next_Deadline(); ++i) d.Timeout(end, out);
    EXPECT_FALSE(d.Next_Deadline().has_value());
    return Paste_View(out);
}

TEST(KeyDecoderPaste, IsTextNeverKeys) {
    // Ten bytes more than the decoder may hold back after an end marker, to force it to decide
    // before any pause.
    const std::string tail(platform::keys::PASTE_TAIL_MAX + 10, 'y');
    struct paste_case {
        const char* what;
        std::vector<timed_chunk> input;
        std::string want;
    };
    // Bytes after an end marker are held until a pause shows that they were typed. If another end
    // marker comes first, they were pasted too and form a second paste, so a pasted text that
    // contains an end marker can't press hot keys. In the false end marker case "ab" is the first
    // paste and everything up to the later marker the second.
    const paste_case cases[] = {
        {"text, line ends and UTF-8", {{0, "\x1b[200~a b\r\xc3\xa9\x1b[201~"}}, "<a b\\x0d\\xc3\\xa9$>"},
        {"escapes and broken markers are text",
         {{0, "\x1b[200~\x1b[1;6P\x1b[20x\x1b[2001~\x1b\x1b[201~"}},
         "<\\x1b[1;6P\\x1b[20x\\x1b[2001~\\x1b$>"},
        {"a begin marker inside is nothing", {{0, "\x1b[200~a\x1b[200~b\x1b[201~"}}, "<ab$>"},
        {"an empty paste", {{0, "\x1b[200~\x1b[201~"}}, "<>"},
        {"keys after a pause", {{0, "\x1b[200~ab\x1b[201~"}, {100, "x\x1b[201~"}}, "<ab$>{2D78}"},
        {"keys in the same burst, after the real end",
         {{0, "\x1b[200~ab\x1b[201~x"}, {10, "\x1b[A"}},
         "<ab$>{2D78}{48E0}"},
        {"a false end marker, then what looks like hot keys",
         {{0, "\x1b[200~ab\x1b[201~\x1b[1;6P\x1b[6;3~rm\r"}, {5, "x\x1b[201~"}},
         "<ab$><\\x1b[1;6P\\x1b[6;3~rm\\x0dx$>"},
        {"two pastes in one burst", {{0, "\x1b[200~a\x1b[201~\x1b[200~b\x1b[201~"}}, "<a$><b$>"},
        {"a long burst after an end marker is more of the paste",
         {{0, "\x1b[200~a\x1b[201~" + tail}, {1, "\x1b[201~z"}},
         "<a$><" + tail + "$>{2C7A}"},
        {"esc after a pause is the Esc key", {{0, "\x1b[200~a\x1b[201~"}, {100, "\x1b"}}, "<a$>{011B}"},
        {"a stray end marker", {{0, "\x1b[201~x"}}, "{2D78}"},
    };
    // The expected strings show order as well as content, so keys that slip out ahead of a paste's
    // end would fail too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Decode_Paste(c.input), c.want);
    }
}

TEST(KeyDecoderPaste, AnyCutGivesTheSameRecords) {
    // Contains a broken marker inside the paste, two end markers in a row, more text with an end
    // marker of its own, and a cursor key. The second marker in the row adds nothing, not even an
    // empty paste.
    const std::string all = "\x1b[200~a\x1b[2\x1b[201~\x1b[201~b\x1b[201~\x1b[B";
    const std::string want = Decode_Paste({{0, all}});
    // Fixes the uncut result as well; without it every cut could agree on the same wrong records.
    EXPECT_EQ(want, "<a\\x1b[2$><b$>{50E0}");
    for (std::size_t cut = 1; cut < all.size(); ++cut) {
        SCOPED_TRACE(cut);
        // The chunks are 1 ms apart, too short for a pause, so the cut must not show in the
        // result.
        EXPECT_EQ(Decode_Paste({{0, all.substr(0, cut)}, {1, all.substr(cut)}}), want);
    }
}

TEST(KeyDecoderPaste, TheTailWaitsForAPause) {
    key_decoder d;
    std::vector<input_event> out;
    d.Feed(Bytes("\x1b[200~a\x1b[201~"), 100, out);
    EXPECT_EQ(d.Next_Deadline(), 100 + platform::keys::PASTE_GAP_MS);
    d.Feed(Bytes("x"), 120, out);
    // Each new byte starts the wait again: the deadline moves from 150 to 170. The calls at 169
    // and 170 fit a PASTE_GAP_MS of 50 and must change together with it.
    EXPECT_EQ(d.Next_Deadline(), 120 + platform::keys::PASTE_GAP_MS);
    d.Timeout(169, out);
    // The x is neither lost nor delivered yet, as a later end marker could still make it text.
    EXPECT_EQ(Paste_View(out), "<a$>");
    d.Timeout(170, out);
    EXPECT_EQ(Paste_View(out), "<a$>{2D78}");
    // The key keeps its arrival time, although it was held back until 170.
    EXPECT_EQ(Time_Of(out.back()), 120u);
}

TEST(KeyDecoderFeed, RecordsCarryTheirTime) {
    key_decoder d;
    std::vector<input_event> out;
    d.Feed(Bytes("a"), 0xFFFFFFF0u, out);
    // The deadline is 0xFFFFFFFA + 20, which wraps around to 14 in 32 bits. A plain comparison
    // would take it as long past.
    d.Feed(Bytes("\x1b"), 0xFFFFFFFAu, out);
    d.Timeout(13, out);
    // At 13 one millisecond is still missing, so only the a is there.
    EXPECT_EQ(out.size(), 1u);
    d.Timeout(14, out);  // the clock wrapped meanwhile
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(Time_Of(out[0]), 0xFFFFFFF0u);
    EXPECT_EQ(Key_Word(out[1].packet), 0x011B);
    // The Esc has its time from before the wrap, though it was delivered after it.
    EXPECT_EQ(Time_Of(out[1]), 0xFFFFFFFAu);
}
