// The renderer against a terminal: libvterm plays the user's terminal and is
// fed every frame; after each one it shows what the session's screen shows,
// cell for cell, with the cursor where the screen has it. On recorded output
// of real programs, on a flood of coloured lines of every length (rows that
// end in blanks of another colour than the row they replace), and with a
// window drawn over the screen and taken off again.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vterm.h>

#include "platform/server/session.h"
#include "platform/server/tty/render.h"
#include "platform/server/tty/tty.h"
#include "platform/server/tty/view.h"
#include "platform/server/video/screen.h"
#include "tests/read_file.h"

namespace {

namespace ss = platform::server;

std::uint32_t Code(const VTermColor& c, bool fg) {
    if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return 0;
    if (VTERM_COLOR_IS_INDEXED(&c)) return ss::COLOUR_INDEXED | c.indexed.idx;
    return ss::COLOUR_RGB | static_cast<std::uint32_t>(c.rgb.red) << 16 | static_cast<std::uint32_t>(c.rgb.green) << 8 |
           c.rgb.blue;
}

std::uint8_t Attrs(const VTermScreenCellAttrs& a) {
    return static_cast<std::uint8_t>((a.bold ? ss::TA_BOLD : 0) | (a.underline ? ss::TA_UNDERLINE : 0) |
                                     (a.italic ? ss::TA_ITALIC : 0) | (a.blink ? ss::TA_BLINK : 0) |
                                     (a.reverse ? ss::TA_REVERSE : 0) | (a.strike ? ss::TA_STRIKE : 0));
}

// The user's terminal: what the renderer writes goes through a pipe into
// libvterm.
struct terminal_view {
    ss::session se;
    ss::render_state render;  // what this terminal shows, as the renderer knows it
    ss::history_view view;
    ss::tty_queue out;  // what it has not read yet
    VTerm* vt = nullptr;
    VTermScreen* vts = nullptr;
    int pipe_fd[2] = {-1, -1};
    bool cursor_visible = true;
    int cursor_shape = VTERM_PROP_CURSORSHAPE_BLOCK;
    bool cursor_blink = true;
    std::string received;  // every byte the terminal was sent
    VTermScreenCallbacks callbacks{};

    static int Set_Prop(VTermProp prop, VTermValue* val, void* user) {
        auto& t = *static_cast<terminal_view*>(user);
        if (prop == VTERM_PROP_CURSORVISIBLE) t.cursor_visible = val->boolean;
        if (prop == VTERM_PROP_CURSORSHAPE) t.cursor_shape = val->number;
        if (prop == VTERM_PROP_CURSORBLINK) t.cursor_blink = val->boolean;
        return 1;
    }

    terminal_view(int rows, int cols) {
        if (::pipe2(pipe_fd, O_NONBLOCK | O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
        ss::tty_state.out_fd = pipe_fd[1];
        ss::Screen_Open(se.scr, rows, cols);
        vt = vterm_new(rows, cols);
        vterm_set_utf8(vt, 1);
        vts = vterm_obtain_screen(vt);
        callbacks.settermprop = Set_Prop;
        vterm_screen_set_callbacks(vts, &callbacks, this);
        vterm_screen_reset(vts, 1);
    }
    ~terminal_view() {
        ss::Tty_Forget(out);
        for (int fd : pipe_fd) {
            if (fd >= 0) ::close(fd);
        }
        vterm_free(vt);
    }
    terminal_view(const terminal_view&) = delete;
    terminal_view& operator=(const terminal_view&) = delete;

    void Feed(const std::string& bytes) { ss::Vt_Feed(se.scr, bytes.data(), bytes.size()); }
    void Frame() { Frame_Of(se); }
    // A frame of another session's screen on this terminal (a switch).
    void Frame_Of(ss::session& of) {
        ss::Render_Frame(render, view, out, of.scr, of.sid, of.title, "");
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(pipe_fd[0], buf, sizeof buf);
            if (n > 0) {
                received.append(buf, static_cast<std::size_t>(n));
                vterm_input_write(vt, buf, static_cast<std::size_t>(n));
                continue;
            }
            if (ss::Tty_Flush(out)) break;
        }
    }
    // The first cell (or the cursor) where the terminal does not show the
    // screen; "" when it shows it all.
    std::string Differences() {
        const ss::screen& scr = se.scr;
        for (int r = 0; r < scr.rows; ++r) {
            for (int c = 0; c < scr.cols; ++c) {
                const ss::term_cell want = ss::Screen_Cell(scr, r, c);
                if (want.width == 0) continue;
                VTermScreenCell got{};
                vterm_screen_get_cell(vts, VTermPos{r, c}, &got);
                std::string at = "row " + std::to_string(r) + " col " + std::to_string(c) + ": ";
                // An erased cell shows a blank.
                if (got.chars[0] == 0) {
                    got.chars[0] = U' ';
                    got.chars[1] = 0;
                }
                for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL; ++k) {
                    if (got.chars[k] != want.chars[k])
                        return at + "character " + std::to_string(got.chars[k]) + ", not " +
                               std::to_string(want.chars[k]);
                    if (got.chars[k] == 0) break;
                }
                // A narrow character on a wide cell (a wide one written over on
                // its left half) shows as itself and a blank.
                if (want.width == 2 && want.chars[0] < 0x80) {
                    VTermScreenCell right{};
                    vterm_screen_get_cell(vts, VTermPos{r, c + 1}, &right);
                    if (got.width != 1 || (right.chars[0] != 0 && right.chars[0] != U' '))
                        return at + "a narrow character on a wide cell, shown " + std::to_string(got.width) + " wide";
                } else if (got.width != want.width) {
                    return at + "width " + std::to_string(got.width);
                }
                if (Code(got.bg, false) != want.bg) return at + "background " + std::to_string(Code(got.bg, false));
                // A blank shows nothing but its background.
                const bool blank = want.chars[0] == U' ' && want.chars[1] == 0 &&
                                   !(want.attrs & (ss::TA_REVERSE | ss::TA_UNDERLINE | ss::TA_STRIKE));
                if (blank) continue;
                if (Code(got.fg, true) != want.fg) return at + "foreground " + std::to_string(Code(got.fg, true));
                if (Attrs(got.attrs) != want.attrs) return at + "attributes " + std::to_string(Attrs(got.attrs));
            }
        }
        int row, col;
        ss::Screen_Cursor(scr, row, col);
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
        if (pos.row != row || pos.col != col)
            return "cursor at " + std::to_string(pos.row) + "," + std::to_string(pos.col) + ", not " +
                   std::to_string(row) + "," + std::to_string(col);
        if (cursor_visible != scr.st.cursor_visible) return cursor_visible ? "cursor shown" : "cursor hidden";
        return "";
    }
};

// Lines of every length, with colours, backgrounds that erased rows keep,
// reverse video, wide characters, the whole screen reversed now and then,
// and erases in the middle of rows.
std::string Flood(std::mt19937& rng, int cols, int lines) {
    std::string out;
    auto pick = [&rng](unsigned n) { return static_cast<int>(rng() % n); };
    auto text = [&](int n) {
        std::string t;
        for (int i = 0; i < n; ++i) t += static_cast<char>(pick(5) == 0 ? ' ' : 'a' + pick(26));
        return t;
    };
    for (int l = 0; l < lines; ++l) {
        switch (pick(10)) {
            case 0:
                out += "\x1b[4" + std::to_string(pick(8)) + "m" + text(pick(cols)) + "\x1b[K";
                break;
            case 1:
                out += "\x1b[48;5;" + std::to_string(pick(256)) + "m\x1b[K\x1b[m" + text(pick(cols / 2));
                break;
            case 2:
                out += "\x1b[7m" + text(pick(cols)) + "\x1b[27m" + text(pick(8));
                break;
            case 3:
                out += "\x1b[38;2;" + std::to_string(pick(256)) + ";" + std::to_string(pick(256)) + ";" +
                       std::to_string(pick(256)) + "m" + text(pick(cols + 10));
                break;
            case 4:
                out += "ab\xe6\x97\xa5\xe6\x9c\xac" + text(pick(cols)) + "\xe8\xaa\x9e";
                break;
            case 5:
                out += pick(2) ? "\x1b[?5h" : "\x1b[?5l";
                out += pick(3) ? "\x1b[?25h" : "\x1b[?25l";
                break;
            case 6:
                out += "\x1b[" + std::to_string(1 + pick(30)) + ";" +
                       std::to_string(1 + pick(static_cast<unsigned>(cols))) + "H" +
                       (pick(2) ? "\x1b[1K" : "\x1b[" + std::to_string(1 + pick(9)) + "X");
                break;
            case 7:
                out += "\x1b[1;4;9m" + text(pick(cols)) + "\x1b[m\x1b[44m" + text(3);
                break;
            default:
                out += text(pick(static_cast<unsigned>(cols) * 2));
                break;
        }
        out += "\x1b[m\r\n";
    }
    return out;
}

TEST(Render, RecordedProgramOutputShowsAsTheScreenHoldsIt) {
    std::vector<std::string> files;
    if (DIR* d = ::opendir((std::string(SCREEN_INPUTS_DIR) + "/platform/server/vt/recorded").c_str())) {
        while (const dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".out") == 0)
                files.push_back(std::string(SCREEN_INPUTS_DIR) + "/platform/server/vt/recorded/" + n);
        }
        ::closedir(d);
    }
    ASSERT_GE(files.size(), 5u);
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
        int cols = 0, rows = 0;
        ASSERT_EQ(std::sscanf(f.c_str() + f.rfind('-') + 1, "%dx%d", &cols, &rows), 2) << f;
        const std::string data = tests::Read_File(f);
        terminal_view t(rows, cols);
        std::mt19937 rng(7);
        for (std::size_t at = 0; at < data.size();) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 300, data.size() - at);
            t.Feed(data.substr(at, n));
            at += n;
            t.Frame();
            ASSERT_EQ(t.Differences(), "") << f << " after byte " << at;
        }
    }
}

TEST(Render, AFloodOfRowsOfEveryLengthShowsAsTheScreenHoldsIt) {
    terminal_view t(13, 41);
    std::mt19937 rng(1);
    for (int round = 0; round < 600; ++round) {
        t.Feed(Flood(rng, t.se.scr.cols, 1 + static_cast<int>(rng() % 20)));
        t.Frame();
        ASSERT_EQ(t.Differences(), "") << "round " << round;
    }
}

TEST(Render, AWindowOverTheFloodAndTakenOffShowsAsTheScreenHoldsIt) {
    terminal_view t(11, 37);
    std::mt19937 rng(2);
    for (int round = 0; round < 240; ++round) {
        t.Feed(Flood(rng, t.se.scr.cols, 1 + static_cast<int>(rng() % 12)));
        if (round % 10 == 3) {
            // A window of a few rows, drawn as a video program draws it.
            for (int r = 2; r < 6; ++r) {
                for (int c = 5; c < 30; ++c)
                    ss::Screen_Put(t.se.scr, r, c, ss::pc_cell{static_cast<std::uint8_t>(c == 5 ? 0xB3 : 'w'), 0x1F});
            }
        }
        if (round % 10 == 7) ss::Screen_Drop_Overlay(t.se.scr);
        t.Frame();
        ASSERT_EQ(t.Differences(), "") << "round " << round;
    }
}

// A key's echo where the cursor stands reaches the terminal as the
// character alone: no cursor hidden and shown again around it.
TEST(Render, AnEchoWhereTheCursorStandsIsTheCharacterAlone) {
    terminal_view t(5, 30);
    t.Feed("\x1b[32mgreen\x1b[m prompt> ");
    t.Frame();
    t.Feed("z");
    t.Frame();
    EXPECT_EQ(t.render.buf, "z");
    t.Feed("\b\x1b[K");
    t.Frame();
    EXPECT_EQ(t.Differences(), "");
}

}  // namespace

// The cursor the program asks for (DECSCUSR) is the one the terminal draws.
TEST(Render, TheProgramsCursorShapeIsTheTerminals) {
    struct shape_case {
        const char* asked;
        int shape;
        bool blink;
        const char* sent;
    };
    const shape_case cases[] = {
        {"\x1b[2 q", VTERM_PROP_CURSORSHAPE_BLOCK, false, "\x1b[2 q"},
        {"\x1b[3 q", VTERM_PROP_CURSORSHAPE_UNDERLINE, true, "\x1b[3 q"},
        {"\x1b[4 q", VTERM_PROP_CURSORSHAPE_UNDERLINE, false, "\x1b[4 q"},
        {"\x1b[5 q", VTERM_PROP_CURSORSHAPE_BAR_LEFT, true, "\x1b[5 q"},
        {"\x1b[6 q", VTERM_PROP_CURSORSHAPE_BAR_LEFT, false, "\x1b[6 q"},
    };
    for (const shape_case& c : cases) {
        SCOPED_TRACE(c.sent + 1);
        terminal_view t(6, 20);
        t.Frame();
        t.Feed(std::string("x") + c.asked);
        t.Frame();
        EXPECT_NE(t.received.find(c.sent), std::string::npos);
        EXPECT_EQ(t.cursor_shape, c.shape);
        EXPECT_EQ(t.cursor_blink, c.blink);
        // Back to the terminal's own shape.
        t.received.clear();
        t.Feed("\x1b[0 q");
        t.Frame();
        EXPECT_NE(t.received.find("\x1b[0 q"), std::string::npos);
    }
}

// OSC 12 sets the cursor's colour, spelled as a colour and nothing else;
// OSC 112 gives the terminal's own back; a query is not passed on.
TEST(Render, TheProgramsCursorColourReachesTheTerminalClean) {
    struct colour_case {
        const char* asked;
        const char* sent;  // "" nothing
    };
    const colour_case cases[] = {
        {"\x1b]12;#ff8000\a", "\x1b]12;#ff8000\a"},
        {"\x1b]12;rgb:ff/80/00\x1b\\", "\x1b]12;rgb:ff/80/00\a"},
        {"\x1b]12;red;blue\a", "\x1b]12;red\a"},
        {"\x1b]12;?\a", ""},
        {"\x1b]12;red\x07\x1b]2;x\a", "\x1b]12;red\a"},
        {"\x1b]12;a b\a", ""},
        {"\x1b]12;\a", ""},
    };
    for (const colour_case& c : cases) {
        SCOPED_TRACE(c.sent);
        terminal_view t(6, 20);
        t.Frame();
        t.received.clear();
        t.Feed(std::string("x") + c.asked);
        t.Frame();
        if (*c.sent) {
            EXPECT_NE(t.received.find(c.sent), std::string::npos);
            t.received.clear();
            t.Feed("\x1b]112\a");
            t.Frame();
            EXPECT_NE(t.received.find("\x1b]112\a"), std::string::npos);
        } else {
            EXPECT_EQ(t.received.find("\x1b]12"), std::string::npos) << t.received;
            EXPECT_EQ(t.received.find("\x1b]112"), std::string::npos) << t.received;
        }
    }
}

// A switch shows the cursor of the session now in front, and the restore
// gives the terminal its own cursor back whenever it was changed.
TEST(Render, TheCursorFollowsTheFrontSessionAndIsRestored) {
    terminal_view t(6, 20);
    ss::session other;
    other.sid = 7;
    ss::Screen_Open(other.scr, 6, 20);
    t.Feed("\x1b[5 q\x1b]12;green\a");
    t.Frame();
    EXPECT_EQ(t.cursor_shape, VTERM_PROP_CURSORSHAPE_BAR_LEFT);
    char undo[ss::TTY_UNDO_MAX];
    std::string u(undo, ss::Tty_Undo_Bytes(undo, sizeof undo));
    EXPECT_NE(u.find("\x1b[0 q"), std::string::npos);
    EXPECT_NE(u.find("\x1b]112\a"), std::string::npos);

    t.received.clear();
    t.Frame_Of(other);  // its program asked for nothing
    EXPECT_NE(t.received.find("\x1b[0 q"), std::string::npos);
    EXPECT_NE(t.received.find("\x1b]112\a"), std::string::npos);
    EXPECT_EQ(t.cursor_shape, VTERM_PROP_CURSORSHAPE_BLOCK);
    u.assign(undo, ss::Tty_Undo_Bytes(undo, sizeof undo));
    EXPECT_EQ(u.find(" q"), std::string::npos);
    EXPECT_EQ(u.find("\x1b]112"), std::string::npos);

    t.received.clear();
    t.Frame();  // back again
    EXPECT_NE(t.received.find("\x1b[5 q"), std::string::npos);
    EXPECT_NE(t.received.find("\x1b]12;green\a"), std::string::npos);
    EXPECT_EQ(t.cursor_shape, VTERM_PROP_CURSORSHAPE_BAR_LEFT);
}
