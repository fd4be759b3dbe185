// One session's terminal emulation: libvterm's parser and state, fed with
// the session's output through the scanner (scanner.h), which also finds the
// lines of plain text the feed writes into the store itself; the store of its cells (store.h); the history of the
// rows that leave its top (history.h). What the programs draw over it with
// the video calls is a layer above (video/screen.h).
#pragma once

#include <vterm.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/pty.h"
#include "platform/server/vt/history.h"
#include "platform/server/vt/scanner.h"
#include "platform/server/vt/store.h"

namespace platform::server {

// Colour of a shown cell: 0 the terminal's default, COLOUR_INDEXED | index,
// COLOUR_RGB | 0xRRGGBB.
inline constexpr std::uint32_t COLOUR_INDEXED = 0x01000000;
inline constexpr std::uint32_t COLOUR_RGB = 0x02000000;

// term_cell.attrs bits
inline constexpr std::uint8_t TA_BOLD = 0x01;
inline constexpr std::uint8_t TA_UNDERLINE = 0x02;
inline constexpr std::uint8_t TA_ITALIC = 0x04;
inline constexpr std::uint8_t TA_BLINK = 0x08;
inline constexpr std::uint8_t TA_REVERSE = 0x10;
inline constexpr std::uint8_t TA_STRIKE = 0x20;

// A cell as the terminal shows it. width 0: the right half of a wide
// character (drawn with the cell before it). Unused chars are 0.
struct term_cell {
    std::uint32_t chars[VTERM_MAX_CHARS_PER_CELL] = {' '};
    std::uint32_t fg = 0;
    std::uint32_t bg = 0;
    std::uint8_t attrs = 0;
    std::uint8_t width = 1;
    bool operator==(const term_cell&) const = default;
};

struct vterm_deleter {
    void operator()(VTerm* vt) const { vterm_free(vt); }
};

struct vt_screen {
    std::unique_ptr<VTerm, vterm_deleter> vt;
    store st;      // the cells; st.damage is what changed since the last frame
    history hist;  // what left the top of the main screen
    int rows = 0;
    int cols = 0;
    int mouse_mode = VTERM_PROP_MOUSE_NONE;  // the mouse reports the program asked for
    bool alt_screen = false;                 // the program is on its alternate screen
    bool any_dirty = false;                  // some row has damage
    bool cursor_dirty = false;
    // The cursor as the program asked the terminal to draw it: DECSCUSR's
    // parameter (0 the terminal's own shape; a blinking block is taken for
    // it) and OSC 12's colour ("" the terminal's own). Changes set
    // cursor_dirty.
    int cursor_style = 0;
    std::string cursor_colour;
    unsigned bells = 0;          // bells rung since the owner last took them
    bool title_changed = false;  // the program set its title (st.title); the owner clears it
    // The program's last clipboard write (OSC 52), whole, as the user's
    // terminal is to be given it; the owner takes it (and sends it only
    // when the screen is in front). None is taken while clipboard_on is
    // false (KORU_CLIPBOARD=off).
    std::string clipboard;
    bool clipboard_on = true;
    std::string osc_held;  // the start of an OSC string not yet ended
    // What the layer above does when libvterm moves the cursor (after
    // cursor_dirty is set); set by its owner.
    void (*cursor_moved)(vt_screen& s) = nullptr;
    // Where libvterm's answers to the program go (its pty): set by the owner.
    void (*answer)(const char* bytes, std::size_t len, void* user) = nullptr;
    void* answer_user = nullptr;
    // The user's terminal's size in pixels (0 when not known), for the
    // program's window reports: set by the owner; nullptr: not known.
    void (*pixels)(unsigned short& xpixel, unsigned short& ypixel) = nullptr;
    // Every byte given to libvterm, in order (for the tests that compare
    // the store with libvterm's own screen).
    void (*tee)(const char* bytes, std::size_t len, void* user) = nullptr;
    void (*tee_resize)(int rows, int cols, void* user) = nullptr;  // libvterm was resized
    void* tee_user = nullptr;
    // Lines of plain ASCII text and colours are written into the store
    // here, libvterm given only their colours and line ends (the cells come
    // out the same); false gives libvterm every byte.
    bool direct_text = true;
    output_scanner scan;           // in front of libvterm's parser
    std::string synth;             // what libvterm is given for a line written here
    std::size_t lines_direct = 0;  // lines written here, for benchmarks and tests
};

// The most base64 a clipboard write may carry (larger ones are dropped);
// OSC_HOLD_MAX covers it and what comes before it.
inline constexpr std::size_t CLIPBOARD_MAX = std::size_t{1} << 20;
inline constexpr std::size_t OSC_HOLD_MAX = CLIPBOARD_MAX + 64;

// Whether the programs may write the clipboard, as KORU_CLIPBOARD says:
// "on" (or unset, or empty) or "off"; bad is set for any other text, which
// turns it off.
bool Clipboard_From(const char* text, bool& bad);
// The line that tells the user KORU_CLIPBOARD was not understood ("" when
// it was).
std::string Clipboard_Note(const char* program, const char* text);

// The longest cursor colour a program may set (longer ones are ignored).
inline constexpr std::size_t CURSOR_COLOUR_MAX = 64;

// The screen must not move in memory after this (libvterm keeps its address).
// Its history is bounded as KORU_HISTORY says.
// Sizes are clamped to SCREEN_MIN_ROWS..SCREEN_MAX_ROWS and
// SCREEN_MIN_COLS..SCREEN_MAX_COLS (base/pty.h).
void Vt_Open(vt_screen& s, int rows, int cols);
void Vt_Feed(vt_screen& s, const char* bytes, std::size_t len);
void Vt_Resize(vt_screen& s, int rows, int cols);
void Vt_Mark_All(vt_screen& s);
void Vt_Clear_Dirty(vt_screen& s);

// How a stored cell shows, neighbours aside (width 1; the right half of a
// wide character has CELL_WIDE_RIGHT as its character).
term_cell Term_Cell(const store& st, const store_cell& c);
// A blank with the colours and the reverse video of a stored cell.
term_cell Term_Blank(const store& st, const store_cell& c);

}  // namespace platform::server
