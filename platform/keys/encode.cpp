#include "platform/keys/encode.h"

#include "platform/keys/pc_keys.h"

namespace platform::keys {

namespace {

void Drain(VTerm* vt, std::string& out) {
    char buf[128];
    while (const std::size_t n = vterm_output_read(vt, buf, sizeof buf)) out.append(buf, n);
}

// A word the BIOS does not store (Ctrl+1, Alt with a keypad digit) still
// names its key by the scan code.
const pc_key* Key_Of_Scan(std::uint8_t scan) {
    for (const auto& k : pc_keys)
        if (k.scan == scan && !k.e0 &&
            (k.group == key_group::text || k.group == key_group::function || k.group == key_group::keypad))
            return &k;
    return nullptr;
}

}  // namespace

void Encode_Key(VTerm* vt, const mon_packet& rec, std::string& out) {
    Drain(vt, out);
    if (rec.DDFlags & DDF_RELEASE) return;
    if ((rec.DDFlags & DDF_KIND_MASK) == DDF_SPECIAL) return;
    const std::uint16_t word = Key_Word(rec);
    const std::uint8_t ch = rec.chChar;
    key_column col = COL_PLAIN;
    const pc_key* k = Key_Of_Word(word, &col);

    // The PC's Backspace character is BS, but terminals send DEL for it
    // (the tty's erase character) and BS for Ctrl+Backspace.
    if (k != nullptr && k->vterm == VTERM_KEY_BACKSPACE && col != COL_ALT) {
        out += col == COL_CTRL ? '\x08' : '\x7F';
        return;
    }
    if (ch != 0 && ch != 0xE0) {
        out += static_cast<char>(ch);
        return;
    }
    if (k == nullptr) {
        if (ch == 0xE0 || word == 0) {
            // A byte of played or pasted text, not a key.
            out += static_cast<char>(ch);
            return;
        }
        k = Key_Of_Scan(rec.chScan);
        col = COL_PLAIN;
        if (k == nullptr) return;
    }

    const std::uint16_t fs = rec.fsState;
    int mods = VTERM_MOD_NONE;
    if ((fs & (KBDSTF_LEFTSHIFT | KBDSTF_RIGHTSHIFT)) || col == COL_SHIFT) mods |= VTERM_MOD_SHIFT;
    if ((fs & KBDSTF_CONTROL) || col == COL_CTRL) mods |= VTERM_MOD_CTRL;
    if ((fs & KBDSTF_ALT) || col == COL_ALT) mods |= VTERM_MOD_ALT;

    if (k->vterm != VTERM_KEY_NONE) {
        vterm_keyboard_key(vt, k->vterm, static_cast<VTermModifier>(mods));
        Drain(vt, out);
        return;
    }
    if (k->group != key_group::text) return;  // keypad 5 without Num Lock: nothing to send
    // A character key without its character (Alt+letter, Ctrl+2, Ctrl+1):
    // the character the other modifiers give, after ESC for Alt.
    std::uint16_t w = k->word[COL_PLAIN];
    if ((mods & VTERM_MOD_CTRL) && k->word[COL_CTRL] != 0) w = k->word[COL_CTRL];
    else if (mods & VTERM_MOD_SHIFT) w = k->word[COL_SHIFT];
    if (mods & VTERM_MOD_ALT) out += '\x1B';
    out += static_cast<char>(w & 0xFF);
}

}  // namespace platform::keys
