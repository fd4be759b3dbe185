#include "tests/platform/server/vt/screen_diff.h"

#include <algorithm>

namespace screen_diff {

namespace ss = platform::server;

namespace {

int On_Prop(VTermProp prop, VTermValue* val, void* user) {
    auto& r = *static_cast<reference*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) r.cursor_visible = val->boolean != 0;
    if (prop == VTERM_PROP_ALTSCREEN) r.alt_screen = val->boolean != 0;
    if (prop == VTERM_PROP_MOUSE) r.mouse = val->number;
    return 1;
}

const VTermScreenCallbacks reference_callbacks = {
    nullptr, nullptr, nullptr, On_Prop, nullptr, nullptr, nullptr, nullptr,
};

void Ref_Output(const char* bytes, std::size_t len, void* user) {
    static_cast<reference*>(user)->answers.append(bytes, len);
}

// The combining characters libvterm 0.1.4 also counts as wide (U+302A to
// U+302F, U+3099 and U+309A): combined with a character in one of the last
// columns, its own screen writes past the row's end.
bool Breaks_Reference(const char* bytes, std::size_t len) {
    for (std::size_t i = 0; i + 2 < len; ++i) {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]),
                   c = static_cast<unsigned char>(bytes[i + 2]);
        if (a == 0xE3 && ((b == 0x80 && c >= 0xAA && c <= 0xAF) || (b == 0x82 && (c == 0x99 || c == 0x9A))))
            return true;
    }
    return false;
}

void Tee(const char* bytes, std::size_t len, void* user) {
    auto& r = *static_cast<reference*>(user);
    if (!r.broken && Breaks_Reference(bytes, len)) r.broken = true;
    if (!r.broken) vterm_input_write(r.vt, bytes, len);
}

void Tee_Resize(int rows, int cols, void* user) {
    auto& r = *static_cast<reference*>(user);
    if (r.broken) return;
    vterm_set_size(r.vt, rows, cols);
    // libvterm's screen moves the cursor off the top when it shrinks with
    // rows below the cursor that hold text; from there on it reads and
    // writes outside its buffers and is no reference any more.
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(r.vt), &pos);
    if (pos.row < 0) r.broken = true;
}

void Answer(const char* bytes, std::size_t len, void* user) { static_cast<std::string*>(user)->append(bytes, len); }

std::string Colour(const VTermColor& c) {
    return std::to_string(c.type) + ":" + std::to_string(c.rgb.red) + "," + std::to_string(c.rgb.green) + "," +
           std::to_string(c.rgb.blue);
}

// The answers without the window reports (CSI ... t) the server adds to
// libvterm's, which has none.
std::string Libvterm_Answers(const std::string& a) {
    std::string out;
    for (std::size_t i = 0; i < a.size();) {
        if (a.compare(i, 2, "\x1b[") == 0) {
            std::size_t j = i + 2;
            while (j < a.size() && ((a[j] >= '0' && a[j] <= '9') || a[j] == ';')) ++j;
            if (j < a.size() && a[j] == 't') {
                i = j + 1;
                continue;
            }
        }
        out += a[i++];
    }
    return out;
}

std::string At(int r, int c) { return " at " + std::to_string(r) + "," + std::to_string(c); }

}  // namespace

reference::~reference() {
    if (vt) vterm_free(vt);
}

void pair::Open(int rows, int cols) {
    ss::Screen_Open(scr, rows, cols);
    scr.answer = Answer;
    scr.answer_user = &answers;
    answers.clear();
    if (ref.vt) vterm_free(ref.vt);
    ref.answers.clear();
    ref.cursor_visible = true;
    ref.alt_screen = false;
    ref.mouse = 0;
    // Set up as the server set up its screens before it had a store.
    ref.vt = vterm_new(scr.rows, scr.cols);
    vterm_set_utf8(ref.vt, 1);
    ref.vts = vterm_obtain_screen(ref.vt);
    vterm_screen_set_callbacks(ref.vts, &reference_callbacks, &ref);
    vterm_screen_enable_altscreen(ref.vts, 1);
    vterm_screen_reset(ref.vts, 1);
    vterm_output_set_callback(ref.vt, Ref_Output, &ref);
    // libvterm's own screen writes out of its buffers on two columns (a
    // wide character combined in the last one): no reference there either.
    ref.broken = scr.cols < 3;
    scr.tee = Tee;
    scr.tee_resize = Tee_Resize;
    scr.tee_user = &ref;
}

void pair::Resize(int rows, int cols) { ss::Screen_Resize(scr, rows, cols); }

std::string pair::Differences() {
    const ss::store& st = scr.st;
    VTermPos pa;
    vterm_state_get_cursorpos(st.state, &pa);
    if (pa.row < 0 || pa.row >= st.rows || pa.col < 0 || pa.col > st.cols)
        return "cursor off the screen" + At(pa.row, pa.col);
    if (ref.broken) return "";
    int ref_rows, ref_cols;
    vterm_get_size(ref.vt, &ref_rows, &ref_cols);
    if (ref_rows != st.rows || ref_cols != st.cols) return "size";
    for (int r = 0; r < st.rows; ++r) {
        for (int c = 0; c < st.cols; ++c) {
            VTermScreenCell a, b;
            ss::Store_Get_Cell(st, r, c, a);
            vterm_screen_get_cell(ref.vts, VTermPos{r, c}, &b);
            // The right half of a wide character: only its mark counts
            // (libvterm reads on past it into stale characters).
            const int n = b.chars[0] == ss::CELL_WIDE_RIGHT ? 1 : VTERM_MAX_CHARS_PER_CELL;
            for (int k = 0; k < n; ++k) {
                if (a.chars[k] != b.chars[k])
                    return "characters" + At(r, c) + ": " + std::to_string(a.chars[k]) + " and " +
                           std::to_string(b.chars[k]);
                if (a.chars[k] == 0) break;
            }
            if (a.width != b.width) return "width" + At(r, c);
            const auto &x = a.attrs, &y = b.attrs;
            if (x.bold != y.bold || x.underline != y.underline || x.italic != y.italic || x.blink != y.blink ||
                x.reverse != y.reverse || x.strike != y.strike || x.font != y.font || x.dwl != y.dwl || x.dhl != y.dhl)
                return "attributes" + At(r, c);
            if (!vterm_color_is_equal(&a.fg, &b.fg) || !vterm_color_is_equal(&a.bg, &b.bg))
                return "colours" + At(r, c) + ": " + Colour(a.fg) + "/" + Colour(a.bg) + " and " + Colour(b.fg) + "/" +
                       Colour(b.bg);
        }
    }
    VTermPos pb;
    vterm_state_get_cursorpos(vterm_obtain_state(ref.vt), &pb);
    if (pa.row != pb.row || pa.col != pb.col) return "cursor" + At(pa.row, pa.col) + " and" + At(pb.row, pb.col);
    if (st.cursor_visible != ref.cursor_visible) return "cursor visibility";
    if ((st.active == 1) != ref.alt_screen) return "alternate screen";
    if (st.mouse != ref.mouse) return "mouse mode";
    if (Libvterm_Answers(answers) != ref.answers) return "answers";
    return "";
}

std::string Run_Fuzz_Input(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return "";
    const int rows = 1 + data[0] % 30;
    const int cols = 1 + data[1] % 100;
    pair p;
    p.Open(rows, cols);
    std::size_t i = 2;
    while (i < size) {
        const std::uint8_t ctl = data[i++];
        const std::size_t n = std::min<std::size_t>(1 + ctl % 61, size - i);
        if (ctl >= 0xF0 && i + 2 <= size) {
            // A video write or a cursor move between two feeds.
            ss::Screen_Put(p.scr, data[i] % (rows + 2), data[i + 1] % (cols + 2), ss::pc_cell{data[i], data[i + 1]});
            ss::Screen_Set_Cursor(p.scr, data[i] % rows, data[i + 1] % cols);
            i += 2;
            continue;
        }
        ss::Vt_Feed(p.scr, reinterpret_cast<const char*>(data + i), n);
        i += n;
    }
    std::string d = p.Differences();
    if (!d.empty()) return d;
    for (int r = 0; r < p.scr.rows; ++r)
        for (int c = 0; c < p.scr.cols; ++c) (void)ss::Screen_Cell(p.scr, r, c);
    int r, c;
    ss::Screen_Cursor(p.scr, r, c);
    return "";
}

}  // namespace screen_diff
