// koru-pty: see pty_holder.h. One runs for every session, so where we have
// the processor's system call entry (KORU_PTY_FREESTANDING, set by the
// build) it is built on the system calls alone, without the C library: a
// program that loads the C library keeps some 100 KiB of its own in every
// process (relocated tables, the loader's and the library's data), where
// this one keeps a few pages. Elsewhere the same code is an ordinary
// program whose calls go through the C library's syscall(). Everything
// else here is the kernel's interface (its headers, its calls, only those
// every Linux processor has); errors come back as negative errno values.
#include <asm/errno.h>
#include <asm/ioctls.h>
#include <asm/signal.h>
#include <asm/unistd.h>
#include <linux/fcntl.h>
#include <linux/prctl.h>

#include "platform/kernel/tree_wait.h"
#include "platform/pty_holder/pty_holder.h"

#ifndef KORU_PTY_FREESTANDING
#include <errno.h>
#include <unistd.h>
#endif

namespace {

#if !defined(KORU_PTY_FREESTANDING)
long Sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
    const long r = syscall(n, a, b, c, d, e, f);
    return r == -1 ? -errno : r;
}
#elif defined(__x86_64__) && defined(__LP64__)
long Sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    register long r9 asm("r9") = f;
    long ret;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return ret;
}
#elif defined(__aarch64__) && defined(__LP64__)
long Sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
    register long x8 asm("x8") = n;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    register long x4 asm("x4") = e;
    register long x5 asm("x5") = f;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
    return x0;
}
#else
#error "koru-pty: KORU_PTY_FREESTANDING on a processor without a system call entry here"
#endif

// With the C library, its fork: the raw clone's arguments come in another
// order on some processors.
#ifdef KORU_PTY_FREESTANDING
long Fork() { return Sys(__NR_clone, SIGCHLD, 0, 0, 0, 0); }
#else
long Fork() {
    const long r = fork();
    return r < 0 ? -errno : r;
}
#endif

template <class P>
long L(P p) {
    return reinterpret_cast<long>(p);
}

long Retrying(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
    long r;
    do r = Sys(n, a, b, c, d);
    while (r == -EINTR);
    return r;
}

[[noreturn]] void Exit(int code) {
    for (;;) Sys(__NR_exit_group, code);
}

void Write(int fd, const void* p, unsigned long n) { (void)Retrying(__NR_write, fd, L(p), static_cast<long>(n)); }

unsigned long Length(const char* s) {
    unsigned long n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

// A decimal number that is the whole of s, at most max; -1 otherwise.
long Number(const char* s, long max) {
    if (*s == '\0') return -1;
    long v = 0;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return -1;
        v = v * 10 + (*s - '0');
        if (v > max) return -1;
    }
    return v;
}

char* Put_Text(char* p, const char* s) {
    while (*s != '\0') *p++ = *s++;
    return p;
}

// execvp: a name without a slash is looked for along PATH; a file that is
// no program the kernel knows is run by /bin/sh. The error that tells most.
long Exec(char** argv, char** envp) {
    const char* file = argv[0];
    auto Run = [&](const char* path) {
        long e = Sys(__NR_execve, L(path), L(argv), L(envp));
        if (e == -ENOEXEC) {
            unsigned long argc = 0;
            while (argv[argc] != nullptr) ++argc;
            auto** sh = static_cast<char**>(__builtin_alloca((argc + 2) * sizeof(char*)));
            sh[0] = const_cast<char*>("sh");
            sh[1] = const_cast<char*>(path);
            for (unsigned long i = 1; i <= argc; ++i) sh[i + 1] = argv[i];
            Sys(__NR_execve, L("/bin/sh"), L(sh), L(envp));
        }
        return e;
    };
    for (const char* p = file; *p != '\0'; ++p)
        if (*p == '/') return Run(file);
    const char* path = "/bin:/usr/bin";
    for (char** e = envp; *e != nullptr; ++e) {
        const char* v = *e;
        if (v[0] == 'P' && v[1] == 'A' && v[2] == 'T' && v[3] == 'H' && v[4] == '=') path = v + 5;
    }
    const unsigned long file_len = Length(file);
    bool denied = false;
    long last = -ENOENT;
    for (const char* dir = path;;) {
        const char* end = dir;
        while (*end != '\0' && *end != ':') ++end;
        const unsigned long dir_len = static_cast<unsigned long>(end - dir);
        char full[4096];
        if (dir_len + 1 + file_len < sizeof full) {
            char* p = full;
            for (const char* d = dir; d < end; ++d) *p++ = *d;
            if (dir_len > 0) *p++ = '/';  // an empty entry is the current directory
            *Put_Text(p, file) = '\0';
            const long e = Run(full);
            if (e == -EACCES) {
                denied = true;
            } else if (e != -ENOENT && e != -ENOTDIR && e != -ESTALE && e != -ENODEV && e != -ETIMEDOUT) {
                return e;
            }
            last = e;
        }
        if (*end == '\0') break;
        dir = end + 1;
    }
    return denied ? -EACCES : last;
}

// The holder, whichever entry calls it.
[[noreturn]] void Holder(long argc, char** argv, char** envp) {
    using platform::pty_holder::holder_report;
    const long report_fd = argc >= 3 ? Number(argv[1], 65535) : -1;
    if (report_fd < 3 || Sys(__NR_fcntl, report_fd, F_SETFD, FD_CLOEXEC) != 0) {
        const char* usage =
            "usage: koru-pty REPORT_FD PROGRAM [ARGUMENT...]\n"
            "(the session server starts it for each session, on the session's pty)\n";
        Write(2, usage, Length(usage));
        Exit(2);
    }
    const int report = static_cast<int>(report_fd);
    long e = 0;
    // The server spawns it as a session leader already; by hand, it becomes one.
    if (Sys(__NR_getsid, 0) != Sys(__NR_getpid)) {
        const long r = Sys(__NR_setsid);
        if (r < 0) e = r;
    }
    if (e == 0) e = Sys(__NR_ioctl, 0, TIOCSCTTY, 0);
    // Orphans of the session come back here, so they are waited for.
    if (e == 0) e = Sys(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    long program = -1;
    if (e == 0) {
        program = Fork();
        if (program < 0) e = program;
    }
    if (program == 0) {
        const int err = static_cast<int>(-Exec(argv + 2, envp));
        Write(report, &err, sizeof err);
        Exit(127);
    }
    const holder_report rep = {static_cast<int>(program), static_cast<int>(-e)};
    Write(report, &rep, sizeof rep);
    // Nothing of the server's is kept open but the pty: the program's
    // channels and the shared block are the program's own.
    Sys(__NR_close_range, 3, ~0U, 0);
    if (e != 0) Exit(127);
    int status = 0;
    platform::tree_wait::Tree_Wait(Sys, static_cast<int>(program), &status, nullptr);
    // The status as waitpid gives it: the exit code, or the signal.
    const int sig = status & 0x7F;
    Exit(sig == 0 ? (status >> 8 & 0xFF) : 128 + sig);
}

}  // namespace

#ifdef KORU_PTY_FREESTANDING
// Called from _start with the stack the kernel set up: argc, argv, 0, envp.
extern "C" [[noreturn, gnu::used]] void Holder_Main(long* stack) {
    char** argv = reinterpret_cast<char**>(stack + 1);
    Holder(stack[0], argv, argv + stack[0] + 1);
}

// The entry point: the stack pointer as the kernel left it, aligned for a call.
#if defined(__x86_64__)
asm(".text\n"
    ".global _start\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call Holder_Main\n"
    "  hlt\n");
#elif defined(__aarch64__)
asm(".text\n"
    ".global _start\n"
    "_start:\n"
    "  mov x29, #0\n"
    "  mov x30, #0\n"
    "  mov x0, sp\n"
    "  bl Holder_Main\n");
#endif
#else
int main(int argc, char** argv, char** envp) { Holder(argc, argv, envp); }
#endif
