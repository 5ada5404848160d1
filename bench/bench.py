"""tlxup benchmarks: each figure is measured in this run beside its bound
or target. Run through bench/run.sh, which builds the release preset.

Timing figures of the download come from the simulator's report: it paces
the line on an absolute schedule (every byte's slot follows from the start
of its burst) and times each turnaround, so the host's reaction time (the
device's last byte out to the host's next byte in) is the program's own
share of the download, apart from the wire and the simulator.

The host's reaction is shown against this machine's floor, measured in the
same run: one byte's round trip over a raw pseudo-terminal between two
minimal programs that block in poll() (bench/floor_device.cpp and
bench/floor_host.cpp), as many round trips as the download has
turnarounds, just before and just after the download; the smaller sum
counts. Both include two process wake-ups and the pty's own work. That
floor is taken back to back, with both processes just awake; a second one,
beside it, pauses before each round trip as long as both sides sleep
before a turnaround of the download (a record packet's wire time, then one
byte's), which is what waking a process that has been asleep costs here.

`bench.py BIN reaction` runs only the paced downloads with the floor."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import Screen, SilentPort, Sim  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release", "bin")
ONLY_REACTION = len(sys.argv) > 2 and sys.argv[2] == "reaction"
TLXUP = os.path.join(BIN, "tlxup")
FLOOR_DEVICE = os.path.join(BIN, "tlx_floor_device")
FLOOR_HOST = os.path.join(BIN, "tlx_floor_host")
# Turnarounds of the built-in image's download, for the floor before the
# first download; later floors take the count from the last report.
EXPECTED_TURNAROUNDS = 1317
SHIM = os.path.join(BIN, "libtlx_alloc_count.so")
IMAGE = os.path.join(ROOT, "firmware", "images", "VEL2346-2.57.img")
QUESTION = "(Y,N) "
# During the download the screen is read four times a second, as a
# terminal redraws, not on each progress line: a reader woken by every line
# is a third process on the cores in the very turnaround that is timed,
# which the floor's two programs do not have.
SCREEN_READ_EVERY_S = 0.25
PROMPT = "Press any key to exit..."
os.environ["TLXSIM"] = os.path.join(BIN, "tlxsim")
WORK = tempfile.mkdtemp(prefix="tlxbench.")
rows = []


def row(name, value, target=""):
    rows.append((name, value, target))
    print("%-58s %-26s %s" % (name, value, target), flush=True)


def cpu_seconds(pid):
    """Time the process has spent on a processor, to the nanosecond."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0]) / 1e9


def peak_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def update(sim_options, env_extra=None, monitor=None):
    """One whole update; returns (report, screen process info)."""
    sim = Sim(WORK, "bench", list(sim_options), image=IMAGE)
    env = dict(os.environ, TLXUP_PORTS=sim.path, **(env_extra or {}))
    screen = Screen([TLXUP, "1"], env=env)
    try:
        if not screen.wait_for(QUESTION, 60):
            raise RuntimeError("no question: " + screen.text()[-500:])
        info = {}
        if monitor == "question":
            start = cpu_seconds(screen.proc.pid)
            time.sleep(5)
            info["question_cpu"] = (cpu_seconds(screen.proc.pid) - start) / 5
        screen.type("y")
        if monitor == "silence":
            if not screen.wait_for("Complete = 100%", 120):
                raise RuntimeError("no DSP progress")
            info["monitor_cpu"] = monitoring_cpu(screen.proc.pid)
        if not screen.wait_for(PROMPT, 300, read_every_s=SCREEN_READ_EVERY_S):
            raise RuntimeError("no end: " + screen.text()[-500:])
        info["peak_rss_kb"] = peak_rss_kb(screen.proc.pid)
        screen.type("q")
        screen.wait_exit(10)
        return sim.stop(), info
    finally:
        screen.kill()
        sim.stop()


def monitoring_cpu(pid, seconds=20):
    """Share of one core the program uses while it waits for the device."""
    time.sleep(0.5)
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - start_cpu) / (time.monotonic() - start)


def monitoring_cpu_at_end_of_input():
    """The same with standard input at its end (keys piped in and used up)."""
    sim = Sim(WORK, "bench", ["--dsp-banks", "1", "--no-ready", "--dsp-step-ms", "10"], image=IMAGE)
    proc = subprocess.Popen([TLXUP, "1"], env=dict(os.environ, TLXUP_PORTS=sim.path), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    try:
        proc.stdin.write(b"xy")
        proc.stdin.close()
        seen = b""
        while b"Complete = 100%" not in seen:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                raise RuntimeError("no DSP progress: %r" % seen[-300:])
            seen += chunk
        return monitoring_cpu(proc.pid)
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        sim.stop()


def bare_poll_cpu(ticks=3000):
    """Share of one core that waking up every millisecond costs on this
    machine by itself: poll() with no descriptors and a 1 ms timeout."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    start_cpu, start = time.process_time(), time.monotonic()
    for _ in range(ticks):
        libc.poll(None, 0, 1)
    return (time.process_time() - start_cpu) / (time.monotonic() - start)


# What both sides sleep before a turnaround of the download, alternately:
# a record packet's wire time at 115200 baud (the host waits for its ACK),
# and one byte's (the host waits for the status packet's last byte).
BYTE_US_115200 = 1e7 / 115200
QUIET_SPELLS_US = (int(239 * BYTE_US_115200), int(BYTE_US_115200))
QUIET_ROUNDS = 200


def floor(rounds, quiets_us=()):
    """The machine's floor: `rounds` one-byte round trips over a raw pty
    between two programs blocking in poll(), each after a pause of
    `quiets_us` in turn when given. Returns median, p99 and sum in
    microseconds, and the count and sum of round trips over 10 ms."""
    device = subprocess.Popen([FLOOR_DEVICE, str(rounds)] + [str(q) for q in quiets_us], stdout=subprocess.PIPE,
                              text=True)
    host = None
    try:
        path = device.stdout.readline().strip()
        host = subprocess.Popen([FLOOR_HOST, path])
        figures = device.stdout.readline().split()
        device.wait(10)
        host.wait(10)
    finally:
        for proc in (device, host):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
        device.stdout.close()
    if len(figures) != 6:
        raise RuntimeError("floor: no figures")
    count, median, p99, total, stalls, stall_sum = (float(x) for x in figures)
    return {"count": int(count), "median": median, "p99": p99, "sum": total,
            "over10ms": int(stalls), "over10msSum": stall_sum}


def spread(values, fmt):
    """Median and range of a few runs, for the table."""
    return (fmt + " (%s to %s)") % (statistics.median(values), fmt % min(values), fmt % max(values))


def download_phase(latency):
    report, _ = update(["--pace", "--latency-ms", str(latency), "--dsp-banks", "0"])
    ph = report["downloadPhase"]
    wire_ms = (ph["bytesIn19200"] + ph["bytesOut19200"]) * 10000.0 / 19200 + \
              (ph["bytesIn115200"] + ph["bytesOut115200"]) * 10000.0 / 115200
    bound = wire_ms + 1000 + ph["turnarounds"] * latency
    measured = ph["endMs"] - ph["startMs"]
    return measured, bound, report


print("tlxup benchmarks on %s, %d cores" % (os.uname().machine, os.cpu_count()))
print("%-58s %-26s %s" % ("figure", "measured", "target / bound"))

RUNS = 3
reaction_runs = []
turnarounds = EXPECTED_TURNAROUNDS
for latency in (0, 1, 16):
    ratios = []
    floor_ratios = []
    for run in range(RUNS):
        before = floor(turnarounds) if latency == 0 else None
        measured, bound, report = download_phase(latency)
        ratios.append(measured / bound)
        ph = report["downloadPhase"]
        if latency == 0 and "hostReactionUs" in ph:
            turnarounds = ph["turnarounds"]
            after = floor(turnarounds)
            # The smaller sum counts, per turnaround of this download.
            base = min((before, after), key=lambda f: f["sum"] / f["count"])
            quiet = floor(QUIET_ROUNDS, QUIET_SPELLS_US)
            reaction_runs.append((ph, base, bound, quiet))
            floor_ratios.append((bound + 2 * base["sum"] / base["count"] * turnarounds / 1000.0) / bound)
    row("download phase, paced, adapter latency %2d ms (%d runs)" % (latency, RUNS),
        spread(ratios, "%.3f"), "ratio <= 1.01 in each run")
    if latency == 0:
        row("  beside it: (bound + 2 x floor sum) / bound", spread(floor_ratios, "%.3f"), "")
        records = [p for p in report["packets"] if p["command"] == 0x24]
        statuses = [p for p in report["packets"] if p["command"] == 0x23]
        per_record_out = (sum(p["length"] + 2 for p in records) + sum(p["length"] + 2 for p in statuses)) / len(records)
        row("bytes out per record (record packet + status request)", "%.2f" % per_record_out,
            "239 + 3 for a 236-byte record (%.2f avg)" % ((656 * 242 + 78) / 657))
        ph = report["downloadPhase"]
        row("turnarounds per record", "%.2f" % (ph["turnarounds"] / len(records)), "2 (ACK, then ACK + status)")
    if ONLY_REACTION:
        break
if reaction_runs:
    n = len(reaction_runs)
    host = [r[0]["hostReactionUs"] for r in reaction_runs]
    base = [r[1] for r in reaction_runs]
    # The floor's sums are taken over as many round trips as the host reacted.
    scale = [h["count"] / b["count"] for h, b in zip(host, base)]
    row("floor: pty round trip, median (%d runs)" % n, spread([b["median"] for b in base], "%.0f us"), "")
    row("floor: pty round trip, 99th percentile", spread([b["p99"] for b in base], "%.0f us"), "")
    row("floor: summed over the download's turnarounds",
        spread([b["sum"] * k / 1000.0 for b, k in zip(base, scale)], "%.1f ms"), "")
    row("floor: round trips over 10 ms (their sum)",
        ", ".join("%d (%.0f ms)" % (b["over10ms"], b["over10msSum"] / 1000.0) for b in base), "")
    row("host reaction per turnaround, median", spread([h["median"] for h in host], "%.0f us"), "")
    row("host reaction per turnaround, 99th percentile", spread([h["p99"] for h in host], "%.0f us"), "")
    row("host reaction summed over the download", spread([h["sum"] / 1000.0 for h in host], "%.1f ms"), "")
    row("host reaction: turnarounds over 10 ms (their sum)",
        ", ".join("%d (%.0f ms)" % (h.get("over10ms", 0), h.get("over10msSum", 0) / 1000.0) for h in host), "")
    median_ratios = [h["median"] / b["median"] for h, b in zip(host, base)]
    sum_ratios = [h["sum"] / (b["sum"] * k) for h, b, k in zip(host, base, scale)]
    row("host reaction / floor, median", spread(median_ratios, "%.2f"),
        "<= 2 in 2 of 3 runs (%d met)" % sum(1 for x in median_ratios if x <= 2))
    row("host reaction / floor, 99th percentile", spread([h["p99"] / b["p99"] for h, b in zip(host, base)], "%.2f"),
        "")
    row("host reaction / floor, sum", spread(sum_ratios, "%.2f"),
        "<= 2 in 2 of 3 runs (%d met)" % sum(1 for x in sum_ratios if x <= 2))
    row("host reaction / floor, sum without turnarounds over 10 ms",
        spread([(h["sum"] - h.get("over10msSum", 0)) / ((b["sum"] - b["over10msSum"]) * k)
                for h, b, k in zip(host, base, scale)], "%.2f"), "")
    row("host reaction / wire time of the download",
        spread([100.0 * h["sum"] / r[0]["wireUs"] for h, r in zip(host, reaction_runs)], "%.2f%%"), "")
    quiet = [r[3] for r in reaction_runs]
    row("floor after quiet spells like the download's, median", spread([q["median"] for q in quiet], "%.0f us"),
        "(%.1f ms, %d us in turn; %d round trips)" % (QUIET_SPELLS_US[0] / 1000.0, QUIET_SPELLS_US[1], QUIET_ROUNDS))
    row("host reaction / that floor, median", spread([h["median"] / q["median"] for h, q in zip(host, quiet)], "%.2f"),
        "")
    row("host reaction / that floor, sum", spread([h["sum"] / (q["sum"] * h["count"] / q["count"])
                                                   for h, q in zip(host, quiet)], "%.2f"), "")
    device = [r[0]["deviceReactionUs"] for r in reaction_runs]
    row("device (simulator) reaction summed over the download", spread([d["sum"] / 1000.0 for d in device], "%.1f ms"), "")
if ONLY_REACTION:
    sys.exit(0)

drain = subprocess.run([os.path.join(BIN, "tlx_drain_bench")], capture_output=True, text=True, check=True)
writes, median_us, p99_us, max_us = (int(x) for x in drain.stdout.split())
row("write beyond its queue's emptying, USB adapter model (%d writes)" % writes,
    "median %d us, p99 %d us, max %d us" % (median_us, p99_us, max_us), "<= 100 us each")
pause = subprocess.run([os.path.join(BIN, "tlx_pause_bench")], capture_output=True, text=True, check=True)
pauses, median_us, p90_us, max_us = (int(x) for x in pause.stdout.split())
row("drain's shortest pause, 50 us asked, real clock (%d pauses)" % pauses,
    "median %d us, p90 %d us, max %d us" % (median_us, p90_us, max_us), "")

report, info = update(["--dsp-banks", "1", "--no-ready"], monitor="question")
row("CPU at the question (share of one core)", "%.2f%%" % (100 * info["question_cpu"]), "0%")
report, info = update(["--dsp-banks", "1", "--no-ready", "--dsp-step-ms", "10"], monitor="silence")
bare = bare_poll_cpu()
row("CPU of a bare 1 ms poll loop here (what 1000 wake-ups cost)", "%.2f%%" % (100 * bare), "")
row("CPU while monitoring, keys from a terminal", "%.2f%%, %.2f x the bare loop" % (
    100 * info["monitor_cpu"], info["monitor_cpu"] / bare), "the 1 ms tick's floor")
at_end = monitoring_cpu_at_end_of_input()
row("CPU while monitoring, standard input at its end", "%.2f%%, %.2f x the bare loop" % (100 * at_end, at_end / bare),
    "the 1 ms tick's floor")
row("peak resident memory of tlxup", "%d KiB" % info["peak_rss_kb"], "")

if os.path.exists(SHIM):
    log = os.path.join(WORK, "allocs")
    env = {"LD_PRELOAD": SHIM, "TLX_ALLOC_LOG": log}
    subprocess.run([TLXUP, "3", "4"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, **env), check=False)
    update(["--dsp-banks", "1"], env_extra=env)
    counts = [int(x) for x in open(log).read().split()]
    row("heap allocations: start-up and exit only (usage text)", "%d" % counts[0], "")
    row("heap allocations: whole update", "%d" % counts[1], "")
    row("heap allocations after start (difference)", "%d" % (counts[1] - counts[0]), "0")


def timed(argv, env, stdin=subprocess.DEVNULL):
    """Milliseconds from start to end of one run; its screen and its
    diagnostics are not part of the table."""
    start = time.monotonic()
    subprocess.run(argv, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=False)
    return (time.monotonic() - start) * 1000


base_env = dict(os.environ)
usage = min(timed([TLXUP, "3", "4"], base_env) for _ in range(5))
scan = min(timed([TLXUP], dict(base_env, TLXUP_PORTS="")) for _ in range(5))
row("scan of COM1-COM16, no ports present (beyond start-up)", "%.2f ms" % (scan - usage), "< 10 ms")
silent = SilentPort()
one = timed([TLXUP], dict(base_env, TLXUP_PORTS=silent.path))
silent.close()
row("scan of COM1-COM16, one silent port", "%.0f ms" % (one - usage), "8000 ms of read waits")

# The look through /proc for another holder runs at every open: a port
# that a plain process holds is refused after one whole look.
held = SilentPort()
holder = subprocess.Popen(["sleep", "60"], stdin=held.slave)
processes = sum(1 for name in os.listdir("/proc") if name.isdigit())
refused = min(timed([TLXUP, "1"], dict(base_env, TLXUP_PORTS=held.path)) for _ in range(5))
holder.kill()
holder.wait()
held.close()
row("open refused, port held by another process (%d processes)" % processes, "%.2f ms" % (refused - usage), "")

starts = []
for _ in range(5):
    start = time.monotonic()
    proc = subprocess.Popen([TLXUP, "3", "4"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    proc.stdout.read(1)
    starts.append((time.monotonic() - start) * 1000)
    proc.communicate()
row("start-up to banner", "%.2f ms" % min(starts), "")
row("binary size of tlxup", "%d bytes" % os.path.getsize(TLXUP), "")
