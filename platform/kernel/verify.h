// The process's verify switch (DosSetVerify). While it is on, DosClose of
// a handle that was written to flushes the data to the device first.
// Defined in file.cpp, so that file.cpp stands alone.
#pragma once

#include <atomic>

namespace platform {

extern std::atomic<bool> verify_writes;

}  // namespace platform
