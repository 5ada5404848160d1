"""tlxbatch benchmarks: one device against four at once, each simulator
paced at the wire's speed (adapter latency 0) on a pseudo-terminal of its
own, and the processor time tlxbatch itself takes while its children work.
Run through bench/run.sh (release preset), or with the directory of the
programs as its argument. Every figure is measured in this run and printed
beside its target."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import Sim  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release", "bin")
TLXBATCH = os.path.join(BIN, "tlxbatch")
IMAGE = os.path.join(ROOT, "firmware", "images", "VEL2346-2.57.img")
os.environ["TLXSIM"] = os.path.join(BIN, "tlxsim")
WORK = tempfile.mkdtemp(prefix="tlxbatchbench.")
RUNS = 3


def row(name, value, target=""):
    print("%-58s %-26s %s" % (name, value, target), flush=True)


def own_cpu_seconds(pid):
    """Processor time of the process itself (not of its children), to the
    nanosecond: tlxbatch has one thread."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0]) / 1e9


def run(devices):
    """tlxbatch over `devices` paced simulators; returns (wall s, own CPU s,
    longest download phase ms)."""
    sims = [Sim(WORK, "bench%d" % i, ["--pace", "--latency-ms", "0", "--dsp-banks", "0"], image=IMAGE)
            for i in range(devices)]
    try:
        env = dict(os.environ, TLXUP_PORTS=":".join(s.path for s in sims))
        started = time.monotonic()
        proc = subprocess.Popen([TLXBATCH, "--plain", "1-%d" % devices], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cpu = 0.0
        # Its own processor time, read until it ends (the last reading is
        # at most 50 ms before its end).
        while proc.poll() is None:
            try:
                cpu = own_cpu_seconds(proc.pid)
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        wall = time.monotonic() - started
        if proc.returncode != 0:
            raise RuntimeError("tlxbatch ended with %d" % proc.returncode)
    finally:
        reports = [s.stop() for s in sims]
    for r in reports:
        if not r["imageMatches"]:
            raise RuntimeError("a download did not match the image")
    phase = max(r["downloadPhase"]["endMs"] - r["downloadPhase"]["startMs"] for r in reports)
    return wall, cpu, phase


def spread(values, fmt):
    return (fmt + " (%s to %s)") % (statistics.median(values), fmt % min(values), fmt % max(values))


print("tlxbatch benchmarks on %s, %d cores" % (os.uname().machine, os.cpu_count()))
print("%-58s %-26s %s" % ("figure", "measured", "target / bound"))
one = [run(1) for _ in range(RUNS)]
four = [run(4) for _ in range(RUNS)]
wall1 = statistics.median(r[0] for r in one)
phase1 = statistics.median(r[2] for r in one)
row("whole run, one device, paced (%d runs)" % RUNS, spread([r[0] for r in one], "%.2f s"))
row("whole run, four devices at once, paced (%d runs)" % RUNS, spread([r[0] for r in four], "%.2f s"))
row("four at once / one, whole run", spread([r[0] / wall1 for r in four], "%.3f"), "<= 1.1")
row("four at once / one, longest download phase", spread([r[2] / phase1 for r in four], "%.3f"), "<= 1.1")
row("tlxbatch's own CPU, one device (share of one core)", spread([100 * r[1] / r[0] for r in one], "%.3f%%"),
    "< 1%")
row("tlxbatch's own CPU, four devices (share of one core)", spread([100 * r[1] / r[0] for r in four], "%.3f%%"),
    "< 1%")
