// Keyboard records -> the bytes a session's program expects.
#pragma once

#include <string>

#include <vterm.h>

#include "common/mon_packet.h"

namespace platform::keys {

// Appends to out the bytes that the record stands for, for the program
// running in the session whose libvterm instance is vt: a character as its
// own byte (UTF-8 and played texts pass byte by byte), a key without one
// (character 0 or E0) through libvterm, so the cursor-key and keypad modes
// the program has set choose the form. Releases and Print Screen / SysRq
// records give nothing.
//
// vt needs its state (vterm_obtain_state; a VTermScreen has it). Without
// an output callback, the bytes libvterm makes are taken from its output
// buffer into out, after whatever it already held (answers to the
// program's queries, bound for the same pty). With a callback they go to
// that callback instead, while characters go to out; a record's bytes all
// take one of the two ways, so writing out after each call keeps the order.
void Encode_Key(VTerm* vt, const mon_packet& rec, std::string& out);

}  // namespace platform::keys
