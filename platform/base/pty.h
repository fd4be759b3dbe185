// Ptys of the sizes a session's screen may have.
#pragma once

namespace platform {

class unique_fd;

// The sizes of a session's screen, and so of its pty: at least two columns,
// since libvterm's state puts a wide character at column -1 of a screen of
// one.
inline constexpr int SCREEN_MIN_ROWS = 1;
inline constexpr int SCREEN_MIN_COLS = 2;
inline constexpr int SCREEN_MAX_ROWS = 1000;
inline constexpr int SCREEN_MAX_COLS = 1000;

// A new pty of the given size: master (non-blocking, close-on-exec) and
// slave (close-on-exec). False with errno on failure.
[[nodiscard]] bool Open_Pty(int rows, int cols, unique_fd& master, unique_fd& slave, unsigned short xpixel = 0,
                            unsigned short ypixel = 0);

// The size of the terminal fd, clamped to what a session's screen supports
// (so the sessions' ptys get the size their screens have); false (and
// 24 x 80) when it cannot be asked.
bool Tty_Size(int fd, int& rows, int& cols);

}  // namespace platform
