// The history view: the front session's history and screen shown from a
// place the user moves with keys, while the session goes on beneath it.
// Rows are numbered as the history numbers them, the screen's rows after
// the history's, so output that scrolls the screen moves nothing in view.
//
// Keys while it is closed: Shift+PgUp opens it a page up; Shift+PgDn does
// nothing (neither reaches the session). While it is open: PgUp and PgDn
// (with Shift or without) a page, Up and Down a row, Home to the oldest
// row, End, Esc or q (or moving past the bottom) close it, / asks for a
// text on the bottom row and finds it in an earlier row, n and N find it
// again earlier and later; any other key closes it and goes on to the
// session. The wheel moves it three rows (while it is open the terminal is
// asked for no mouse reports, so its own selection copies what the view
// shows, and for the wheel as cursor keys where it can). The top row shows
// where the view stands: [history N/M], N rows up of M kept, and when
// memory ran short, how many rows went early for it:
// [history N/M, K dropped: out of memory].
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/mon_packet.h"
#include "platform/server/video/screen.h"

namespace platform::server {

struct history_view {
    bool open = false;
    std::uint16_t sid = 0;  // of the session it shows
    std::uint64_t top = 0;  // the row at the top
    bool prompt = false;    // the bottom row asks for a text
    std::string typed;      // typed there so far
    std::string query;      // the text last looked for
    bool found = false;     // the match shown
    std::uint64_t found_row = 0;
    int found_col = 0;
    int found_len = 0;             // in cells
    std::string note;              // for the bottom row
    std::vector<term_cell> cells;  // what it shows, rows * cols (View_Build)
    int rows = 0;
    int cols = 0;
    // The screen of the session numbered sid while it runs, else nullptr:
    // the view knows the session it shows by its number only, and the
    // sessions are the server's (which sets this).
    std::function<screen*(std::uint16_t sid)> screen_of;
};

// A key of the front session's (its screen, its number sid): true when the
// view took it (it then goes no further). Only while the server shows its
// screens (not while session 0's output passes straight through).
bool View_Key(history_view& hv, screen& front, std::uint16_t sid, const mon_packet& rec);
// A turn of the mouse wheel while the view is open: three rows up or down.
void View_Wheel(history_view& hv, screen& front, bool up);
// Closes the view; the session's screen is shown again.
void View_Close(history_view& hv);
// Whether the view shows session sid now (a view of another is closed).
bool View_Showing(history_view& hv, std::uint16_t sid);
// Fills hv.cells from the history and the screen.
void View_Build(history_view& hv, const screen& s);
// Where the cursor is shown while the view is; false: hidden.
bool View_Cursor(history_view& hv, int& row, int& col);

}  // namespace platform::server
