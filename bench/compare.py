#!/usr/bin/env python3
"""koru beside tmux in one run: the figures the README reports.

    bench/compare.py [--koru BIN] [--termbench DIR] [--quick] [--skip echo,load,memory,history,wakeups]

1. Echo and `cat` (termbench, which plays the user's terminal and generates
   coloured output): koru + nima, the server with the shell directly
   (`koru -p`), and tmux, at 80x25, 200x50 and 400x120.
2. Front echo while eight background sessions print coloured text without
   pause: `koru -9` beside tmux with nine windows.
3. Memory of nine idle sessions at 200x50: the sum of PSS of every process
   of the multiplexer (shells excluded), beside tmux's.
4. Memory after nine sessions each printed 100 MB of coloured text: the
   server's RSS against its history's bound, tmux's beside it.
5. Wake-ups of nine idle sessions: the context switches of every process of
   the multiplexer (shells excluded) over 30 s, beside tmux's.

The harness is /work/shared/termbench (or --termbench, or $TERMBENCH); its
Session and echo code is reused here, so every figure is taken the same way.
"""
import argparse
import json
import os
import shlex
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def find_termbench(arg):
    # Else a shared/termbench beside the checkout or beside one of its parents.
    up = [os.path.join(ROOT, *[".."] * n, "shared", "termbench") for n in range(1, 4)]
    for d in [arg, os.environ.get("TERMBENCH")] + up:
        if d and os.path.isfile(os.path.join(d, "termbench.py")):
            return os.path.abspath(d)
    sys.exit("compare.py: termbench not found; pass --termbench DIR or set TERMBENCH")


def koru_templates(koru):
    # Each program its own instance, so the runs never meet a system of the user's.
    return {
        "koru+nima": "env KORU_INSTANCE=cmp-nima %s -k \"-c {shell_str}\"" % shlex.quote(koru),
        # {shell_str} starts with env: the session's program is env, which runs the shell.
        "server": "env KORU_INSTANCE=cmp-srv %s -p /usr/bin/env -k \"{shell_str}\"" % shlex.quote(koru),
    }


def run_termbench(tb_dir, koru, sizes, rounds, keys, mb):
    out = tempfile.NamedTemporaryFile(suffix=".json", delete=False)
    out.close()
    cmd = [sys.executable, os.path.join(tb_dir, "termbench.py"), "--programs", "tmux", "--no-floor",
           "--sizes", ",".join(sizes), "--rounds", str(rounds), "--keys", str(keys), "--mb", str(mb),
           "--json", out.name]
    for name, tpl in koru_templates(koru).items():
        cmd += ["--add", "%s=%s" % (name, tpl)]
    print("running termbench (%s) ..." % ", ".join(sizes), file=sys.stderr)
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=False)
    with open(out.name) as f:
        data = json.load(f)
    os.unlink(out.name)
    return data["summary"]


def report_termbench(summary, sizes):
    by = {(r["program"], r["size"]): r for r in summary}
    print("## Echo and throughput (termbench, coloured `cat`)\n")
    print("| size | program | echo median µs | echo / tmux | cat MB/s | cat / tmux | CPU s per run | peak RSS MB |")
    print("|---|---|--:|--:|--:|--:|--:|--:|")
    for size in sizes:
        t = by.get(("tmux", size))
        for prog in ("tmux", "koru+nima", "server"):
            r = by.get((prog, size))
            if not r:
                continue
            if r.get("failed"):
                print("| %s | %s | failed: %s |||||" % (size, prog, r["failed"][:60]))
                continue
            ex = r["echo_med"] / t["echo_med"] if t and t.get("echo_med") else None
            tx = r["mbps"] / t["mbps"] if t and t.get("mbps") else None
            print("| %s | %s | %.0f | %s | %.1f | %s | %s | %.1f |" % (
                size, prog, r["echo_med"], "%.2f" % ex if ex else "—", r["mbps"],
                "%.2f" % tx if tx else "—", "%.2f" % (r.get("mux_cpu_s") or 0), r.get("rss_hwm_mb") or 0))
    print()


def load_echo(tb, koru, data, keys, settle):
    """Front echo with eight background sessions flooding, koru beside tmux."""
    results = {}
    tmp = tempfile.mkdtemp(prefix="cmp-load-")
    os.makedirs(os.path.join(tmp, "home", ".config"), exist_ok=True)
    flood = os.path.join(tmp, "flood.sh")
    with open(flood, "w") as f:
        f.write("while :; do cat %s; done\n" % shlex.quote(data))
    # koru: every session's nima runs the same script; it tells by the session digit
    # that nima puts into SESSION.
    front = os.path.join(tmp, "front.sh")
    with open(front, "w") as f:
        f.write('if [ "$SESSION" = 1 ]; then exec %s; else exec /bin/sh %s; fi\n' % (
            shlex.join(tb.SHELL_ARGV), shlex.quote(flood)))
    progs = [
        ("koru -9", tb.Program("koru -9", "env SESSION=0 KORU_INSTANCE=cmp-load %s -9 -k %s" % (
            shlex.quote(koru), shlex.quote("-c /bin/sh " + front))), None),
        ("tmux, 9 windows", tb.Program("tmux", "tmux -L cmpload -f /dev/null new-session {shell}",
                                       "tmux -L cmpload kill-server"), "tmux -L cmpload"),
    ]
    for name, prog, tmux in progs:
        sess = tb.Session(prog, 80, 25, tmp, "cmpload", {})
        try:
            sess.start(30)
            if tmux:
                env = tb.program_env(tmp, "cmpload", {})
                for _ in range(8):
                    subprocess.run(shlex.split(tmux) + ["new-window", "-d", "/bin/sh", flood], env=env,
                                   check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)   # the floods are running
            lat, _ = tb.echo_keys(sess, keys, settle)
            lat.sort()
            results[name] = (lat[len(lat) // 2], tb.percentile(lat, 99))
        except tb.BenchError as e:
            results[name] = ("failed", str(e)[:60])
        finally:
            sess.close(lambda m: print(m, file=sys.stderr))
    subprocess.run(["rm", "-rf", tmp], check=False)
    print("## Front echo while eight sessions flood coloured text (80x25)\n")
    print("| program | echo median µs | p99 µs | / tmux |")
    print("|---|--:|--:|--:|")
    t = results.get("tmux, 9 windows")
    for name, r in results.items():
        if r[0] == "failed":
            print("| %s | failed: %s | | |" % (name, r[1]))
            continue
        x = "%.2f" % (r[0] / t[0]) if t and t[0] != "failed" else "—"
        print("| %s | %.0f | %.0f | %s |" % (name, r[0], r[1], x))
    print()


def pss_kb(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def private_kb(pid):
    total = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def memory(tb, koru):
    """Nine idle sessions at 200x50: PSS of the multiplexer's own processes."""
    progs = [
        ("koru -9", tb.Program("koru", "env KORU_INSTANCE=cmp-mem %s -9 -k \"-c {shell_str}\"" % (
            shlex.quote(koru))), None),
        ("tmux, 9 windows", tb.Program("tmux", "tmux -L cmpmem -f /dev/null new-session {shell}",
                                       "tmux -L cmpmem kill-server"), "tmux -L cmpmem"),
    ]
    tmp = tempfile.mkdtemp(prefix="cmp-mem-")
    os.makedirs(os.path.join(tmp, "home", ".config"), exist_ok=True)
    rows = []
    for name, prog, tmux in progs:
        sess = tb.Session(prog, 200, 50, tmp, "cmpmem", {})
        try:
            sess.start(30)
            if tmux:
                env = tb.program_env(tmp, "cmpmem", {})
                for _ in range(8):
                    subprocess.run(shlex.split(tmux) + ["new-window", "-d"] + tb.SHELL_ARGV, env=env,
                                   check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(2.0)
            procs = tb.session_processes("cmpmem")
            split = {}
            for pid, comm in procs:
                p, priv = split.get(comm, (0, 0))
                split[comm] = (p + pss_kb(pid), max(priv, private_kb(pid)))
            total = sum(p for p, _ in split.values())
            rows.append((name, total, split))
        except tb.BenchError as e:
            rows.append((name, None, str(e)[:60]))
        finally:
            sess.close(lambda m: print(m, file=sys.stderr))
    subprocess.run(["rm", "-rf", tmp], check=False)
    # What the system is held to: twice tmux's server.
    tmux_server = next((split.get("tmux: server", (0, 0))[0] for name, total, split in rows
                        if name.startswith("tmux") and total is not None), 0)
    print("## Memory: nine idle sessions at 200x50 (shells excluded)\n")
    print("| program | PSS total MB | / tmux server | by process: PSS MB (largest private MB of one) |")
    print("|---|--:|--:|---|")
    for name, total, split in rows:
        if total is None:
            print("| %s | failed: %s | | |" % (name, split))
            continue
        parts = ", ".join("%s %.1f (%.2f)" % (c, p / 1024, v / 1024) for c, (p, v) in sorted(split.items()))
        ratio = "%.2f" % (total / tmux_server) if tmux_server else "—"
        print("| %s | %.1f | %s | %s |" % (name, total / 1024, ratio, parts))
    print()


def wake_ups(pid):
    """Context switches of every thread of the process: each is a wake-up."""
    total = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return None
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def wakeups(tb, koru, seconds):
    """Nine idle sessions at 200x50: wake-ups per second of the multiplexer's
    own processes over `seconds`, once everything has settled."""
    tmp = tempfile.mkdtemp(prefix="cmp-wake-")
    os.makedirs(os.path.join(tmp, "home", ".config"), exist_ok=True)
    # The server's socket where nobody else's koru --list asks it anything.
    run_dir = os.path.join(tmp, "run")
    os.mkdir(run_dir, 0o700)
    progs = [
        ("koru -9", tb.Program("koru", "env KORU_INSTANCE=cmp-wake XDG_RUNTIME_DIR=%s %s -9 -k \"-c {shell_str}\"" % (
            shlex.quote(run_dir), shlex.quote(koru))), None),
        ("tmux, 9 windows", tb.Program("tmux", "tmux -L cmpwake -f /dev/null new-session {shell}",
                                       "tmux -L cmpwake kill-server"), "tmux -L cmpwake"),
    ]
    rows = []
    for name, prog, tmux in progs:
        sess = tb.Session(prog, 200, 50, tmp, "cmpwake", {})
        try:
            sess.start(30)
            if tmux:
                env = tb.program_env(tmp, "cmpwake", {})
                for _ in range(8):
                    subprocess.run(shlex.split(tmux) + ["new-window", "-d"] + tb.SHELL_ARGV, env=env,
                                   check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            sess.drain_idle(2.0, cap=5.0)
            procs = tb.session_processes("cmpwake")
            before = {pid: wake_ups(pid) for pid, _ in procs}
            time.sleep(seconds)
            split = {}
            for pid, comm in procs:
                a, b = before[pid], wake_ups(pid)
                if a is None or b is None:
                    continue
                n, count = split.get(comm, (0, 0))
                split[comm] = (n + b - a, count + 1)
            total = sum(n for n, _ in split.values())
            rows.append((name, total / seconds, split))
        except tb.BenchError as e:
            rows.append((name, None, str(e)[:60]))
        finally:
            sess.close(lambda m: print(m, file=sys.stderr))
    subprocess.run(["rm", "-rf", tmp], check=False)
    print("## Wake-ups: nine idle sessions at 200x50, %d s (shells excluded)\n" % seconds)
    print("| program | wake-ups per second | by process: wake-ups in %d s (processes) |" % seconds)
    print("|---|--:|---|")
    for name, rate, split in rows:
        if rate is None:
            print("| %s | failed: %s | |" % (name, split))
            continue
        parts = ", ".join("%s %d (%d)" % (c, n, k) for c, (n, k) in sorted(split.items()))
        print("| %s | %.2f | %s |" % (name, rate, parts))
    print()


def history_memory(tb, koru, data, mb):
    """Nine sessions that each printed `mb` MB: the server's resident memory
    against the bound the history promises (its bound and 2 MiB a session)."""
    tmp = tempfile.mkdtemp(prefix="cmp-hist-")
    os.makedirs(os.path.join(tmp, "home", ".config"), exist_ok=True)
    big = os.path.join(tmp, "big.txt")
    with open(data, "rb") as f:
        block = f.read()
    with open(big, "wb") as f:
        left = mb * 1000 * 1000
        while left > 0:
            f.write(block[:left])
            left -= len(block)
    # Every session prints the file, says so, and then idles in a shell (the
    # front one's prompt tells the harness that the system is up).
    script = os.path.join(tmp, "print.sh")
    with open(script, "w") as f:
        f.write('n=${1:-$SESSION}\ncat %s\n: > %s/done.$n\nexec %s\n' % (
            shlex.quote(big), shlex.quote(tmp), shlex.join(tb.SHELL_ARGV)))
    limit = 4 << 20
    progs = [
        ("koru -9", tb.Program("koru -9", "env SESSION=0 KORU_INSTANCE=cmp-hist %s -9 -k %s" % (
            shlex.quote(koru), shlex.quote("-c /bin/sh " + script))), None, "koru-server"),
        ("tmux, 9 windows", tb.Program("tmux", "tmux -L cmphist -f /dev/null new-session /bin/sh %s 1" % (
            shlex.quote(script)), "tmux -L cmphist kill-server"), "tmux -L cmphist", "tmux: server"),
    ]
    rows = []
    for name, prog, tmux, server_comm in progs:
        for n in range(1, 10):
            try:
                os.unlink(os.path.join(tmp, "done.%d" % n))
            except OSError:
                pass
        sess = tb.Session(prog, 200, 50, tmp, "cmphist", {})
        try:
            t0 = time.monotonic()
            if tmux:
                env = tb.program_env(tmp, "cmphist", {})
                n = 2
                while n < 10 and time.monotonic() - t0 < 30:   # once its server is up
                    r = subprocess.run(shlex.split(tmux) + ["new-window", "-d", "/bin/sh", script, str(n)], env=env,
                                       check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    if r.returncode == 0:
                        n += 1
                    else:
                        sess.drain_idle(0.1, cap=0.2)
            sess.wait_for(tb.PROMPT_MARK, 600, respond=True)
            while time.monotonic() - t0 < 600 and not all(
                    os.path.exists(os.path.join(tmp, "done.%d" % n)) for n in range(1, 10)):
                sess.drain_idle(0.2, cap=0.5)
            if not all(os.path.exists(os.path.join(tmp, "done.%d" % n)) for n in range(1, 10)):
                raise tb.BenchError("not every session printed its file")
            server = [pid for pid, comm in tb.session_processes("cmphist") if comm == server_comm]
            if not server:
                raise tb.BenchError("no %s" % server_comm)
            # Until the server has read and drawn everything.
            cpu = -1.0
            while time.monotonic() - t0 < 660:
                sess.drain_idle(0.3, cap=1.0)
                now = tb.proc_cpu_seconds(server[0])
                if now - cpu < 0.02:
                    break
                cpu = now
            st = tb.proc_status(server[0])
            rows.append((name, st.get("VmRSS", 0), st.get("VmHWM", 0), time.monotonic() - t0, cpu))
        except tb.BenchError as e:
            rows.append((name, None, str(e)[:60], 0, 0))
        finally:
            sess.close(lambda m: print(m, file=sys.stderr))
    subprocess.run(["rm", "-rf", tmp], check=False)
    bound = 9 * (limit + (2 << 20)) // 1024
    print("## History: nine sessions that each printed %d MB (200x50)\n" % mb)
    print("Bound: 9 x (history bound 4 MiB + 2 MiB) = %.0f MiB of server RSS (tmux: its default 2000 lines).\n" % (
        bound / 1024))
    print("| program | server RSS MiB | / bound | peak RSS MiB | wall s | server CPU s |")
    print("|---|--:|--:|--:|--:|--:|")
    for name, rss, hwm, wall, cpu in rows:
        if rss is None:
            print("| %s | failed: %s | | | | |" % (name, hwm))
            continue
        print("| %s | %.1f | %.2f | %.1f | %.0f | %.1f |" % (name, rss / 1024, rss / bound, hwm / 1024, wall, cpu))
    print()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--koru", default=os.path.join(ROOT, "build", "bench", "bin", "koru"))
    ap.add_argument("--termbench")
    ap.add_argument("--quick", action="store_true", help="fewer samples, smaller files")
    ap.add_argument("--sizes", default="80x25,200x50,400x120")
    ap.add_argument("--skip", default="", help="comma list of echo,load,memory,history,wakeups")
    ap.add_argument("--idle-seconds", type=int, default=30, help="how long idle sessions are watched for wake-ups")
    a = ap.parse_args()
    koru = os.path.abspath(a.koru)
    if not os.access(koru, os.X_OK):
        sys.exit("compare.py: no koru at %s (build it: cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release "
                 "&& cmake --build build/bench -j)" % koru)
    tb_dir = find_termbench(a.termbench)
    sys.path.insert(0, tb_dir)
    import termbench as tb   # noqa: E402  (found at run time)
    # Its descendants' accounting needs the harness to be their reaper.
    import ctypes
    ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)   # PR_SET_CHILD_SUBREAPER
    skip = set(s for s in a.skip.split(",") if s)
    sizes = a.sizes.split(",")
    rounds, keys, mb = (1, 60, 10) if a.quick else (3, 300, 50)
    if "echo" not in skip:
        report_termbench(run_termbench(tb_dir, koru, sizes, rounds, keys, mb), sizes)
    if "wakeups" not in skip:
        wakeups(tb, koru, a.idle_seconds)
    if "load" not in skip or "memory" not in skip or "history" not in skip:
        data_dir = tempfile.mkdtemp(prefix="cmp-data-")
        data = os.path.join(data_dir, "data.txt")
        tb.make_data(data, (5 if a.quick else 20) * 1000 * 1000)
        try:
            if "load" not in skip:
                load_echo(tb, koru, data, 60 if a.quick else 300, 0.003)
            if "memory" not in skip:
                memory(tb, koru)
            if "history" not in skip:
                history_memory(tb, koru, data, 10 if a.quick else 100)
        finally:
            subprocess.run(["rm", "-rf", data_dir], check=False)


if __name__ == "__main__":
    main()
