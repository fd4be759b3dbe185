// Sessions 1-9: start, select, find, list; the serving loop and the menu.
#include "koru/session.h"

#include <cstddef>

#include <cstdio>

#include "koru/names.h"
#include "koru/start.h"
#include "platform/api/kbdcalls.h"
#include "platform/api/sescalls.h"
#include "platform/api/viocalls.h"

namespace koru {

SHORT cur_session = 2;
int pending_char = -1;

namespace {

constexpr SHORT TARGET_NEXT_LIVE = -1;
constexpr SHORT Q_WRITE_BACK = 0x51;

bool Is_Live(SHORT n) { return n >= 0 && n <= 9 && shm->sess_slots[n].stat != 0; }

void Tty(const char* text, USHORT len) { VioWrtTTY(text, len, 0); }

bool Write_Back_Pending() { return shm->names_dirty != 0 && q_mode == Q_WRITE_BACK; }

}  // namespace

USHORT Make_Session(SHORT n) {
    shm->new_session = n;
    if (title_digit != nullptr) *title_digit = static_cast<char>(n | 0x30);
    DosSemSet(&shm->start_sem);
    // Through copies: a packed slot's fields may not be handed out by address.
    sess_slot slot = shm->sess_slots[n];
    USHORT sid = slot.Sid;
    USHORT pid = slot.Pid;
    const USHORT rc = DosStartSession(&Sd, &sid, &pid);
    shm->sess_slots[n].Sid = sid;
    shm->sess_slots[n].Pid = pid;
    if (rc != NO_ERROR) {
        Tty("Make_Session error! ", 20);
        DosSleep(1000);
        return rc;
    }
    Select_Session(n);
    DosSemWait(&shm->start_sem, 10000);
    if (shm->max_session < n) shm->max_session = n;
    return NO_ERROR;
}

USHORT Select_Session(SHORT n) {
    if (n != cur_session) shm->prev_session = cur_session;
    cur_session = n;
    const USHORT sid = shm->sess_slots[n].Sid;
    const USHORT rc = DosSelectSession(sid, 0);
    if (rc == NO_ERROR) {
        STATUSDATA bind{6, 0, 1};
        DosSetSession(sid, &bind);
    }
    return rc;
}

int Any_Live_Session() {
    for (SHORT n = 1; n <= 9; ++n)
        if (Is_Live(n)) return 1;
    return 0;
}

SHORT Next_Live_Session() {
    for (SHORT n = static_cast<SHORT>(cur_session + 1); n <= 9; ++n)
        if (Is_Live(n)) return n;
    for (SHORT n = 1; n <= cur_session; ++n)
        if (Is_Live(n)) return n;
    return 0;
}

void List_Sessions() {
    for (int n = 0; n <= 9; ++n) {
        const sess_slot s = shm->sess_slots[n];
        if (s.stat == 0) continue;
        std::printf("Sess # %d  Sid %4x  Pid %4x  KidPid%4x  stat %x\n", n, static_cast<unsigned>(s.Sid),
                    static_cast<unsigned>(s.Pid), static_cast<unsigned>(s.KidPid), static_cast<unsigned>(s.stat));
    }
}

int Read_Char() {
    if (pending_char >= 0) {
        const int c = pending_char;
        pending_char = -1;
        return c;
    }
    KBDKEYINFO key{};
    // A waiting read fails only when the keyboard is gone for good (the
    // session server ended); reading on would spin through the menu forever.
    if (const USHORT rc = KbdCharIn(&key, IO_WAIT, 0); rc != NO_ERROR) {
        std::fprintf(stderr, "koru: cannot read the keyboard (status %u)\n", static_cast<unsigned>(rc));
        DosExit(1, 3);
    }
    if (key.chChar == 0x00 || key.chChar == 0xE0) pending_char = key.chScan;
    return key.chChar;
}

SHORT Menu() {
    shm->req_flags = 0;
    List_Sessions();
    DosSelectSession(0, 0);
    for (;;) {
        if (Any_Live_Session() == 0) DosExit(1, 0);
        if (Write_Back_Pending()) Tty("Write ", 6);
        Tty("Quit Esc Session # ", 19);
        int c = Read_Char();
        std::printf("\n");
        if (c == 0x1B) c = '0' + cur_session;
        if ((c & 0xDF) == 'Q') {
            std::printf("Do you want to quit?\n");
            if ((Read_Char() & 0xDF) == 'Y') DosExit(1, 0);
        } else if ((c & 0xDF) == 'W' && Write_Back_Pending()) {
            if (Write_Set_File(set_file.c_str()) < 0) std::printf("Write failed\n");
            else shm->names_dirty = 0;
        } else if (c >= '1' && c <= '9') {
            return static_cast<SHORT>(c - '0');
        }
    }
}

namespace {

// Takes the pending requests and clears them in one step, so that a request
// a nima posts while koru is still serving the last one (selecting or
// starting a session, writing the name file) waits for the next pass
// instead of being wiped out. The word lies at an even offset of the
// page-aligned block, so the 16-bit exchange is aligned.
USHORT Take_Requests() {
    auto* word = reinterpret_cast<USHORT*>(reinterpret_cast<char*>(shm) + offsetof(shmem_block, req_flags));
    return __atomic_exchange_n(word, USHORT{0}, __ATOMIC_ACQ_REL);
}

}  // namespace

void Control_Loop(SHORT target) {
    for (;;) {
        if (target < 1 || target > 9) {
            target = Menu();
            // Requests posted while the menu was in front are dropped.
            shm->req_flags = 0;
            continue;
        }
        if (!Is_Live(target) || Select_Session(target) == ERROR_SMG_SESSION_NOT_FOUND) {
            if (Make_Session(target) != NO_ERROR && Any_Live_Session() == 0) DosExit(1, 3);
        }
        USHORT flags;
        while ((flags = Take_Requests()) == 0) {
            DosSemWait(&shm->wake_sem, -1);
            DosSemSet(&shm->wake_sem);
            if (!Is_Live(cur_session)) {
                // Target before flag, as every poster does.
                shm->req_target = TARGET_NEXT_LIVE;
                shm->req_flags |= REQ_SWITCH;
            }
        }
        if (flags & REQ_SWITCH) {
            target = shm->req_target;
            if (target == TARGET_NEXT_LIVE) target = Next_Live_Session();
        }
        if ((flags & REQ_SAVE_NAMES) && Write_Back_Pending()) {
            if (Write_Set_File(set_file.c_str()) >= 0) shm->names_dirty = 0;
        }
    }
}

}  // namespace koru
