// The renderer: the front session's screen drawn on the user's terminal,
// from a grid of what the terminal shows now, writing only changed cells
// in one write per frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/server/tty/shown_grid.h"
#include "platform/server/video/screen.h"

namespace platform::server {

struct history_view;
struct tty_queue;

// Every cell of a shown row from column `from` on shows `cell`: the blanks
// a row ends in are compared as one, not cell by cell.
struct shown_tail {
    term_cell cell;
    int from = 0;
};

struct render_state {
    shown_grid shown;               // rows * cols, what the terminal shows
    std::vector<shown_tail> tails;  // per row; from == cols: not known
    int rows = 0;
    int cols = 0;
    int cur_row = -1;  // the terminal's cursor; -1 unknown
    int cur_col = -1;
    term_cell pen;  // the attributes the terminal writes with (chars unused)
    bool pen_known = false;
    bool cursor_shown = true;
    bool full = true;  // the next frame redraws everything
    std::uint16_t shown_sid = 0xFFFF;
    std::string title_shown;
    bool title_known = false;
    std::string buf;  // the frame being built
    std::size_t frames = 0;
};

// Draws what changed on the screen of session sid since the last frame
// (everything after a switch of session or Render_Invalidate) and clears
// its damage. title: the session's; notice: what its top row tells of its
// input ("" nothing), right-aligned in reverse video.
void Render_Frame(render_state& rs, history_view& hv, tty_queue& out, screen& s, std::uint16_t sid,
                  std::string_view title, std::string_view notice);
void Render_Invalidate(render_state& rs);
// The title as it may reach the terminal: UTF-8 kept, control characters
// (C0, DEL, C1) and malformed bytes dropped, at most 256 bytes.
std::string Render_Sanitise_Title(std::string_view title);

}  // namespace platform::server
