#!/usr/bin/python3
"""Times two commands side by side, in interleaved pairs: A B A B ...

Every pair gives one ratio, A's wall time over B's, so that a change in the
machine's load between pairs moves both sides of a ratio alike.  Prints the
figures as NAME_... lines for bench/check.sh on standard output, and a
summary on standard error:

  NAME_pairs          the number of pairs
  NAME_a_ms NAME_b_ms the median wall time of each command, in milliseconds
  NAME_ratio          the median of the per-pair ratios A / B
  NAME_p10 NAME_p90   their 10th and 90th percentiles

Usage: bench/pairs.py [options] NAME 'COMMAND A' 'COMMAND B'
  -n PAIRS      pairs measured (default 31; at least 31)
  -w WARMUP     pairs run first and not counted (default 3)
  --prepare CMD run before every run of either command, not timed
  --status S    an exit status that counts as success besides 0
                (repeatable)
Each command is split as a shell would split it, without a shell; its
standard input, output and error are /dev/null.
The driver and the commands run on one processor: of those this process
may use, the one most idle over the half second before the first pair, or
the one KORVANE_BENCH_CPU names (KORVANE_BENCH_CPU=none: not pinned).
"""

import argparse
import os
import shlex
import shutil
import sys
import time


def quantile(values, q):
    """The q-quantile of values, interpolated between the two nearest ranks."""
    s = sorted(values)
    at = (len(s) - 1) * q
    low = int(at)
    high = min(low + 1, len(s) - 1)
    return s[low] + (s[high] - s[low]) * (at - low)


def idle_times():
    """Each processor's idle time so far, in clock ticks, from /proc/stat."""
    idle = {}
    with open("/proc/stat") as f:
        for line in f:
            name, *ticks = line.split()
            if name.startswith("cpu") and name != "cpu":
                idle[int(name[3:])] = int(ticks[3]) + int(ticks[4])  # idle + iowait
    return idle


def idlest(allowed):
    """Of the processors allowed, the one most idle over half a second."""
    try:
        before = idle_times()
        time.sleep(0.5)
        after = idle_times()
    except OSError:
        return allowed[-1]
    return max(allowed, key=lambda c: (after.get(c, 0) - before.get(c, 0), c))


def pin():
    cpu = os.environ.get("KORVANE_BENCH_CPU", "")
    if cpu == "none":
        return "not pinned"
    allowed = sorted(os.sched_getaffinity(0))
    chosen = int(cpu) if cpu else idlest(allowed)
    os.sched_setaffinity(0, {chosen})
    return "on processor %d" % chosen


class Command:
    def __init__(self, text, ok_statuses):
        self.text = text
        self.argv = shlex.split(text)
        path = shutil.which(self.argv[0])
        if path is None:
            sys.exit("bench: %s: not found" % self.argv[0])
        self.path = path
        self.ok = ok_statuses

    def run(self):
        """One run's wall time in seconds, from its start to its end."""
        null = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
        start = time.perf_counter_ns()
        pid = os.posix_spawn(self.path, self.argv, os.environ, file_actions=null)
        _, status = os.waitpid(pid, 0)
        end = time.perf_counter_ns()
        code = os.waitstatus_to_exitcode(status)
        if code not in self.ok:
            sys.exit("bench: %s: exit status %d" % (self.text, code))
        return (end - start) / 1e9


def shell(text):
    if text:
        code = os.system(text)
        if code != 0:
            sys.exit("bench: %s: exit status %d" % (text, os.waitstatus_to_exitcode(code)))


def main():
    p = argparse.ArgumentParser(usage=__doc__)
    p.add_argument("-n", type=int, default=31)
    p.add_argument("-w", type=int, default=3)
    p.add_argument("--prepare", default="")
    p.add_argument("--status", type=int, action="append", default=[])
    p.add_argument("name")
    p.add_argument("a")
    p.add_argument("b")
    o = p.parse_args()
    if o.n < 31:
        sys.exit("bench: at least 31 pairs")
    where = pin()
    ok = {0, *o.status}
    a, b = Command(o.a, ok), Command(o.b, ok)

    def one_pair():
        shell(o.prepare)
        ta = a.run()
        shell(o.prepare)
        tb = b.run()
        return ta, tb

    for _ in range(o.w):
        one_pair()
    pairs = [one_pair() for _ in range(o.n)]
    ratios = [ta / tb for ta, tb in pairs]
    a_ms = [ta * 1000 for ta, _ in pairs]
    b_ms = [tb * 1000 for _, tb in pairs]
    figures = [
        ("pairs", "%d" % o.n),
        ("a_ms", "%.4f" % quantile(a_ms, 0.5)),
        ("b_ms", "%.4f" % quantile(b_ms, 0.5)),
        ("ratio", "%.4f" % quantile(ratios, 0.5)),
        ("p10", "%.4f" % quantile(ratios, 0.1)),
        ("p90", "%.4f" % quantile(ratios, 0.9)),
    ]
    for key, value in figures:
        print("%s_%s=%s" % (o.name, key, value))
    f = dict(figures)
    print("    %s: %d pairs %s: A %s ms, B %s ms; A / B median %s, p10-p90 %s-%s" %
          (o.name, o.n, where, f["a_ms"], f["b_ms"], f["ratio"], f["p10"], f["p90"]), file=sys.stderr)


if __name__ == "__main__":
    main()
