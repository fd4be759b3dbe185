// Shared segments inside the platform: how a segment reaches the other
// processes of its system, and what the session server takes over.
//
// A segment is a memory file with no name in any file system; its name
// lives only in the registry of the processes that hold it. A program gets
// the segments of its system by inheritance, like its control channel: the
// server hands each session's program the descriptors, announced in
// SEGMENTS_ENV as "<fd>:<key>[,<fd>:<key>...]"; the platform takes them
// before main, marks them close-on-exec and removes the variable, so the
// shell and its children see neither. When the last process holding a
// segment ends, the kernel frees it: nothing is left however the processes
// end.
//
// Creating a segment also takes its instance lock: a file in the user's
// private directory (user_dir.h), "<key>[@<instance>].lock", held with an
// exclusive flock while the system runs, so a second creator of the same
// user and instance is refused. The file is removed when the system ends
// normally; one left by a kill -9 is unlocked, harmless, and taken again by
// the next creator.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

inline constexpr const char* SEGMENTS_ENV = "KORU_SEGMENTS";

struct shr_segment {
    int fd = -1;      // the memory file
    std::string key;  // the segment's name without "\SHAREMEM\", parts joined by '+'
};

struct shr_lock {
    int fd = -1;  // holds the exclusive flock
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

struct shr_handover {
    std::vector<shr_segment> segments;
    std::vector<shr_lock> locks;
};

// In the process that becomes the session server at its fork: the
// segments this process holds (for the sessions' programs) and the locks it
// created, which the server now keeps until it ends. The descriptors stay
// open; the caller keeps them.
shr_handover Shr_Server_Take();
// In the process that goes on as the program after that fork: its copies
// of the locks are closed (the server's hold them) and its end no longer
// removes the lock files.
void Shr_Locks_Passed();
// The server at its end: removes its lock files and closes them.
void Shr_Release_Locks(std::vector<shr_lock>& locks);
// "KORU_SEGMENTS=..." announcing these descriptors to a program.
std::string Shr_Env(const std::vector<shr_segment>& segments);

}  // namespace platform
