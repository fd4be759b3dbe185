#!/usr/bin/env python3
"""Records what real programs print on a pty, for the screen store's tests.

Each recording runs one command on a fresh pty of a given size with
TERM=xterm-256color, types a script of keys into it, and saves every byte
the program printed as NAME-COLSxROWS.out in this folder. Run it from
anywhere: python3 record.py [NAME...] (default: all). The programs must be
installed; a missing one is skipped with a note.
"""
import os
import pty
import select
import shutil
import signal
import struct
import sys
import tempfile
import termios
import fcntl
import time

HERE = os.path.dirname(os.path.abspath(__file__))

C_SOURCE = r'''#include <stdio.h>
/* A small program for the editor to show, with colours. */
struct point { int x, y; };
static int square(int v) { return v * v; }
int main(int argc, char **argv) {
    struct point p = { 3, 4 };
    for (int i = 0; i < argc; ++i)
        printf("%d: %s\n", i, argv[i]);
    if (square(p.x) + square(p.y) == 25)
        puts("right angle");
    return 0;
}
'''

BROKEN_C = r'''#include <stdio.h>
int main(void) {
    int x = "text";
    undeclared(x);
    return y;
}
'''


def keys(*steps):
    """(seconds to wait, bytes to type) pairs."""
    return list(steps)


def recordings(tmp):
    src = os.path.join(tmp, "demo.c")
    with open(src, "w") as f:
        f.write(C_SOURCE * 6)
    broken = os.path.join(tmp, "broken.c")
    with open(broken, "w") as f:
        f.write(BROKEN_C)
    text = os.path.join(tmp, "long.txt")
    with open(text, "w") as f:
        for i in range(300):
            f.write("line %d of a long file, \x1b[3%dmcoloured\x1b[0m and \x1b[1mbold\x1b[0m text %s\n"
                    % (i, i % 8, "x" * (i % 70)))
    return [
        ("vim", 80, 24, ["vim", "-N", "-u", "NONE", "-i", "NONE", "--cmd", "syntax on", src],
         "vim", keys((0.8, b""), (0.2, b"\x04"), (0.2, b"\x04"), (0.2, b"\x06"), (0.2, b"gg"),
                     (0.2, b"jjjjwwwbb"), (0.2, b"ohello \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\x1b"), (0.2, b"dd"),
                     (0.2, b"/square\r"), (0.2, b"n"), (0.2, b":set number\r"), (0.2, b"G"),
                     (0.2, b":vsplit\r"), (0.3, b"\x17w"), (0.2, b":q!\r"), (0.2, b":q!\r"))),
        ("top", 100, 30, ["top", "-d", "0.3"], "top",
         keys((0.4, b""), (0.3, b"c"), (0.3, b"1"), (0.3, b"x"), (0.1, b"q"))),
        ("less", 80, 24, ["less", "-R", text], "less",
         keys((0.5, b""), (0.2, b" "), (0.2, b" "), (0.2, b"jjjjj"), (0.2, b"kkk"), (0.2, b"/bold\r"),
              (0.2, b"n"), (0.2, b"G"), (0.2, b"g"), (0.2, b"q"))),
        ("ls", 80, 24, ["sh", "-c", "ls --color=always -la /etc | head -120; ls --color=always -F /usr/lib"], "ls", keys((1.0, b""))),
        ("gcc", 80, 24, ["gcc", "-fdiagnostics-color=always", "-c", "-o", os.devnull, broken], "gcc",
         keys((1.5, b""))),
        ("clang", 100, 30, ["clang", "-fcolor-diagnostics", "-c", "-o", os.devnull, broken], "clang",
         keys((2.0, b""))),
    ]


def record(argv, cols, rows, script):
    pid, fd = pty.fork()
    if pid == 0:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm-256color",
               "LANG": "C.UTF-8", "HOME": os.environ.get("TMPDIR", "/tmp")}
        os.execvpe(argv[0], argv, env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    os.kill(pid, signal.SIGWINCH)
    out = bytearray()

    def drain(seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return True
            r, _, _ = select.select([fd], [], [], left)
            if r:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    return False
                if not chunk:
                    return False
                out.extend(chunk)

    for wait, typed in script:
        if not drain(wait):
            break
        if typed:
            os.write(fd, typed)
    drain(1.0)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    os.close(fd)
    return bytes(out)


def main():
    wanted = set(sys.argv[1:])
    with tempfile.TemporaryDirectory() as tmp:
        for name, cols, rows, argv, program, script in recordings(tmp):
            if wanted and name not in wanted:
                continue
            if not shutil.which(program):
                print("%s: %s is not installed, skipped" % (name, program))
                continue
            data = record(argv, cols, rows, script)
            path = os.path.join(HERE, "%s-%dx%d.out" % (name, cols, rows))
            with open(path, "wb") as f:
                f.write(data)
            print("%s: %d bytes" % (path, len(data)))


if __name__ == "__main__":
    main()
