// The user's private directory of this system: the place for names that no
// other user may create, remove or open (the shared block's instance locks,
// the session server's socket). It is $XDG_RUNTIME_DIR/koru when
// XDG_RUNTIME_DIR names a directory of the user's that nobody else may enter,
// else /tmp/koru-<uid>. Either is created with mode 0700 when missing and
// used only when it is a real directory (not a link), owned by the user, with
// no access for group or others; anything else is refused, never repaired,
// since another user may have planted it.
#pragma once

#include <string>

namespace platform {

// The directory's path as User_Dir_Open would use it, without creating or
// checking it.
std::string User_Dir_Path();

// A descriptor of the directory (O_DIRECTORY, close-on-exec), created when
// missing and checked; -1 with why set to a sentence naming the path and
// what is wrong with it.
int User_Dir_Open(std::string& path, std::string& why);

}  // namespace platform
