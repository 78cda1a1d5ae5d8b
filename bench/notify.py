#!/usr/bin/env python3
"""The watch and the repeated scan woken by change notifications, against
the build before them, side by side in one run (bench/notify.sh builds both
and the trees).

  notify.py NEW OLD SHARE WATCHDIR [SECONDS]

1. `--scan --watch=2 --prometheus=FILE SHARE`, NEW and OLD at once, nothing
   changing: CPU time of each over SECONDS (default 60), from
   /proc/PID/schedstat (nanoseconds on a CPU), after both have written
   their first exposition; the ratio NEW / OLD.
2. The same two processes: one lock file of SHARE replaced (written beside
   it, renamed over it) 21 times, alternately with the contents of two lock
   files that differ: the delay from each write until each process's
   exposition shows it; medians.
3. `--watch=2 -Q P:` on WATCHDIR's lock file, NEW and OLD at once, idle:
   growth of voluntary_ctxt_switches (/proc/PID/status) over SECONDS.
4. The event delay: the lock file replaced 100 times for NEW (0.3 s apart)
   and 24 times for OLD (2.5 s apart, more than its interval, so that no two
   writes fall in one of its reads), alternately with two contents; the
   delay from each write until the watch writes the event line; medians.
"""
import os
import statistics
import subprocess
import sys
import threading
import time

NEW, OLD, SHARE, WATCHDIR = sys.argv[1:5]
SECONDS = float(sys.argv[5]) if len(sys.argv) > 5 else 60.0


def cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def switches(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    return -1


def replace(path, data):
    tmp = os.path.join(os.path.dirname(path), ".bench-tmp")
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


def wait_for(pred, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.002)
    return False


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def lines_of(prom, directory):
    key = b'directory="' + directory.encode() + b'"'
    return [l for l in prom.split(b"\n") if l.startswith(b"korvane_locks{") and key + b"," in l]


def median_ms(xs):
    return f"{statistics.median(xs) * 1000:.1f} ms (n={len(xs)}, p10 {sorted(xs)[len(xs) // 10] * 1000:.1f}, p90 {sorted(xs)[len(xs) * 9 // 10] * 1000:.1f})"


env = dict(os.environ, KORVANE_DRIVES="C=/")
out = os.path.join(os.path.dirname(SHARE), "bench-out")
os.makedirs(out, exist_ok=True)
proms = {"new": os.path.join(out, "new.prom"), "old": os.path.join(out, "old.prom")}
for p in proms.values():
    if os.path.exists(p):
        os.remove(p)
procs = {
    name: subprocess.Popen([binary, "--scan", "--watch=2", "--prometheus=" + proms[name], SHARE], env=env,
                           stderr=subprocess.DEVNULL)
    for name, binary in (("new", NEW), ("old", OLD))
}
try:
    for name in procs:
        if not wait_for(lambda: os.path.exists(proms[name]), 120):
            sys.exit(f"bench: the {name} scan wrote no exposition")
    time.sleep(4)  # past each one's first scan and a repeated one
    start = {n: cpu_ns(p.pid) for n, p in procs.items()}
    time.sleep(SECONDS)
    used = {n: (cpu_ns(p.pid) - start[n]) / 1e9 for n, p in procs.items()}
    print(f"1. repeated scan, 20,000 directories, idle, CPU over {SECONDS:.0f} s:"
          f" new {used['new']:.3f} s ({100 * used['new'] / SECONDS:.2f}% of a core),"
          f" old {used['old']:.3f} s ({100 * used['old'] / SECONDS:.2f}%), ratio {used['new'] / used['old']:.4f}")

    target = os.path.join(SHARE, "a0", "b0", "PDOXUSRS.LCK")
    other = os.path.join(SHARE, "a0", "b10", "PDOXUSRS.LCK")
    states = [read(target), read(other)]
    directory = os.path.realpath(os.path.dirname(target))
    delays = {"new": [], "old": []}
    for i in range(21):
        before = {n: lines_of(read(proms[n]), directory) for n in procs}
        t0 = time.monotonic()
        replace(target, states[(i + 1) % 2])
        seen = {}

        def watch(n):
            if wait_for(lambda: lines_of(read(proms[n]), directory) not in ([], before[n])):
                seen[n] = time.monotonic() - t0

        threads = [threading.Thread(target=watch, args=(n,)) for n in procs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for n in seen:
            delays[n].append(seen[n])
        time.sleep(0.3)
    if len(states[0]) and states[0] != states[1]:
        replace(target, states[0])
    print("2. one lock file replaced, delay until the exposition shows it: new", median_ms(delays["new"]),
          "; old", median_ms(delays["old"]))
finally:
    for p in procs.values():
        p.terminate()
        p.wait()

# 3 and 4: the watch of one lock file.
wenv = dict(os.environ, KORVANE_DRIVES=f"N={WATCHDIR}/net;P={WATCHDIR}/pdox")
lock = os.path.join(WATCHDIR, "pdox", "PDOXUSRS.LCK")
states = [read(lock), read(os.path.join(WATCHDIR, "other.lck"))]
watches = {}
for name, binary in (("new", NEW), ("old", OLD)):
    watches[name] = subprocess.Popen([binary, "--watch=2", "-Q", "P:"], env=wenv, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
events = {n: [] for n in watches}


def reader(n):
    for line in watches[n].stdout:
        if line.startswith(b"20"):
            events[n].append(time.monotonic())


readers = [threading.Thread(target=reader, args=(n,), daemon=True) for n in watches]
for t in readers:
    t.start()
time.sleep(3)
start = {n: switches(p.pid) for n, p in watches.items()}
time.sleep(SECONDS)
grown = {n: switches(p.pid) - start[n] for n, p in watches.items()}
print(f"3. --watch=2 idle, voluntary_ctxt_switches over {SECONDS:.0f} s: new {grown['new']}, old {grown['old']}"
      f" (one an interval: {SECONDS / 2:.0f})")

delays = {"new": [], "old": []}
state = 0
for name, count, gap in (("new", 100, 0.3), ("old", 24, 2.5)):
    for i in range(count):
        before = {n: len(events[n]) for n in watches}
        t0 = time.monotonic()
        state ^= 1
        replace(lock, states[state])
        if wait_for(lambda: len(events[name]) > before[name], 10):
            delays[name].append(events[name][before[name]] - t0)
        time.sleep(gap)
print("4. event delay after a write (--watch=2): new", median_ms(delays["new"]), "; old", median_ms(delays["old"]))
for p in watches.values():
    p.terminate()
    p.wait()
