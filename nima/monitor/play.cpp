// Playback: a text typed into the session as one key record per character,
// with caret escapes for control characters.
#include "nima/monitor/monitor.h"
#include "platform/api/moncalls.h"

namespace nima::monitor {

std::int16_t Play_Text(std::int16_t row) {
    const name_entry& e = row >= 0 && row < 9 ? cur_page[row] : typed_line;
    // fsState and time stay those of the last record read: the key that
    // closed the pop-up.
    mon_rec.mon_flags = 0;
    mon_rec.DDFlags = 0;
    mon_rec.fbStatus = 0x40;
    mon_rec.bNlsShift = 0;
    std::int16_t result = 0;
    const int len = Entry_Len(e);
    for (int i = 0; i < len; ++i) {
        std::uint8_t ch = e.text[i];
        // A caret as the last byte is typed as it stands, and so is one
        // before a character outside ASCII, which is typed whole.
        if (ch == 0x5E && i < len - 1 && e.text[i + 1] < 0x80) {
            ++i;
            ch = e.text[i] & 0x1F;
            if (ch == 0x0D) result = 1;
        }
        mon_rec.chChar = ch;
        mon_rec.chScan = (ch & 0x80) ? 0xFF : 0x00;  // the character extended as a signed byte
        DosMonWrite(mon_out, &mon_rec, rec_count);
    }
    return result;
}

}  // namespace nima::monitor
