/*
 * Runs a command on a pseudo-terminal and plays the terminal on the other side, with libvterm
 * keeping the screen. Start forks the command; from then on nothing moves by itself: output is
 * read and input written only while a call such as Pump, Wait_For, Send or Wait_Exit runs. Bytes
 * read pass through Feed, which cuts out the key protocol sequences and answers them here, and
 * hands the rest to libvterm; answers join the keys in one output buffer. The destructor ends the
 * command and the server of its instance, and a gtest listener fails a test whose instances leave
 * processes or files behind. The free functions at the end build the byte sequences of keys and
 * mouse events for Send.
 */
#include "tests/harness/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <vterm.h>

#include "platform/kernel/user_dir.h"
#include "platform/wire/attach_protocol.h"
#include "tests/read_file.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace harness {

namespace {

using clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t READ_CAP_PER_PUMP = 1024 * 1024;  // then let the caller look
constexpr std::size_t MAX_SEQ = 256;                    // longer "CSI"s go to libvterm as they are
// When a stack is full the oldest entry is dropped, so a program that only pushes cannot make it
// grow without end.
constexpr std::size_t MAX_KITTY_STACK = 64;
// The longest single poll in Wait_For and Send. A predicate may depend on something other than the
// command's output, so it is tried again at this pace even when the pty is silent.
constexpr auto PRED_RETRY = 50ms;
constexpr auto SEND_PATIENCE = 5s;

// Never below zero: poll takes a negative time-out as "wait forever", so a deadline just passed
// must come out as 0.
std::chrono::milliseconds Remaining(clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return left.count() > 0 ? left : 0ms;
}

// Encodes one code point. U+20AC takes the three-byte branch: 0xE0|2, 0x80|2, 0x80|0x2C, which is
// E2 82 AC. Values from 0x110000 up add nothing.
void Append_Utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x110000) {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The reverse of Append_Utf8, without checks: a byte that cannot lead a sequence counts as one
// code point of its own value, and a sequence cut off by the end of the text gives the bits it
// had.
std::vector<std::uint32_t> Utf8_Code_Points(std::string_view s) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four.
        std::uint32_t c = len == 1 ? b : b & (0x7F >> len);
        for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += len;
    }
    return out;
}

// One int for three kinds of colour: -1 for the default, the palette index, or red, green and blue
// with RGB_COLOUR set to tell them from an index. The default is tested first because libvterm
// marks it by a flag on top of an ordinary colour value.
int Colour_Of(const VTermColor& c, bool is_fg) {
    if (is_fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return -1;
    if (VTERM_COLOR_IS_INDEXED(&c)) return c.indexed.idx;
    return RGB_COLOUR | (c.rgb.red << 16) | (c.rgb.green << 8) | c.rgb.blue;
}

// Decimal parameters of a CSI body (after its leader); empty ones are -1.
std::vector<int> Params_Of(std::string_view body) {
    // "4;;2" gives 4, -1, 2, and an empty body gives a single -1.
    std::vector<int> out;
    int cur = -1;
    for (char ch : body) {
        if (ch >= '0' && ch <= '9') {
            cur = (cur < 0 ? 0 : cur) * 10 + (ch - '0');
            // The cap keeps the next step, at most 1000000 * 10 + 9, within an int however many
            // digits come.
            if (cur > 1000000) cur = 1000000;
        } else if (ch == ';') {
            out.push_back(cur);
            cur = -1;
        } else {
            break;  // sub-parameters are of no interest here
        }
    }
    // The last parameter has no ';' behind it, so it is added here; the result therefore has at
    // least one element.
    out.push_back(cur);
    return out;
}

// A parameter that is missing or empty takes the default; an explicit 0 is kept as 0.
int Param(const std::vector<int>& p, std::size_t i, int dflt) { return i < p.size() && p[i] >= 0 ? p[i] : dflt; }

}  // namespace

// True also for a process that no longer exists. The state letter stands two places after the ')'
// that closes the command name; the name may itself hold parentheses, hence the search from the
// end.
bool Zombie(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return true;
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// The user's private directory as the command sees it: its XDG_RUNTIME_DIR
// may be the test's own.
std::string Dir_For(const std::optional<std::string>& xdg) {
    // Without a value in the command's environment or our own, both see the same default, so this
    // process's own answer serves.
    if (!xdg) return platform::User_Dir_Path();
    struct stat st = {};
    std::string base = *xdg;
    // The directory is taken only if it is an absolute path to an existing directory of the
    // effective user with no rights for group or others: mode 0700 passes, 0750 does not.
    // Otherwise the place under /tmp is used.
    if (base.empty() || base[0] != '/' || ::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return "/tmp/koru-" + std::to_string(::geteuid());
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // Trailing slashes are gone by now except for the root itself, which would otherwise give
    // "//koru".
    return base == "/" ? "/koru" : base + "/koru";
}

// The state behind a terminal. pid stays set after the command has ended, so reaped tells whether
// the number may still be used: once reaped, the kernel can give it to another process.
struct terminal::impl {
    // The system the command runs, when its environment names an instance.
    std::optional<std::string> instance;
    // Where the sockets of the instance are looked for; worked out at the end of a successful
    // Start from the environment the command got.
    std::string user_dir;

    // Ends that system, if it still runs and is not attached to another
    // terminal (this one may have been refused it): as SIGTERM to its
    // server does.
    // After the command was ended its client may still be going: a
    // system attached to a client that no longer runs is as good as
    // detached.
    void End_System(bool command_ended) {
        if (!instance) return;
        pid_t server = -1;
        // Asks for the status again every 10 ms. When the command has ended but the server still
        // names a client that is gone, it gets up to 2 s to notice; after that it is ended all the
        // same.
        for (auto until = clock::now() + 2s;; ::usleep(10000)) {
            platform::attach::message m = {};
            server = System_Status(user_dir, *instance, m);
            // No socket or no proper answer: there is no system to end.
            if (server <= 0) return;
            // Detached, or attached to the very command this terminal started: ours to end.
            if (!m.attached || m.client_pid == pid) break;
            bool client_gone = ::kill(m.client_pid, 0) != 0 || Zombie(m.client_pid);
            if (!command_ended || !client_gone || clock::now() >= until) {
                // The client is alive and is not our command, so another terminal is using the
                // system and it is left running.
                if (!client_gone) return;
                break;
            }
        }
        ::kill(server, SIGTERM);
        // Read what it writes meanwhile (the terminal's restore), so that it
        // need not wait for a terminal that does not read.
        for (auto until = clock::now() + 5s; clock::now() < until; ::usleep(5000)) {
            char buf[4096];
            // The master does not block, so this ends as soon as the pty is empty. What is read
            // here is thrown away.
            while (master >= 0 && ::read(master, buf, sizeof buf) > 0) {
            }
            if (::kill(server, 0) != 0 || Zombie(server)) return;
        }
        ::kill(server, SIGKILL);
    }
    VTerm* vt = nullptr;
    VTermScreen* screen = nullptr;
    int rows = 0, cols = 0;
    unsigned short xpixel = 0, ypixel = 0;  // what TIOCGWINSZ reports besides
    int master = -1;
    // Becomes readable when the command ends, so a poll can wait for the exit and the pty
    // together. It stays -1 if the kernel refuses one, and the waits then fall back to short
    // sleeps.
    int pidfd = -1;
    pid_t pid = -1;
    bool reaped = false;
    int status = 0;
    // Set when a read finds the other side closed; from then on the pty is neither polled nor
    // read.
    bool eof = false;

    std::string out;  // bytes for the command's input, not yet taken by the pty
    std::size_t received = 0;
    bool capture = false;
    std::string raw;
    // When off, bytes are still counted, captured and watched for, but neither the scanner nor
    // libvterm sees them.
    bool feed_screen = true;
    // The bytes looked for in the raw stream, and the end of the earlier reads in which a match
    // may have begun.
    std::string watch, watch_tail;
    bool watch_seen = false;

    // What libvterm keeps to itself.
    bool cursor_visible = true;
    bool alt_screen = false;
    std::string title;
    // The last setting seen for each private mode. A mode that is not in the map was never set or
    // reset by the command, which Dec_Mode reports as no value.
    std::map<int, bool> dec_modes;
    bool alt_scroll_known = false;  // mode 1007 is emulated
    bool alt_scroll_default = false;
    bool Mode_Set(int mode, bool dflt = false) const {
        auto it = dec_modes.find(mode);
        return it == dec_modes.end() ? dflt : it->second;
    }

    // Sequences libvterm does not know are cut out before it sees them; one may
    // be split over two reads, so the scanner keeps its state between them.
    enum class scan { normal, esc, csi } state = scan::normal;
    // The bytes held back since the last ESC, which libvterm has not yet had.
    std::string seq;

    bool kitty_on = false;
    // The main and the alternate screen have a stack each. Both start with one entry of 0 and are
    // never emptied, so back() is always valid.
    std::vector<int> kitty_main{0}, kitty_alt{0};
    int modify_other_keys = 0;
    bool answer_modify_query = false;

    impl() {
        // A placeholder size; Start sets the real one.
        vt = vterm_new(24, 80);
        rows = 24;
        cols = 80;
        vterm_set_utf8(vt, 1);
        // Replies that libvterm makes itself, such as cursor position reports, go into the same
        // buffer as the keys and so keep their order with our own answers.
        vterm_output_set_callback(vt, &impl::On_Output, this);
        screen = vterm_obtain_screen(vt);
        // Static because libvterm keeps the pointer, not a copy, for as long as the screen lives.
        static const VTermScreenCallbacks callbacks = {
            nullptr, nullptr, nullptr, &impl::On_Prop, nullptr, nullptr, nullptr, nullptr,
        };
        vterm_screen_set_callbacks(screen, &callbacks, this);
        // Without this libvterm keeps no second buffer and does not switch to the alternate
        // screen.
        vterm_screen_enable_altscreen(screen, 1);
        vterm_screen_reset(screen, 1);
    }

    // The order matters: first a detached system, then the command, then the system once more,
    // since it may have been attached to the command until that moment. The pty is closed after
    // that, because End_System still reads from it.
    ~impl() {
        // A system left detached when the test's terminal goes (as when a
        // user closes the window) is the test's to end.
        End_System(false);
        if (pid > 0 && !reaped) {
            // A hang-up first, as when the user closes the window: a koru
            // still running ends its sessions and removes its lock. Then
            // whatever is left, for good.
            ::kill(-pid, SIGHUP);
            ::kill(pid, SIGHUP);
            int st = 0;
            for (auto until = clock::now() + 3s; clock::now() < until;) {
                pid_t got = ::waitpid(pid, &st, WNOHANG);
                // An error other than EINTR means there is no such child to wait for, so waiting
                // longer would be useless.
                if (got == pid || (got < 0 && errno != EINTR)) {
                    reaped = true;
                    break;
                }
                pollfd pf = {pidfd, POLLIN, 0};
                // With a pidfd the poll returns the moment the command ends, else after 50 ms;
                // without one, a plain sleep sets the pace.
                if (pidfd < 0 || ::poll(&pf, 1, 50) < 0) ::usleep(20000);
            }
            if (!reaped) {
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
                }
            }
        }
        End_System(true);
        if (pidfd >= 0) ::close(pidfd);
        if (master >= 0) ::close(master);
        vterm_free(vt);
    }

    static void On_Output(const char* s, size_t len, void* user) { static_cast<impl*>(user)->out.append(s, len); }

    // libvterm calls this while it takes in the bytes, so the flags are already right when the
    // scanner reaches the next sequence.
    static int On_Prop(VTermProp prop, VTermValue* val, void* user) {
        auto* self = static_cast<impl*>(user);
        switch (prop) {
            case VTERM_PROP_CURSORVISIBLE:
                self->cursor_visible = val->boolean != 0;
                break;
            case VTERM_PROP_ALTSCREEN:
                self->alt_screen = val->boolean != 0;
                break;
            case VTERM_PROP_TITLE:
                self->title = val->string ? val->string : "";
                break;
            default:
                break;
        }
        // Non-zero tells libvterm that the property was accepted.
        return 1;
    }

    // Follows the screen in use: a push made after the switch to the alternate screen leaves the
    // main screen's flags as they were.
    std::vector<int>& Kitty_Stack() { return alt_screen ? kitty_alt : kitty_main; }
    int Kitty_Flags() const { return (alt_screen ? kitty_alt : kitty_main).back(); }

    void Vt_Write(const char* s, std::size_t n) {
        if (n > 0) vterm_input_write(vt, s, n);
    }

    // Gives up on a sequence: what was held back goes to libvterm unchanged and scanning starts
    // afresh. The held bytes must go first, before any later ones, or the stream would be out of
    // order.
    void Flush_Seq() {
        Vt_Write(seq.data(), seq.size());
        seq.clear();
        state = scan::normal;
    }

    // Splits the stream into plain runs and CSI sequences. If one read ends in "ab ESC [" and the
    // next begins with "?25h", then "ab" goes to libvterm at once, "ESC [" waits in seq, and the
    // whole sequence is handled when the 'h' arrives.
    void Feed(const char* data, std::size_t n) {
        std::size_t i = 0;
        while (i < n) {
            if (state == scan::normal) {
                auto* e = static_cast<const char*>(std::memchr(data + i, 0x1B, n - i));
                std::size_t end = e ? static_cast<std::size_t>(e - data) : n;
                Vt_Write(data + i, end - i);
                i = end;
                if (e) {
                    // The ESC is held back even when it is the last byte of a read; it goes on
                    // when the next byte shows what it begins.
                    seq.assign(1, '\x1b');
                    state = scan::esc;
                    ++i;
                }
            } else if (state == scan::esc) {
                // Only CSI sequences are collected. For others, such as a title or a character set
                // choice, the ESC is passed on and the rest follows as plain text.
                if (data[i] == '[') {
                    seq += '[';
                    state = scan::csi;
                    ++i;
                } else {
                    Flush_Seq();  // the byte itself is read again as normal
                }
            } else {
                auto c = static_cast<unsigned char>(data[i]);
                // Parameter and intermediate bytes of a CSI; a byte from 0x40 to 0x7E ends it.
                if (c >= 0x20 && c <= 0x3F) {
                    seq += static_cast<char>(c);
                    ++i;
                    if (seq.size() > MAX_SEQ) Flush_Seq();
                } else if (c >= 0x40 && c <= 0x7E) {
                    seq += static_cast<char>(c);
                    ++i;
                    state = scan::normal;
                    // Must come before the clear, as Handle_Csi reads seq and passes it on from
                    // there.
                    Handle_Csi();
                    seq.clear();
                } else {
                    Flush_Seq();  // a control inside a CSI: libvterm knows what to do
                }
            }
        }
    }

    // seq holds a whole "ESC [ ... final". Ours are taken out; the rest goes on.
    void Handle_Csi() {
        char final = seq.back();
        // Without the ESC, the '[' and the final byte. The shortest sequence, "ESC [ m", has three
        // bytes and so an empty body.
        std::string_view body(seq.data() + 2, seq.size() - 3);
        bool has_intermediate = false;
        // Bytes below 0x30 are intermediates, like the '$' of a mode query. They make it a
        // different sequence even when the final byte is the same.
        for (char ch : body)
            if (static_cast<unsigned char>(ch) < 0x30) has_intermediate = true;
        char leader = body.empty() ? '\0' : body[0];

        // Taken out even when the protocol is off, so the command then gets no answer, as from a
        // terminal that does not know it. A plain "CSI u" has no leader and goes on to libvterm.
        if (!has_intermediate && final == 'u' && (leader == '?' || leader == '>' || leader == '<' || leader == '=')) {
            if (kitty_on) Kitty_Sequence(leader, Params_Of(body.substr(1)), body.size() == 1);
            return;
        }
        // "CSI > 4 ; 2 m" sets the level to 2 and "CSI > 4 m" sets it back to 0. Other resources
        // change nothing here but are kept from libvterm too.
        if (!has_intermediate && final == 'm' && leader == '>') {
            auto p = Params_Of(body.substr(1));
            if (p.size() == 1 && p[0] < 0) modify_other_keys = 0;  // "CSI > m" resets every resource
            else if (Param(p, 0, -1) == 4) modify_other_keys = Param(p, 1, 0);
            return;
        }
        // The query for the level. Unless the test has switched the answer on, it is swallowed in
        // silence.
        if (!has_intermediate && final == 'm' && body == "?4") {
            if (answer_modify_query) out += "\x1b[>4;" + std::to_string(modify_other_keys) + "m";
            return;
        }
        // Only noted: the sequence still goes on to libvterm below. One sequence may carry several
        // modes, as "?1000;1006h" does, and each is recorded.
        if (!has_intermediate && (final == 'h' || final == 'l') && leader == '?') {
            for (int m : Params_Of(body.substr(1)))
                if (m >= 0) dec_modes[m] = final == 'h';
        }
        // The query for mode 1007, answered with 1 for set and 2 for reset. If the command has not
        // touched the mode, the default given to Set_Alternate_Scroll counts. Queries for other
        // modes are left to libvterm.
        if (alt_scroll_known && final == 'p' && body == "?1007$") {
            out += std::string("\x1b[?1007;") + (Mode_Set(1007, alt_scroll_default) ? "1" : "2") + "$y";
            return;
        }
        Vt_Write(seq.data(), seq.size());
    }

    // Works on the stack of the screen in use. '?' asks for the flags, '>' pushes, '<' pops and
    // '=' changes the top entry; bare means that nothing followed the leader.
    void Kitty_Sequence(char leader, const std::vector<int>& p, bool bare) {
        auto& stack = Kitty_Stack();
        switch (leader) {
            case '?':
                if (bare) out += "\x1b[?" + std::to_string(stack.back()) + "u";
                break;
            case '>':
                if (stack.size() >= MAX_KITTY_STACK) stack.erase(stack.begin());
                stack.push_back(Param(p, 0, 0));
                break;
            case '<':
                // Popping more than there is leaves one entry with flags 0: from {0, 5} a count of
                // 3 removes the 5, clears the 0 and stops. The early end also keeps a huge count
                // cheap.
                for (int k = Param(p, 0, 1); k > 0; --k) {
                    if (stack.size() > 1) {
                        stack.pop_back();
                    } else {
                        stack.back() = 0;
                        break;
                    }
                }
                break;
            case '=': {
                int flags = Param(p, 0, 0);
                // 1 (the default) replaces the flags, 2 adds bits and 3 removes them: with flags
                // 5, "=4;3u" leaves 1.
                switch (Param(p, 1, 1)) {
                    case 1:
                        stack.back() = flags;
                        break;
                    case 2:
                        stack.back() |= flags;
                        break;
                    case 3:
                        stack.back() &= ~flags;
                        break;
                    default:
                        break;
                }
                break;
            }
            default:
                break;
        }
    }

    // Finds the watched bytes even when they are spread over several reads. With "abc" watched and
    // the reads "xa" and "bc", the tail "xa" joined to "bc" holds the match. watch must not be
    // empty, since its size less one is used below; the caller checks that.
    void Look_For_Watch(std::string_view got) {
        // The tail keeps the last watch.size() - 1 bytes, enough for a match
        // that starts in an earlier read.
        std::string joined = watch_tail;
        // The first watch.size() bytes are enough to complete a match begun earlier; one that lies
        // wholly inside this read is found by the second search.
        joined.append(got.substr(0, std::min(got.size(), watch.size())));
        if (joined.find(watch) != std::string::npos || got.find(watch) != std::string_view::npos) {
            watch_seen = true;
            return;
        }
        // Short reads add to the tail, so a match may build up over many of them; a long read adds
        // no more than its last watch.size() bytes.
        watch_tail.append(got.substr(got.size() > watch.size() ? got.size() - watch.size() : 0));
        if (watch_tail.size() >= watch.size()) watch_tail.erase(0, watch_tail.size() - (watch.size() - 1));
    }

    // Writes what the pty will take now. The master does not block, so the rest stays in out, in
    // order, for the next call.
    void Flush_Out() {
        while (!out.empty() && master >= 0) {
            ssize_t w = ::write(master, out.data(), out.size());
            if (w > 0) {
                out.erase(0, static_cast<std::size_t>(w));
            } else if (w < 0 && errno == EINTR) {
                continue;
            } else if (w < 0 && errno == EAGAIN) {
                return;
            } else {
                out.clear();  // nobody on the other side any more
                return;
            }
        }
    }

    // Reads until the pty is empty, closed, or the cap is reached, so a command that prints
    // without end cannot keep the caller from looking at its predicate. The flush at the end sends
    // the answers that the bytes just read have called for.
    void Read_Available() {
        if (master < 0 || eof) return;
        char buf[READ_CHUNK];
        std::size_t total = 0;
        while (total < READ_CAP_PER_PUMP) {
            ssize_t r = ::read(master, buf, sizeof buf);
            if (r > 0) {
                received += static_cast<std::size_t>(r);
                total += static_cast<std::size_t>(r);
                std::string_view got(buf, static_cast<std::size_t>(r));
                // Capture and watch get the bytes as they came, before Feed takes any sequence
                // out.
                if (capture) raw.append(got);
                if (!watch.empty() && !watch_seen) Look_For_Watch(got);
                if (feed_screen) Feed(buf, static_cast<std::size_t>(r));
            } else if (r < 0 && errno == EINTR) {
                continue;
            } else if (r < 0 && errno == EAGAIN) {
                break;
            } else {
                eof = true;  // EIO: every slave descriptor is closed
                break;
            }
        }
        Flush_Out();
    }

    // Collects the exit status if the command has ended, without waiting. Once true it stays true;
    // before a successful Start it is false.
    bool Try_Reap() {
        if (pid <= 0) return false;
        if (reaped) return true;
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r != pid) return false;
        reaped = true;
        // As a shell reports it: exit code 3 gives 3, and an end by SIGTERM (15) gives 143.
        status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 255;
        Read_Available();  // what it wrote last is still in the pty
        return true;
    }

    // Waits once, until something happens or the time is up, and then reads. It may return long
    // before for_at_most has passed, so callers that wait for a condition call it in a loop.
    void Pump(std::chrono::milliseconds for_at_most) {
        Flush_Out();
        pollfd fds[2];
        nfds_t n = 0;
        if (master >= 0 && !eof) {
            // POLLOUT is asked for only while bytes are waiting. A pty can nearly always be
            // written to, so asking for it without need would end every wait at once.
            fds[n++] = {master, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
        }
        // Left out once reaped: the pidfd of an ended process stays readable and would end every
        // wait at once.
        if (pidfd >= 0 && !reaped) fds[n++] = {pidfd, POLLIN, 0};
        int ms = static_cast<int>(for_at_most.count());
        // With nothing left to watch, this is a plain sleep.
        int r = ::poll(n ? fds : nullptr, n, ms);
        if (r > 0 || n == 0) Read_Available();
    }
};

terminal::terminal() : p(std::make_unique<impl>()) {}
// Defined here because the unique_ptr can only delete an impl whose definition is known.
terminal::~terminal() = default;

// Starts the command and returns true once it really runs; a command that cannot be executed gives
// false. One terminal runs one command: after a success a second call is refused, while after a
// failure another try is possible.
bool terminal::Start(std::vector<std::string> argv, int rows, int cols,
                     std::vector<std::pair<std::string, std::string>> env) {
    if (p->pid > 0 || argv.empty() || rows < 1 || cols < 1) return false;

    // O_NOCTTY keeps the pty from becoming the test's own controlling terminal.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    char slave_name[128];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slave_name, sizeof slave_name) != 0) {
        ::close(master);
        return false;
    }
    // Opened by the parent so that size and settings are in place before the command can ask for
    // them.
    int slave = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        ::close(master);
        return false;
    }
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_xpixel = p->xpixel;
    ws.ws_ypixel = p->ypixel;
    ::ioctl(slave, TIOCSWINSZ, &ws);
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
        tio.c_iflag |= IUTF8;  // what a UTF-8 terminal sets
        ::tcsetattr(slave, TCSANOW, &tio);
    }

    // Everything the child needs is built before the fork: it only calls
    // async-signal-safe functions.
    bool has_term = false, has_locale = false;
    for (const auto& [k, v] : env) {
        if (k == "TERM") has_term = true;
        if (k == "LANG" || k == "LC_ALL" || k == "LC_CTYPE") has_locale = true;
    }
    for (const char* k : {"LANG", "LC_ALL", "LC_CTYPE"})
        if (std::getenv(k)) has_locale = true;
    // TERM from the test's own environment is not used: this entry replaces it below, so the
    // command sees the same terminal type wherever the tests run. A locale, by contrast, is
    // inherited if there is one.
    if (!has_term) env.emplace_back("TERM", "xterm-256color");
    if (!has_locale) env.emplace_back("LANG", "C.UTF-8");
    std::vector<std::string> env_strings;
    // Inherited entries are taken over unless env names the same variable, so the command does not
    // find two values for one name.
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& kv : env)
            if (kv.first == name) replaced = true;
        if (!replaced) env_strings.emplace_back(entry);
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    // The pointers lead into env_strings and argv, so neither may change from here until the exec.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    // Tells a failed exec from a good one. Both ends close on exec: after a success the parent
    // reads end of file, after a failure it reads the child's errno.
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(slave);
        ::close(master);
        return false;
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        ::close(slave);
        ::close(master);
        return false;
    }
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        // A blocked signal stays blocked and an ignored one stays ignored across an exec, so the
        // command must not inherit what the test process has set.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // The action of these two cannot be changed.
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
        // The descriptors are only marked, not closed: err_pipe must stay open until the exec has
        // succeeded. Where close_range fails, the first 1024 are marked one by one.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            for (int fd = 3; fd < 1024; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::execvpe(args[0], args.data(), envp.data());
        // Saved at once, before another call can change it.
        int e = errno;
        ssize_t ignored = ::write(err_pipe[1], &e, sizeof e);
        (void)ignored;
        ::_exit(127);
    }

    ::close(slave);
    ::close(err_pipe[1]);
    int child_errno = 0;
    ssize_t got;
    // Ends only when no write end is left, which is why the parent has closed its own just before.
    do {
        got = ::read(err_pipe[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    ::close(err_pipe[0]);
    // A whole errno arrived, so the exec failed. The child is collected here so that it does not
    // stay behind as a zombie.
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        ::close(master);
        return false;
    }

    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    p->master = master;
    p->pid = pid;
    // A failure is allowed for: pidfd is then negative and the waits poll at short intervals
    // instead.
    p->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (p->pidfd >= 0) ::fcntl(p->pidfd, F_SETFD, FD_CLOEXEC);
    p->rows = rows;
    p->cols = cols;
    vterm_set_size(p->vt, rows, cols);
    // The same rule as for the command's environment: our own value, unless env replaces it.
    std::optional<std::string> xdg;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR")) xdg = x;
    if (const char* i = std::getenv("KORU_INSTANCE")) p->instance = i;
    for (const auto& [k, v] : env) {
        if (k == "XDG_RUNTIME_DIR") xdg = v;
        if (k == "KORU_INSTANCE") p->instance = v;
    }
    p->user_dir = Dir_For(xdg);
    return true;
}

// True when the pty has taken every byte, which does not mean that the command has read them. On
// false, after 5 s or when the other side has gone, the rest is dropped so that it cannot turn up
// in front of a later Send.
bool terminal::Send(std::string_view bytes) {
    p->out.append(bytes);
    auto deadline = clock::now() + SEND_PATIENCE;
    for (;;) {
        p->Flush_Out();
        if (p->out.empty()) return true;
        if (p->master < 0 || p->eof || clock::now() >= deadline) {
            p->out.clear();
            return false;
        }
        // Pumping also reads the output. A command stuck writing to a full pty would never get
        // round to its input, and the two sides would wait for each other.
        p->Pump(std::min<std::chrono::milliseconds>(Remaining(deadline), PRED_RETRY));
    }
}

void terminal::Pump(std::chrono::milliseconds for_at_most) { p->Pump(for_at_most); }

// The predicate is tried before the clock, so a time-out of 0 still tests it once, and what the
// last Pump brought in is looked at before giving up.
bool terminal::Wait_For(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (clock::now() >= deadline) return false;
        p->Pump(std::min<std::chrono::milliseconds>(Remaining(deadline), PRED_RETRY));
    }
}

// Searches Screen_Text, where rows end in '\n' and have lost their trailing blanks; a text that
// runs over two rows must be given in that form.
bool terminal::Wait_Text(std::string_view text, std::chrono::milliseconds timeout) {
    return Wait_For([&] { return Screen_Text().find(text) != std::string::npos; }, timeout);
}

::testing::AssertionResult terminal::Screen_Shows(std::string_view text, std::chrono::milliseconds timeout) {
    if (Wait_Text(text, timeout)) return ::testing::AssertionSuccess();
    // The screen is dumped as it stands when the time has run out, which may be later than the
    // last look at it.
    return ::testing::AssertionFailure() << "\"" << text << "\" did not appear within " << timeout.count() << " ms\n"
                                         << Dump();
}

::testing::AssertionResult terminal::Screen_Holds(const std::function<bool()>& pred, std::string_view what,
                                                  std::chrono::milliseconds timeout) {
    if (Wait_For(pred, timeout)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << ": not within " << timeout.count() << " ms\n" << Dump();
}

// A place outside the screen gives a cell of width 0, like the right half of a wide character, not
// an error.
cell terminal::Cell(int row, int col) const {
    cell c;
    if (row < 0 || row >= p->rows || col < 0 || col >= p->cols) {
        c.width = 0;
        return c;
    }
    VTermScreenCell vc{};
    vterm_screen_get_cell(p->screen, VTermPos{row, col}, &vc);
    // libvterm marks the right half of a wide character with this value in place of a character.
    if (vc.chars[0] == static_cast<std::uint32_t>(-1)) {
        c.width = 0;  // right half of a wide character
    } else {
        // The first entry is the character and the others are its combining marks. A cell never
        // written leaves chars empty, where Row_Text shows a blank.
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && vc.chars[i]; ++i) Append_Utf8(c.chars, vc.chars[i]);
        c.width = vc.width;
    }
    c.fg = Colour_Of(vc.fg, true);
    c.bg = Colour_Of(vc.bg, false);
    c.bold = vc.attrs.bold != 0;
    c.reverse = vc.attrs.reverse != 0;
    return c;
}

std::string terminal::Row_Text(int row) const {
    std::string s;
    if (row < 0 || row >= p->rows) return s;
    for (int col = 0; col < p->cols; ++col) {
        VTermScreenCell vc{};
        vterm_screen_get_cell(p->screen, VTermPos{row, col}, &vc);
        // The wide character was already added from its left half. Positions in the string can
        // therefore differ from columns.
        if (vc.chars[0] == static_cast<std::uint32_t>(-1)) continue;
        if (vc.chars[0] == 0) {
            s += ' ';
            continue;
        }
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && vc.chars[i]; ++i) Append_Utf8(s, vc.chars[i]);
    }
    // On a blank row the search gives npos, and npos + 1 is 0, so the whole string goes.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

std::string terminal::Screen_Text() const {
    std::string s;
    for (int row = 0; row < p->rows; ++row) {
        if (row) s += '\n';
        s += Row_Text(row);
    }
    return s;
}

int terminal::Rows() const { return p->rows; }
int terminal::Cols() const { return p->cols; }

// Row and column counted from 0, as Cell takes them.
std::pair<int, int> terminal::Cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(p->vt), &pos);
    return {pos.row, pos.col};
}

bool terminal::Cursor_Visible() const { return p->cursor_visible; }
bool terminal::Alt_Screen() const { return p->alt_screen; }
std::string terminal::Title() const { return p->title; }

std::optional<bool> terminal::Dec_Mode(int mode) const {
    auto it = p->dec_modes.find(mode);
    if (it == p->dec_modes.end()) return std::nullopt;
    return it->second;
}

void terminal::Set_Alternate_Scroll(bool on) {
    p->alt_scroll_known = true;
    p->alt_scroll_default = on;
}

// Does what a terminal does with one wheel step. If the command tracks the mouse it gets a press
// of button 64 or 65. If not, an arrow key is sent, but only on the alternate screen and with mode
// 1007 emulated and on. In all other cases nothing is sent.
void terminal::Wheel(bool up, int row, int col) {
    const bool tracking = p->Mode_Set(1000) || p->Mode_Set(1002) || p->Mode_Set(1003);
    if (tracking) {
        Send(sgr_mouse(up ? 64 : 65, row, col, true));
    } else if (p->alt_screen && p->alt_scroll_known && p->Mode_Set(1007, p->alt_scroll_default)) {
        // Mode 1 chooses the form of the arrow keys: ESC O A when set, ESC [ A otherwise.
        const bool app = p->Mode_Set(1);
        Send(std::string(app ? "\x1bO" : "\x1b[") + (up ? "A" : "B"));
    }
}

// Only stored: the command learns of it through the next Start, Resize or Report_Size.
void terminal::Set_Pixel_Size(int width, int height) {
    p->xpixel = static_cast<unsigned short>(width);
    p->ypixel = static_cast<unsigned short>(height);
}

void terminal::Resize(int rows, int cols) {
    if (rows < 1 || cols < 1) return;
    p->Read_Available();  // what came before belongs to the old size
    p->rows = rows;
    p->cols = cols;
    vterm_set_size(p->vt, rows, cols);
    // Told last, so that the redraw this sets off meets a screen that already has the new size.
    Report_Size(rows, cols);
}

// Sets the size the pty reports without touching the emulated screen; Resize does both.
void terminal::Report_Size(int rows, int cols) {
    if (p->master < 0) return;
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_xpixel = p->xpixel;
    ws.ws_ypixel = p->ypixel;
    ::ioctl(p->master, TIOCSWINSZ, &ws);
    // The kernel signals a new size only to the foreground group of the pty. If that is not the
    // command's group, the signal is sent here by hand.
    if (p->pid > 0 && !p->reaped && ::tcgetpgrp(p->master) != p->pid) ::kill(-p->pid, SIGWINCH);
}

// Gives the exit status as Try_Reap works it out, or no value when the time is up or nothing was
// started. The output is read meanwhile, so a command with much to print can get to its end.
std::optional<int> terminal::Wait_Exit(std::chrono::milliseconds timeout) {
    auto deadline = clock::now() + timeout;
    for (;;) {
        if (p->Try_Reap()) return p->status;
        if (p->pid <= 0 || clock::now() >= deadline) return std::nullopt;
        // Without a pidfd only the pty wakes us: try again now and then.
        p->Pump(std::min<std::chrono::milliseconds>(Remaining(deadline), p->pidfd >= 0 ? 1000ms : 10ms));
    }
}

// Signals the whole process group, or the command alone if that fails. After the command is reaped
// nothing is sent, since its pid may belong to another process by then.
void terminal::Kill(int sig) {
    if (p->pid <= 0 || p->reaped) return;
    if (::kill(-p->pid, sig) != 0) ::kill(p->pid, sig);
}

// dup2 closes the old master, which hangs up the terminal for the command. Input still waiting is
// dropped, as nobody can take it any more.
void terminal::Hang_Up() {
    if (p->master < 0) return;
    // The descriptor number stays ours, reading end of file from now on.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, p->master);
    ::fcntl(p->master, F_SETFD, FD_CLOEXEC);
    ::close(null);
    p->out.clear();
}

pid_t terminal::Pid() const { return p->pid; }

pid_t terminal::Server_Pid() const { return p->instance ? System_Server(p->user_dir, *p->instance) : -1; }

std::string terminal::User_Dir() const { return p->user_dir; }

// Returns a connected socket that the caller must close, or -1.
int Connect_Socket(const std::string& user_dir, const std::string& instance) {
    const std::string name = platform::attach::socket_name(instance);
    const int dir = ::open(user_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    // A path too long for an address is reached through the directory.
    std::string path = user_dir + "/" + name;
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // The path must leave room for its final NUL. The detour leads through the open directory
    // descriptor, so dir may be closed only after the connect.
    if (path.size() >= sizeof sa.sun_path) path = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
    int fd = path.size() < sizeof sa.sun_path ? ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0) : -1;
    if (fd >= 0) {
        std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        // A server that takes no connection (stopped) holds nobody for long.
        timeval tv = {5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::close(dir);
    return fd;
}

// Asks the server for its status. The pid is returned only for a whole answer of the right kind;
// with -1 the contents of status mean nothing.
pid_t System_Status(const std::string& user_dir, const std::string& instance, platform::attach::message& status) {
    pid_t pid = -1;
    int fd = Connect_Socket(user_dir, instance);
    if (fd < 0) return -1;
    platform::attach::message ask = {};
    ask.version = platform::attach::VERSION;
    ask.kind = platform::attach::MSG_STATUS;
    // Keeps a server that accepts but does not answer from holding the test for more than 5 s.
    timeval tv = {5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::send(fd, &ask, sizeof ask, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ask) &&
        ::recv(fd, &status, sizeof status, 0) == static_cast<ssize_t>(sizeof status) &&
        status.kind == platform::attach::MSG_STATUS_IS)
        pid = status.server_pid;
    ::close(fd);
    return pid;
}

// Takes the pid from the credentials the kernel holds for the other end, so the server need not
// answer a message as it must for System_Status.
pid_t System_Server(const std::string& user_dir, const std::string& instance) {
    int fd = Connect_Socket(user_dir, instance);
    if (fd < 0) return -1;
    pid_t pid = -1;
    ucred cred = {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
    ::close(fd);
    return pid;
}

// The text for failure messages: the terminal's state in one line, then the rows with their
// numbers, the cursor's row marked by '>'.
std::string terminal::Dump() const {
    auto [crow, ccol] = Cursor();
    std::string s = "--- screen " + std::to_string(p->rows) + "x" + std::to_string(p->cols) + ", cursor (" +
                    std::to_string(crow) + "," + std::to_string(ccol) + ") " +
                    (p->cursor_visible ? "shown" : "hidden") + ", " + (p->alt_screen ? "alternate" : "main") +
                    " screen, kitty flags " + std::to_string(p->Kitty_Flags()) + ", modifyOtherKeys " +
                    std::to_string(p->modify_other_keys) + ", title \"" + p->title + "\", " +
                    std::to_string(p->received) + " bytes received" +
                    (p->reaped ? ", exited " + std::to_string(p->status) : std::string()) + "\n";
    for (int row = 0; row < p->rows; ++row) {
        char num[16];
        std::snprintf(num, sizeof num, "%c%3d|", row == crow ? '>' : ' ', row);
        s += num;
        s += Row_Text(row);
        s += '\n';
    }
    s += "---";
    return s;
}

void terminal::Set_Kitty_Protocol(bool on) { p->kitty_on = on; }
int terminal::Kitty_Flags() const { return p->Kitty_Flags(); }
int terminal::Modify_Other_Keys() const { return p->modify_other_keys; }
void terminal::Set_Modify_Keys_Query_Answer(bool on) { p->answer_modify_query = on; }

std::size_t terminal::Bytes_Received() const { return p->received; }
void terminal::Set_Screen_Feed(bool on) {
    p->state = impl::scan::normal;  // a sequence cut in two must not swallow what comes next
    p->seq.clear();
    p->feed_screen = on;
}

// Looks only at bytes read from now on, so it must be called before the action that is to cause
// them. Empty bytes are never seen.
void terminal::Watch_Raw(std::string_view bytes) {
    p->watch = bytes;
    p->watch_tail.clear();
    p->watch_seen = false;
}

bool terminal::Raw_Seen() const { return p->watch_seen; }

void terminal::Capture_Raw(bool on) { p->capture = on; }
const std::string& terminal::Raw() const { return p->raw; }
void terminal::Clear_Raw() { p->raw.clear(); }

namespace {

// Guards the list below, which Unique_Instance fills and the listener empties.
std::mutex instances_lock;
std::vector<std::string> instances_of_test;  // handed out since the current test began

// What is left of the system of one instance: its processes (every one
// inherits KORU_INSTANCE), the processes holding its block, its lock file
// and its socket.
struct leftovers {
    std::vector<pid_t> procs;
    std::vector<std::string> names;
    std::string text;
    bool Empty() const { return procs.empty() && names.empty(); }
};

leftovers Find_Leftovers(const std::string& instance) {
    leftovers l;
    // Compared with whole entries of the environment, so that instance "t1-1" does not match a
    // process of "t1-12".
    const std::string env_entry = "KORU_INSTANCE=" + instance;
    const std::string block = "/memfd:koru:KORU_VT.ZEL@" + instance + " (deleted)";
    std::error_code ec;
    // Processes come and go during the walk. Errors are taken as codes, not exceptions, and a file
    // that has vanished simply gives no match.
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid()) continue;
        const std::string stat = tests::Read_File("/proc/" + name + "/stat");
        const auto close = stat.rfind(')');
        // A zombie holds nothing any more and only waits for its parent, so it does not count.
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        bool ours = false;
        const std::string env = tests::Read_File("/proc/" + name + "/environ");
        for (std::size_t at = 0; at < env.size() && !ours;) {
            std::size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            ours = env.compare(at, end - at, env_entry) == 0;
            at = end + 1;
        }
        std::error_code fd_ec;
        for (auto fd = std::filesystem::directory_iterator("/proc/" + name + "/fd", fd_ec);
             !ours && !fd_ec && fd != std::filesystem::directory_iterator(); fd.increment(fd_ec)) {
            std::error_code link_ec;
            // Finds a process that holds the block but has a different environment; a link that
            // cannot be read gives an empty path and so no match.
            ours = std::filesystem::read_symlink(fd->path(), link_ec).string() == block;
        }
        if (!ours) continue;
        l.procs.push_back(pid);
        std::string cmd = tests::Read_File("/proc/" + name + "/cmdline");
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        l.text += name + " (" + cmd + ") ";
    }
    // Nor may a name of the block stand anywhere: no lock file, nothing in
    // /dev/shm, the world-writable place where a block could otherwise be.
    for (const std::string& path :
         {platform::User_Dir_Path() + "/KORU_VT.ZEL@" + instance + ".lock",
          platform::User_Dir_Path() + "/" + platform::attach::socket_name(instance),
          "/dev/shm/koru-" + std::to_string(::geteuid()) + "-SHAREMEM-KORU_VT.ZEL-" + instance}) {
        // symlink_status looks at the name itself, so a link that leads nowhere counts as left
        // behind too.
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) continue;
        l.names.push_back(path);
        l.text += path + " ";
    }
    return l;
}

// After every test: nothing of the systems it ran may be left, neither a
// process nor the block nor the lock. What is left fails the test and is
// then ended and removed, so that it does not pile up.
class Leftover_Check : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        std::lock_guard<std::mutex> g(instances_lock);
        instances_of_test.clear();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::vector<std::string> instances;
        {
            std::lock_guard<std::mutex> g(instances_lock);
            // Taken out under the lock, so that the search, which may last 10 s for each instance,
            // runs without it.
            instances.swap(instances_of_test);
        }
        for (const auto& inst : instances) {
            leftovers l;
            // A system that has just ended may still be taking its sessions down.
            for (auto until = clock::now() + 10s;;) {
                // Looks again until nothing is left or the time is up; a system that has ended
                // properly therefore costs a single look.
                l = Find_Leftovers(inst);
                if (l.Empty() || clock::now() >= until) break;
                ::usleep(20000);
            }
            if (l.Empty()) continue;
            ADD_FAILURE() << "left behind by the system of instance " << inst << ": " << l.text;
            for (pid_t pid : l.procs) ::kill(pid, SIGKILL);
            for (const auto& name : l.names) ::unlink(name.c_str());
        }
    }
};

// Last in the list, so its end of a test comes before the printer's: a
// failure it adds shows as the test's own.
const bool leftover_check_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new Leftover_Check);
    // The value has no use of its own: it lets the initialiser run, and so add the listener,
    // before main. gtest owns the listener from then on.
    return true;
}();

}  // namespace

// Gives a name such as "t4711.889120-1", new at every call, and notes it for the check at the end
// of the test. An instance named in another way is not checked.
std::string Unique_Instance() {
    static std::atomic<unsigned> counter{0};
    // The pid with this process's start time: pids are reused, and other
    // test runs on this machine (older ones too) may have left names behind.
    static const std::string self = [] {
        const std::string stat = tests::Read_File("/proc/self/stat");
        std::string start;
        if (auto close = stat.rfind(')'); close != std::string::npos) {
            std::istringstream rest(stat.substr(close + 2));
            std::string field;
            // What follows the ')' begins with field 3, the state, so the loop stops at field 22,
            // the start time.
            for (int i = 3; i <= 22 && rest >> field; ++i) start = field;
        }
        return std::to_string(::getpid()) + "." + start;
    }();
    std::string inst = "t" + self + "-" + std::to_string(++counter);
    std::lock_guard<std::mutex> g(instances_lock);
    instances_of_test.push_back(inst);
    return inst;
}

// Takes row and column from 0 and sends them from 1, the column first: button 0 pressed at row 4,
// column 9 gives ESC [<0;10;5M. A release ends in 'm'.
std::string sgr_mouse(int button, int row, int col, bool press) {
    return "\x1b[<" + std::to_string(button) + ";" + std::to_string(col + 1) + ";" + std::to_string(row + 1) +
           (press ? "M" : "m");
}

// Leaves out what has its default value. Code 97 alone gives ESC [97u, and with modifier bits 4 it
// gives ESC [97;5u, since the bits are sent plus 1. With the text "a" and no modifiers the field
// in between is still needed: ESC [97;1;97u.
std::string kitty_key(int code, int mods, int event, std::string_view text) {
    std::string s = "\x1b[" + std::to_string(code);
    if (mods != 0 || event != KEY_PRESS || !text.empty()) {
        s += ";" + std::to_string(1 + mods);
        if (event != KEY_PRESS) s += ":" + std::to_string(event);
    }
    if (!text.empty()) {
        s += ";";
        bool first = true;
        for (auto c : Utf8_Code_Points(text)) {
            if (!first) s += ":";
            s += std::to_string(c);
            first = false;
        }
    }
    return s + "u";
}

// The number 1 is left out when nothing follows it: 'A' gives ESC [A, but with modifier bits 4 it
// gives ESC [1;5A. For '~' the number names the key and always stays, as in ESC [5~.
std::string kitty_func(char final, int number, int mods, int event) {
    bool modified = mods != 0 || event != KEY_PRESS;
    std::string s = "\x1b[";
    if (final == '~' || number != 1 || modified) s += std::to_string(number);
    if (modified) {
        s += ";" + std::to_string(1 + mods);
        if (event != KEY_PRESS) s += ":" + std::to_string(event);
    }
    return s + final;
}

// The older forms, which cannot tell press from release. Without modifiers 'P' to 'S' take ESC O.
// With them all use CSI: 'P' with bits 1 gives ESC [1;2P, and '~' with number 3 and bits 4 gives
// ESC [3;5~.
std::string legacy_func(char final, int number, int mods) {
    if (mods == 0) {
        if (final == '~') return "\x1b[" + std::to_string(number) + "~";
        if (final >= 'P' && final <= 'S') return std::string("\x1bO") + final;
        return std::string("\x1b[") + final;
    }
    return "\x1b[" + std::to_string(final == '~' ? number : 1) + ";" + std::to_string(1 + mods) + final;
}

// Here the modifiers come before the code: code 105 with bits 4 gives ESC [27;5;105~.
std::string modify_other_key(int code, int mods) {
    return "\x1b[27;" + std::to_string(1 + mods) + ";" + std::to_string(code) + "~";
}

// Wraps a key in Ctrl and left Shift being pressed and let go. A modifier's press does not yet
// count itself among the modifiers, while its release still does, so the four outer events carry
// different bits.
std::string kitty_ctrl_lshift(std::string_view key_press, std::string_view key_release) {
    std::string s = kitty_key(K_LEFT_CTRL) + kitty_key(K_LEFT_SHIFT, MOD_CTRL);
    s += key_press;
    s += key_release;
    s += kitty_key(K_LEFT_SHIFT, MOD_CTRL | MOD_SHIFT, KEY_RELEASE);
    s += kitty_key(K_LEFT_CTRL, MOD_CTRL, KEY_RELEASE);
    return s;
}

// Types text as a terminal with these flags would. Without bit 8 the characters go as they are.
// With it each becomes a key sequence: 'a' gives ESC [97u for flags 8 and ESC [97;1;97u for flags
// 24, where bit 16 adds the text.
std::string kitty_type(std::string_view ascii, int flags) {
    if (!(flags & 8)) return std::string(ascii);
    // The two strings run in step on a US layout: the character at a place in the first is typed
    // with Shift and the key at the same place in the second, '!' with '1'.
    static constexpr std::string_view shifted = "~!@#$%^&*()_+{}|:\"<>?";
    static constexpr std::string_view unshifted = "`1234567890-=[]\\;',./";
    std::string s;
    for (char ch : ascii) {
        int code = static_cast<unsigned char>(ch);
        int mods = 0;
        int shifted_code = 0;
        bool text = false;
        // Enter, Tab and Backspace must be tested before the range 1 to 26 below, which holds
        // their bytes too and would turn a tab (9) into Ctrl+I.
        if (ch == '\r' || ch == '\n') {
            code = K_ENTER;
        } else if (ch == '\t') {
            code = K_TAB;
        } else if (ch == 0x7F || ch == '\b') {
            code = K_BACKSPACE;
        } else if (ch == 0x1B) {
            code = K_ESC;
        } else if (code >= 1 && code <= 26) {
            // Control bytes stand for Ctrl with a letter: 3 gives 'a' + 2, the key 'c'.
            code = 'a' + code - 1;
            mods = MOD_CTRL;
        } else if (ch >= 'A' && ch <= 'Z') {
            code = ch - 'A' + 'a';
            mods = MOD_SHIFT;
            shifted_code = ch;
            text = true;
        } else if (auto k = shifted.find(ch); k != std::string_view::npos) {
            code = static_cast<unsigned char>(unshifted[k]);
            mods = MOD_SHIFT;
            shifted_code = static_cast<unsigned char>(ch);
            text = true;
        } else {
            // Only printable ASCII carries text; other bytes reach the command as a bare code.
            text = code >= 0x20 && code < 0x7F;
        }
        auto key = [&](int event, bool with_text) {
            std::string k = "\x1b[" + std::to_string(code);
            // Bit 4 asks for the shifted character next to the key code, so 'A' is sent as 97:65.
            if ((flags & 4) && shifted_code) k += ":" + std::to_string(shifted_code);
            if (mods || event != KEY_PRESS || with_text) {
                k += ";" + std::to_string(1 + mods);
                if (event != KEY_PRESS) k += ":" + std::to_string(event);
            }
            if (with_text) k += ";" + std::to_string(static_cast<unsigned char>(ch));
            return k + "u";
        };
        s += key(KEY_PRESS, text && (flags & 16));
        // Bit 2 asks for releases as well; a release carries no text, or the character would seem
        // to be typed twice.
        if (flags & 2) s += key(KEY_RELEASE, false);
    }
    return s;
}

}  // namespace harness
