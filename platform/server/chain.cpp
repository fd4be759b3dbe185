#include "platform/server/chain.h"

#include <algorithm>
#include <cstring>

#include "platform/api/moncalls.h"
#include "platform/api/status.h"
#include "platform/keys/encode.h"
#include "platform/server/input.h"
#include "platform/server/requests.h"
#include "platform/server/server.h"
#include "platform/server/standin.h"
#include "platform/wire/protocol.h"

namespace platform::server {

namespace {

std::uint32_t Flight_Key(const session& s, std::uint16_t hmon) {
    return static_cast<std::uint32_t>(s.sid) << 16 | hmon;
}

channel* Waiting(session& s, std::uint16_t type, std::uint16_t hmon) {
    for (auto& ch : s.chan) {
        if (ch.fd && ch.wait.type == type && (type != proto::REQ_MON_READ || ch.wait.hmon == hmon)) return &ch;
    }
    return nullptr;
}

// Never dropped: no more records come in from the terminal while a queue of
// the front session is full (Input_Chain_Full), and what a monitor hands on
// is at most what it was given.
void Queue(std::deque<mon_packet>& q, const mon_packet& rec) { q.push_back(rec); }

}  // namespace

int Chain_Find(const session& s, std::uint16_t hmon) {
    for (std::size_t i = 0; i < s.monitors.size(); ++i) {
        if (s.monitors[i].hmon == hmon) return static_cast<int>(i);
    }
    return -1;
}

bool Matches(const consume_rule& r, const mon_packet& rec) {
    return (rec.fsState & r.fs_mask) == r.fs_value && (rec.DDFlags & r.dd_mask) == r.dd_value &&
           (Key_Word(rec) & r.word_mask) == r.word_value;
}

bool Would_Consume(const monitor& m, const mon_packet& rec) {
    return std::any_of(m.rules.begin(), m.rules.end(), [&](const consume_rule& r) { return Matches(r, rec); });
}

void Chain_Pass(server& sv, session& s, std::size_t from, const mon_packet& rec) {
    for (std::size_t i = from; i < s.monitors.size(); ++i) {
        if (!s.monitors[i].registered) continue;
        if (s.monitors[i].passing) {
            if (!Would_Consume(s.monitors[i], rec)) {
                // On at once; the monitor reads its copy afterwards, once
                // the pty has been written (Chain_Deliver).
                Chain_Pass(sv, s, i + 1, rec);
                mon_packet copy = rec;
                copy.mon_flags |= proto::MONF_COPY;
                Queue(s.monitors[i].queue, copy);
                s.copies_due = true;
                return;
            }
            // This one it may take: it holds everything after it.
            s.monitors[i].passing = false;
        }
        monitor& m = s.monitors[i];
        // A record the program's end did not take waits for its monitor to
        // be taken out, and then goes on.
        // Records in flight are the program's already: a read waiting behind
        // them takes the new one.
        channel* ch = Waiting(s, proto::REQ_MON_READ, m.hmon);
        if (!ch || m.queue.size() > Chain_In_Flight(sv, s, m.hmon) || !Answer_Record(sv, s, *ch, rec))
            Queue(m.queue, rec);
        return;
    }
    Keybuf_Put(sv, s, rec);
}

void Chain_Deliver(server& sv, session& s) {
    if (!s.copies_due) return;
    s.copies_due = false;
    for (auto& m : s.monitors) {
        channel* ch = Waiting(s, proto::REQ_MON_READ, m.hmon);
        std::size_t flying = Chain_In_Flight(sv, s, m.hmon);
        if (!ch || m.queue.size() <= flying) continue;
        auto at = m.queue.begin() + static_cast<std::ptrdiff_t>(flying);
        if (Answer_Record(sv, s, *ch, *at)) m.queue.erase(at);
    }
}

void Chain_Handed(session& s, std::uint16_t hmon, const mon_packet& rec) {
    int i = Chain_Find(s, hmon);
    if (i < 0 || (rec.mon_flags & proto::MONF_COPY)) return;
    s.monitors[static_cast<std::size_t>(i)].held = rec;
}

void Chain_Resumed(server& sv, session& s, std::uint16_t hmon, const mon_packet& passed) {
    int i = Chain_Find(s, hmon);
    if (i < 0) return;
    const auto at = static_cast<std::size_t>(i);
    monitor& m = s.monitors[at];
    if (m.rules.empty() || Chain_In_Flight(sv, s, hmon) != 0) return;
    // A record it took after the one it passed on (the two reported in one
    // message) it holds still: what follows waits for that one's pass-on.
    if (m.held && std::memcmp(&*m.held, &passed, sizeof passed) != 0) return;
    m.held.reset();
    m.passing = true;
    // What waited behind a record it might have taken goes on now, up to the
    // next such record. The queue holds no copies here: they are never
    // behind a waiting record, and the monitor read up to here.
    for (std::size_t k = 0; k < s.monitors[at].queue.size(); ++k) {
        mon_packet& e = s.monitors[at].queue[k];
        if (e.mon_flags & proto::MONF_COPY) continue;
        if (Would_Consume(s.monitors[at], e)) {
            s.monitors[at].passing = false;
            break;
        }
        const mon_packet rec = e;
        e.mon_flags |= proto::MONF_COPY;
        s.copies_due = true;
        Chain_Pass(sv, s, at + 1, rec);
    }
}

std::uint16_t Chain_Rules(session& s, std::uint16_t hmon, const consume_rule* rules, std::size_t n) {
    int i = Chain_Find(s, hmon);
    if (i < 0 || !s.monitors[static_cast<std::size_t>(i)].registered) return ERROR_MON_INVALID_HANDLE;
    monitor& m = s.monitors[static_cast<std::size_t>(i)];
    m.rules.assign(rules, rules + n);
    // Records queued before are the monitor's to read and pass on; the rules
    // apply from its next pass-on.
    m.passing = !m.rules.empty() && m.queue.empty();
    return NO_ERROR;
}

void Chain_Send(server& sv, session& s, const mon_packet& rec) { Chain_Pass(sv, s, 0, rec); }

void Keybuf_Put(server& sv, session& s, const mon_packet& rec) {
    // A session whose monitor is gone is never one the user cannot leave.
    if (Standin_Key(sv.standin, s, rec)) return;
    if ((rec.DDFlags & DDF_KIND_MASK) == DDF_SPECIAL) Input_Switch_Passed(sv);
    if (!s.kbd_reader) {
        Encode_To_Pty(sv, s, rec);
        return;
    }
    if (rec.DDFlags & DDF_RELEASE) return;  // KbdCharIn reads presses only
    // A menu reading characters would take Print Screen's scan code for a digit.
    if ((rec.DDFlags & DDF_KIND_MASK) == DDF_SPECIAL) return;
    // Nor is a paste a choice in a menu: a program reading keys takes no text.
    if (rec.mon_flags & MONF_TEXT) return;
    channel* ch = Waiting(s, proto::REQ_KBD_CHAR_IN, 0);
    if (!ch || !s.key_buffer.empty() || !Answer_Record(sv, s, *ch, rec)) Queue(s.key_buffer, rec);
}

void Encode_To_Pty(server& sv, session& s, const mon_packet& rec) {
    if (!s.scr.vt || s.pty_closed) return;
    VTerm* vt = s.scr.vt.get();
    // libvterm's own bytes (the paste markers too) go through the screen's
    // output callback into pty_out, so the order holds. It writes the markers
    // only when the program has asked for bracketed paste.
    if (rec.mon_flags & MONF_TEXT) {
        const bool last = (rec.mon_flags & MONF_TEXT_END) != 0;
        if (s.paste_cut) {
            if (last) s.paste_cut = false;
            return;
        }
        if (!s.pasting) vterm_keyboard_start_paste(vt);
        s.pasting = true;
        s.pty_out += static_cast<char>(rec.chChar);
        // What the program has not read reached the bound: the paste ends
        // here, and the rest of it is dropped.
        const bool cut = !last && s.pty_out.size() >= Input_Paste_Max(sv) + PASTE_SLACK;
        if (last || cut) {
            vterm_keyboard_end_paste(vt);
            s.pasting = false;
        }
        if (cut) {
            s.paste_cut = true;
            Input_Note(sv, s, NOTICE_PASTE_CUT);
        }
        return;
    }
    // A key ends a paste whose last byte a monitor did not pass on.
    s.paste_cut = false;
    if (s.pasting) {
        vterm_keyboard_end_paste(vt);
        s.pasting = false;
    }
    if (s.pty_out.size() >= Input_Paste_Max(sv) + PASTE_SLACK + INPUT_MARGIN) {
        Input_Note(sv, s, NOTICE_KEYS_DROPPED);
        return;
    }
    std::string& bytes = sv.chain.encoded;
    bytes.clear();
    keys::Encode_Key(vt, rec, bytes);
    s.pty_out.append(bytes);
}

std::uint16_t Chain_Open(server& sv, session& s, std::uint16_t& hmon) {
    if (s.monitors.size() >= 64) return ERROR_MON_INVALID_HANDLE;
    monitor m;
    m.hmon = s.next_hmon++;
    if (s.next_hmon == 0) s.next_hmon = 1;
    hmon = m.hmon;
    sv.chain.in_flight.erase(Flight_Key(s, hmon));
    s.monitors.push_back(std::move(m));
    return NO_ERROR;
}

std::uint16_t Chain_Register(session& s, std::uint16_t hmon, std::uint16_t position) {
    int i = Chain_Find(s, hmon);
    if (i < 0) return ERROR_MON_INVALID_HANDLE;
    if (position > 2 || s.monitors[static_cast<std::size_t>(i)].registered) return ERROR_INVALID_PARAMETER;
    monitor m = std::move(s.monitors[static_cast<std::size_t>(i)]);
    s.monitors.erase(s.monitors.begin() + i);
    m.registered = true;
    if (position == 1) {
        s.monitors.insert(s.monitors.begin(), std::move(m));
    } else {
        s.monitors.push_back(std::move(m));
    }
    return NO_ERROR;
}

std::uint16_t Chain_Close(server& sv, session& s, std::uint16_t hmon) {
    int i = Chain_Find(s, hmon);
    if (i < 0) return ERROR_MON_INVALID_HANDLE;
    // Those in flight too: the program did not take them. Copies went on
    // already.
    std::deque<mon_packet> left = std::move(s.monitors[static_cast<std::size_t>(i)].queue);
    s.monitors.erase(s.monitors.begin() + i);
    sv.chain.in_flight.erase(Flight_Key(s, hmon));
    for (auto& ch : s.chan) {
        if (ch.wait.type == proto::REQ_MON_READ && ch.wait.hmon == hmon)
            Answer_Failure(sv, s, ch, ERROR_MON_INVALID_HANDLE);
    }
    for (const auto& rec : left) {
        if (!(rec.mon_flags & proto::MONF_COPY)) Chain_Pass(sv, s, static_cast<std::size_t>(i), rec);
    }
    Chain_Deliver(sv, s);
    return NO_ERROR;
}

std::size_t Chain_In_Flight(server& sv, const session& s, std::uint16_t hmon) {
    auto it = sv.chain.in_flight.find(Flight_Key(s, hmon));
    return it == sv.chain.in_flight.end() ? 0 : it->second;
}

void Chain_Fetched(server& sv, session& s, std::uint16_t hmon, std::size_t n) {
    if (n) sv.chain.in_flight[Flight_Key(s, hmon)] += n;
}

void Chain_Taken(server& sv, session& s, std::uint16_t hmon, std::size_t n) {
    int i = Chain_Find(s, hmon);
    auto it = sv.chain.in_flight.find(Flight_Key(s, hmon));
    if (i < 0 || it == sv.chain.in_flight.end()) return;
    auto& q = s.monitors[static_cast<std::size_t>(i)].queue;
    n = std::min({n, it->second, q.size()});
    if (n == 0) return;
    s.monitors[static_cast<std::size_t>(i)].held = q[n - 1];  // in flight: no copy
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
    it->second -= n;
    if (it->second == 0) sv.chain.in_flight.erase(it);
}

void Chain_Drop_All(server& sv, session& s) {
    while (!s.monitors.empty()) {
        std::uint16_t h = s.monitors.front().hmon;
        Chain_Close(sv, s, h);
    }
}

}  // namespace platform::server
