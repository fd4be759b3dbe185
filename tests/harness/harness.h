// The user's terminal, played by a test: a command on a pty of its own (the pty
// is its controlling terminal), a libvterm screen of what it drew, and the
// answers a real terminal gives (primary DA from libvterm; the kitty keyboard
// protocol query and stack, emulated here because libvterm does not know it).
//
//   harness::terminal t;
//   ASSERT_TRUE(t.Start({"/bin/sh", "-c", "stty raw -echo; cat -v"}, 24, 80));
//   t.Send(harness::kitty_key('a', harness::MOD_CTRL | harness::MOD_SHIFT));
//   EXPECT_TRUE(t.Screen_Shows("^[[97;6u"));    // a failure prints the screen
//
// Nothing here sleeps: every wait polls the pty with a time-out. One terminal
// is used from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wire/attach_protocol.h"

namespace harness {

using namespace std::chrono_literals;

// One screen cell. Colours: palette index 0-255, -1 for the default colour,
// RGB_COLOUR | 0xRRGGBB for a true colour. The right half of a wide
// character has chars "" and width 0.
inline constexpr int RGB_COLOUR = 0x1000000;
struct cell {
    std::string chars;  // UTF-8, "" for an empty cell
    int fg = -1;
    int bg = -1;
    bool bold = false;
    bool reverse = false;
    int width = 1;
};

// How long a wait gives the command by default. Waits end as soon as their
// condition holds, so a generous limit costs nothing but on a loaded CI
// machine (two cores, sanitizers) keeps slow from looking broken.
inline constexpr std::chrono::milliseconds WAIT_LIMIT{15000};

class terminal {
public:
    terminal();
    ~terminal();  // kills the child's process group if it still runs, and reaps it
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;

    // Forks argv[0] (searched in PATH) on a new pty of rows x cols. Its
    // environment is ours plus env (a name given again replaces ours) plus
    // TERM=xterm-256color unless env names TERM, and LANG=C.UTF-8 when no
    // locale is set at all (a user's terminal is UTF-8). False when the pty
    // cannot be made or the program cannot be run (a second Start is refused
    // too).
    bool Start(std::vector<std::string> argv, int rows, int cols,
               std::vector<std::pair<std::string, std::string>> env = {});

    // Writes every byte to the command's input, reading its output meanwhile so
    // that a command echoing a long input cannot dead-lock with us. Bytes the
    // pty refuses for 5 s, or after the command has gone, are dropped: false
    // then.
    bool Send(std::string_view bytes);

    // Text anywhere on the screen (within one row, as Row_Text gives it).
    bool Wait_Text(std::string_view text, std::chrono::milliseconds timeout = WAIT_LIMIT);
    // Pumps output into the screen until pred() holds; pred is also re-tried
    // every 50 ms without output, so it may look at more than the screen.
    bool Wait_For(const std::function<bool()>& pred, std::chrono::milliseconds timeout = WAIT_LIMIT);
    // Reads what is there, or waits at most for_at_most for the first output.
    void Pump(std::chrono::milliseconds for_at_most);

    // The same waits as assertions whose failure message holds Dump():
    //   ASSERT_TRUE(t.Screen_Shows("$ "));
    ::testing::AssertionResult Screen_Shows(std::string_view text, std::chrono::milliseconds timeout = WAIT_LIMIT);
    ::testing::AssertionResult Screen_Holds(const std::function<bool()>& pred, std::string_view what,
                                            std::chrono::milliseconds timeout = WAIT_LIMIT);

    // Row text without trailing blanks; empty cells inside count as blanks.
    std::string Row_Text(int row) const;
    std::string Screen_Text() const;  // the rows joined by '\n'
    cell Cell(int row, int col) const;
    int Rows() const;
    int Cols() const;
    std::pair<int, int> Cursor() const;  // (row, column) from 0
    bool Cursor_Visible() const;
    bool Alt_Screen() const;
    std::string Title() const;
    // The last state the command set for a DEC private mode ("CSI ? n h/l"),
    // nullopt when it never touched it: e.g. 2004 (bracketed paste), 1049.
    std::optional<bool> Dec_Mode(int mode) const;

    // TIOCSWINSZ, the screen's new size, and SIGWINCH to the child's process
    // group when the kernel's own SIGWINCH (to the foreground group) misses it.
    void Resize(int rows, int cols);
    // TIOCSWINSZ and SIGWINCH only: the screen keeps its size, as a terminal
    // would that reports a size it cannot show (stty rows 65535).
    void Report_Size(int rows, int cols);
    // DEC mode 1007 (the wheel as cursor keys on the alternate screen, as
    // VTE, alacritty and xterm's alternateScroll have it): emulated from now
    // on, on or off until the command sets it, and reported to DECRQM. Not
    // emulated by default.
    void Set_Alternate_Scroll(bool on);
    // A turn of the mouse wheel over (row, col), as a terminal sends it: a
    // mouse report (SGR) while the command asked for mouse reports, cursor
    // keys where mode 1007 applies, nothing otherwise.
    void Wheel(bool up, int row, int col);

    // The size in pixels the pty reports as well (0 x 0, as a terminal that
    // does not know it, by default), from the next Start or Resize on.
    void Set_Pixel_Size(int width, int height);

    // Exit status, 128 + signal number when killed; nullopt on time-out.
    // Output is pumped into the screen meanwhile.
    std::optional<int> Wait_Exit(std::chrono::milliseconds timeout = WAIT_LIMIT);
    void Kill(int sig);  // to the child's process group
    // The user closes the terminal window: the pty's master goes away, so
    // the command's terminal hangs up. Its screen stays as it was.
    void Hang_Up();
    pid_t Pid() const;
    // The session server of the system the command runs (the instance its
    // environment names), -1 when none runs. The server is a daemon, no
    // descendant of Pid(); a system still running when the terminal is
    // destroyed is ended (SIGTERM to its server).
    pid_t Server_Pid() const;
    // The user's private directory as the command sees it (its
    // XDG_RUNTIME_DIR may be the test's own).
    std::string User_Dir() const;

    // The whole screen with row numbers, cursor, modes and title.
    std::string Dump() const;

    // Kitty keyboard protocol. On: "CSI ? u" is answered with the current
    // flags, and "CSI > n u", "CSI < n u", "CSI = n;m u" push, pop and set
    // them, one stack per screen (main and alternate), as kitty does. Off (the
    // default): they are taken out of the stream and nothing is answered, as
    // xterm does. modifyOtherKeys ("CSI > 4;n m") is tracked in both.
    void Set_Kitty_Protocol(bool on);
    int Kitty_Flags() const;  // of the screen now shown
    int Modify_Other_Keys() const;
    // Whether "CSI ? 4 m" gets the answer "CSI > 4;n m" (xterm) or none (tmux,
    // the default).
    void Set_Modify_Keys_Query_Answer(bool on);

    std::size_t Bytes_Received() const;  // everything the command wrote
    // Off: output is counted (and captured) but not parsed, so the screen and
    // the answers stand still; for measuring more output than libvterm
    // parses quickly (it moves the whole screen on every scroll).
    void Set_Screen_Feed(bool on);
    // Arms a watch for bytes in the output read from now on (also across
    // reads); Raw_Seen() tells whether they have come.
    void Watch_Raw(std::string_view bytes);
    bool Raw_Seen() const;
    // Raw capture of the output, for checks on the bytes themselves.
    void Capture_Raw(bool on);
    const std::string& Raw() const;
    void Clear_Raw();

    struct impl;

private:
    std::unique_ptr<impl> p;
};

// A fresh KORU_INSTANCE value for each call in this process. When the test
// that asked for it ends, nothing of that instance's system may be left: no
// process that inherited the value, none holding its block, no lock file
// (waited for a while, as a system takes its sessions down; what is left
// fails the test, and is then killed and removed).
std::string Unique_Instance();

// A connection to the socket of the system of instance ("" the default
// one) in user_dir, as any process of the user may make one; -1 when none
// listens (or takes no connection within 5 s). Paths too long for a socket
// address are reached through the directory, as koru does.
int Connect_Socket(const std::string& user_dir, const std::string& instance);
// The pid of the server listening in user_dir for the system of instance,
// -1 when none answers.
pid_t System_Server(const std::string& user_dir, const std::string& instance);
// Its status as koru --list reads it into status; the server's pid, or -1.
pid_t System_Status(const std::string& user_dir, const std::string& instance, platform::attach::message& status);

// Modifier bits as the protocols count them (the sent parameter is 1 + bits).
inline constexpr int MOD_SHIFT = 1;
inline constexpr int MOD_ALT = 2;
inline constexpr int MOD_CTRL = 4;
inline constexpr int MOD_SUPER = 8;

// Kitty event types.
inline constexpr int KEY_PRESS = 1;
inline constexpr int KEY_REPEAT = 2;
inline constexpr int KEY_RELEASE = 3;

// Kitty key codes of keys without a character.
inline constexpr int K_CAPS_LOCK = 57358;
inline constexpr int K_SCROLL_LOCK = 57359;
inline constexpr int K_NUM_LOCK = 57360;
inline constexpr int K_PRINT_SCREEN = 57361;
inline constexpr int K_PAUSE = 57362;
inline constexpr int K_MENU = 57363;
inline constexpr int K_KP_0 = 57399;  // KP 1 ... KP 9 follow
inline constexpr int K_KP_ENTER = 57414;
inline constexpr int K_KP_UP = 57419;
inline constexpr int K_LEFT_SHIFT = 57441;
inline constexpr int K_LEFT_CTRL = 57442;
inline constexpr int K_LEFT_ALT = 57443;
inline constexpr int K_RIGHT_SHIFT = 57447;
inline constexpr int K_RIGHT_CTRL = 57448;
inline constexpr int K_RIGHT_ALT = 57449;
inline constexpr int K_ESC = 27;
inline constexpr int K_ENTER = 13;
inline constexpr int K_TAB = 9;
inline constexpr int K_BACKSPACE = 127;

// An SGR mouse report (mode 1006): button code (0 left, 1 middle, 2 right,
// +32 motion, 64/65 wheel up/down), cell from 0, press or release.
std::string sgr_mouse(int button, int row, int col, bool press);

// "CSI code[;1+mods[:event]][;text] u". mods are MOD_ bits; the modifier field
// is left out when it says nothing (no mods, a press, no text); text is UTF-8
// and becomes its code points joined by ':'.
std::string kitty_key(int code, int mods = 0, int event = KEY_PRESS, std::string_view text = {});
// A functional key that keeps its legacy final byte in kitty:
// "CSI [number][;1+mods[:event]] final", e.g. F1 = ('P', 1), PgUp = ('~', 5),
// Up = ('A', 1). number 1 is left out when nothing follows.
std::string kitty_func(char final, int number, int mods = 0, int event = KEY_PRESS);
// The legacy (xterm) form of the same keys: unmodified F1-F4 are SS3 P-S,
// unmodified letter keys CSI letter, modified ones "CSI number;1+mods final".
std::string legacy_func(char final, int number, int mods = 0);
// xterm modifyOtherKeys level 2: "CSI 27;1+mods;code ~" (code after Shift).
std::string modify_other_key(int code, int mods);

// key_press and key_release wrapped in left Ctrl, then left Shift, pressed
// and released in reverse, with the modifier events as kitty 0.26.5 sends
// them (the bit of a modifier's own key not yet in its press, still in its
// release).
std::string kitty_ctrl_lshift(std::string_view key_press, std::string_view key_release);
// Text typed as kitty sends it with the given flags: flag 8 makes every key an
// escape code (Shift from a US layout, text with flag 16), flag 2 adds
// releases; without 8 the text is sent as it is. ASCII only.
std::string kitty_type(std::string_view ascii, int flags);

// The pop-up hot key on F1, both ways.
inline const std::string KITTY_F1 = "\x1b[P";
inline const std::string LEGACY_F1 = "\x1bOP";
inline const std::string LEGACY_CTRL_SHIFT_F1 = "\x1b[1;6P";
// The whole chord with flags 1|2|8: Ctrl, Shift, F1 pressed; F1, Shift, Ctrl released.
inline const std::string KITTY_CTRL_LSHIFT_F1 =
    "\x1b[57442u\x1b[57441;5u\x1b[1;6P\x1b[1;6:3P\x1b[57441;6:3u\x1b[57442;5:3u";

}  // namespace harness
