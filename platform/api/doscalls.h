// Kernel services under their old names. Each returns a 16-bit status,
// 0 for success. They run in the calling process (platform/kernel).
// The calls that block (DosSemWait, DosMonRead, KbdCharIn) and DosExit are
// not noexcept: the fake platform of the unit tests ends a scripted loop,
// which never returns by design, by throwing out of them.
#pragma once

#include <cstdint>

#include "common/shmem_block.h"  // ram_sem
#include "platform/api/status.h"

using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using SEL = std::uint16_t;  // a segment selector: an index into the platform's segment table
using HFILE = std::uint16_t;
using PID = std::uint16_t;  // low 16 bits of a child's pid; the platform keeps the full one
using TID = std::uint16_t;
using HSEM = ram_sem*;

// Address of byte `off` of the segment `sel` (shared or private); nullptr
// for a selector that is not allocated.
void* MAKEP(SEL sel, USHORT off) noexcept;

// Named shared memory. The name is mapped to a per-user POSIX name (plus
// the instance suffix of KORU_INSTANCE); mode 0600. A second creator while
// a live holder exists gets ERROR_ALREADY_EXISTS; a stale block is replaced.
USHORT DosAllocShrSeg(USHORT size, const char* name, SEL* sel) noexcept;
USHORT DosGetShrSeg(const char* name, SEL* sel) noexcept;

// RAM semaphores: futexes on the cells, shared between processes.
// timeout_ms -1 waits without limit; ERROR_SEM_TIMEOUT when it runs out.
USHORT DosSemSet(HSEM sem) noexcept;
USHORT DosSemClear(HSEM sem) noexcept;
USHORT DosSemWait(HSEM sem, LONG timeout_ms);

// Files. open_flags: 0x01 open if exists / fail if not, 0x10 create if not
// exists, 0x02 replace if exists. open_mode: low 3 bits access (0 read,
// 1 write, 2 both), bits 4-6 sharing, 0x80 not inherited.
USHORT DosOpen(const char* name, HFILE* hf, USHORT* action, ULONG size, USHORT attribute, USHORT open_flags,
               USHORT open_mode, ULONG reserved) noexcept;
USHORT DosRead(HFILE hf, void* buf, USHORT len, USHORT* bytes_read) noexcept;
USHORT DosWrite(HFILE hf, const void* buf, USHORT len, USHORT* bytes_written) noexcept;
// method 0 from the start, 1 from the current position, 2 from the end.
USHORT DosChgFilePtr(HFILE hf, LONG distance, USHORT method, ULONG* new_pos) noexcept;
USHORT DosClose(HFILE hf) noexcept;

// Processes and threads.
struct RESULTCODES {
    USHORT codeTerminate;  // after an asynchronous DosExecPgm: the child's PID
    USHORT codeResult;
};
inline constexpr USHORT EXEC_SYNC = 0;
inline constexpr USHORT EXEC_ASYNC = 1;
// args: program name NUL argument string NUL NUL. The argument string is
// split into words as a shell would (quotes honoured, no expansion, no
// shell). env nullptr: the child inherits the caller's environment.
USHORT DosExecPgm(char* fail_name, SHORT fail_len, USHORT exec_flags, const char* args, const char* env,
                  RESULTCODES* res, const char* pgm) noexcept;
// action 1 (DCWA_PROCESSTREE): wait until the process tree of the caller's
// children has ended; option 0 waits. pid 0 means any child.
USHORT DosCWait(USHORT action, USHORT option, RESULTCODES* res, PID* pid_out, PID pid) noexcept;
// The thread runs fn on a stack of the platform's own (the caller's stack
// is accepted and not used: modern C libraries need more than the old
// systems gave a thread).
USHORT DosCreateThread(void (*fn)(), TID* tid, std::uint8_t* stack_top) noexcept;
// scope 0 process, 1 process tree, 2 thread; class 0 no change, 1 idle,
// 2 regular, 3 time-critical. Best effort (nice values only).
USHORT DosSetPrty(USHORT scope, USHORT prty_class, SHORT delta, USHORT id) noexcept;
// A writable reference to the value of `name` in the process's own
// environment, which children inherit.
USHORT DosScanEnv(const char* name, char** value) noexcept;
// sig 1 Ctrl-C (SIGINT), 4 Ctrl-Break (SIGQUIT); action 0 default, 1 ignore.
using PFNSIGHANDLER = void (*)(USHORT sig_arg, USHORT sig_num);
USHORT DosSetSigHandler(PFNSIGHANDLER handler, PFNSIGHANDLER* prev_handler, USHORT* prev_action, USHORT action,
                        USHORT sig) noexcept;
USHORT DosSleep(ULONG ms) noexcept;
USHORT DosSetVerify(USHORT on) noexcept;
USHORT DosAllocSeg(USHORT size, SEL* sel, USHORT flags) noexcept;
USHORT DosFreeSeg(SEL sel) noexcept;
// action 1: end every thread of the process with `result` as exit code.
[[noreturn]] void DosExit(USHORT action, USHORT result);
