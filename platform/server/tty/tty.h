// The user's terminal: its saved state, raw mode, the alternate screen, and
// the restore that also runs from a fatal-signal handler.
//
// State: tty_state, a plain record (no constructors, no heap) so that the
// restore is async-signal-safe; the output queue (tty_queue), the server's
// alone, never a signal handler's.
#pragma once

#include <termios.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::server {

// Escape sequences the keyboard set-up asks for, sent at fixed points.
struct tty_bytes {
    char bytes[96];
    std::size_t len;
};

struct tty_record {
    int in_fd;  // -1 while no terminal is attached
    int out_fd;
    bool saved;  // saved_tio holds the terminal's modes as found
    termios saved_tio;
    termios raw_tio;   // the modes the server runs the terminal in
    int saved_fl;      // in_fd's file status flags as found (-1 unknown)
    int saved_out_fl;  // and out_fd's
    bool alt_screen;   // the alternate screen is taken
    bool title_pushed;
    bool suspended;  // given back for a stop (Tty_Suspend)
    // The cursor the terminal was told to draw (the renderer's), put back to
    // the terminal's own by the restore: DECSCUSR's parameter, 0 its own;
    // OSC 12's colour, "" its own.
    int cursor_style;
    char cursor_colour[72];
    tty_bytes kbd_on_enter;       // right after the alternate screen is entered
    tty_bytes kbd_on_leave;       // right before the alternate screen is left
    tty_bytes kbd_on_restore;     // last, after the modes are back (keyboard protocol pop)
    tty_bytes kbd_on_resume;      // to take the keyboard modes up again on the main screen
    tty_bytes kbd_on_resume_alt;  // and on the alternate screen, once taken again
    void (*on_fatal)();           // after the restore in a fatal signal's handler (async-signal-safe)
};
extern tty_record tty_state;

// What the terminal has not taken yet, in order; `at` bytes of it are
// written.
struct tty_queue {
    std::string bytes;
    std::size_t at = 0;
    // Bytes went for lack of memory: the terminal shows less than was drawn
    // (the renderer draws it whole again).
    bool dropped = false;
};

// Saves the terminal's modes and puts it into raw mode, in_fd non-blocking;
// a terminal taken again starts afresh (nothing asked of it yet, nothing
// queued, the restore armed again). False when in_fd is not a terminal.
[[nodiscard]] bool Tty_Init(tty_queue& out, int in_fd, int out_fd);
// Alternate screen, title pushed, screen cleared. Idempotent.
void Tty_Enter_Screen(tty_queue& out);
// Everything back as found: attributes, cursor, alternate screen, title,
// keyboard protocol, termios, after what is queued. A terminal that does not
// read gets a second for it, no more. Runs once per Tty_Init (later calls
// do nothing); the fatal signals have their own restore, which leaves the
// queue alone.
void Tty_Restore(tty_queue& out) noexcept;
// The escape sequences of that restore (without the modes), into buf:
// their length. TTY_UNDO_MAX always suffices.
inline constexpr std::size_t TTY_UNDO_MAX = 512;
std::size_t Tty_Undo_Bytes(char* buf, std::size_t max) noexcept;
// The terminal was let go of: no terminal from now on, the queue dropped.
// The caller closes the descriptors.
void Tty_Forget(tty_queue& out) noexcept;
// Everything back as found, as Tty_Restore does, for a stop of the server:
// the user's shell gets the terminal as it gave it.
void Tty_Suspend(tty_queue& out) noexcept;
// After a stop: raw mode, the keyboard modes, the alternate screen and the
// title push again, whatever the terminal was left in meanwhile (a stop the
// server never saw, SIGSTOP, is undone first). The screen must be redrawn.
void Tty_Resume(tty_queue& out);
// SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT restore the terminal, then die
// as they would have.
void Tty_Install_Fatal_Handlers();
// The terminal's size in pixels, as its pty reports it (0 when it does not,
// or when no terminal is attached).
void Terminal_Pixels(unsigned short& xpixel, unsigned short& ypixel);
// Writes what the terminal takes at once and queues the rest, in order;
// never blocks. Dropped when the terminal has gone.
void Tty_Write(tty_queue& out, const char* data, std::size_t len) noexcept;
// Writes what is queued as far as the terminal takes it; true when nothing
// is left. The loop calls it when the terminal can take more.
bool Tty_Flush(tty_queue& out) noexcept;
// Bytes queued that the terminal has not taken yet.
std::size_t Tty_Queued(const tty_queue& out) noexcept;
// Appends to one of the tty_bytes, whole or not at all (a signal handler
// writes them as they stand): false when they do not fit.
bool Tty_Set_Bytes(tty_bytes& where, std::string_view bytes);

}  // namespace platform::server
