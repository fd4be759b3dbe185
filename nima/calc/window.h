// The Reduro calculator window and the key-code viewer. They run on the
// main thread while the pop-up is open and draw into rows 16-24, columns
// 10-69 of the session's screen.
#pragma once

#include <cstdint>

namespace nima::calc {

inline constexpr int CALC_LINES = 8;
inline constexpr int CALC_TEXT_MAX = 255;  // characters a line may hold
inline constexpr int CALC_COL_MAX = 256;   // the cursor may stand one past a full line
inline constexpr int CALC_SHOWN = 58;      // columns of a line in view

struct calc_line_rec {
    std::int16_t len;  // 0..255
    char text[257];    // not terminated while edited; a NUL is added to evaluate
};

extern calc_line_rec calc_line[CALC_LINES];  // 0 top .. 7 bottom; live as long as nima
extern std::int16_t calc_row;                // current line
extern std::int16_t calc_col;                // cursor column in the text, 0..256
extern std::int16_t calc_view;               // first text column shown
extern std::int16_t calc_tail_blank;         // redraw level: 0, 1, 2 or more
extern std::int16_t calc_opened;             // reset by the pop-up at each opening
extern char calc_buf[80];                    // a value line or key line being built

// Returns on Esc. The first opening of a pop-up moves to an empty line.
void Calc_Window();
// Logs a line of codes per key press until Esc (which is logged too).
void Key_Viewer();

void Calc_Frame(const char* title);
void Calc_Lines();
void Calc_Next();
void Calc_Scroll();
// The current line becomes the n characters at text.
void Calc_Store(const char* text, int n);
// text is the current line's text, NUL-terminated.
void Calc_Result(const char* text);

}  // namespace nima::calc
