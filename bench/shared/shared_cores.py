"""The speech worker on cores it shares: how long one transcription takes on 2 and on 8 cores, quiet,
beside busy loops pinned to the same cores, and with two workers at once, against the fair share.

A fair share is what the worker would take if the cores were split evenly between everything that
wants them: the quiet time x (cores + loops) / cores beside busy loops, and 2 x the quiet time for
two workers. The quiet time of such a case is the median of quiet runs on the same cores, one just
before each of its runs. Each case runs --repeat times; the table gives the minimum, median and
maximum and the ratio of the median and of the slowest run to the fair share.

The model and the clip are the cohere_v2 benchmark's (its 513 M-parameter Q8_0 model and 10 s clip,
kept by COHERE_V2_BENCH_KEEP):

    COHERE_V2_BENCH_KEEP=/tmp/cv2 build/bench/cohere_v2_bench --benchmark_filter=threads:2/ \
        --benchmark_min_time=0.01s
    python3 bench/shared/shared_cores.py --worker build/src/tolva-stt-worker \
        --model /tmp/cv2/model.gguf --clip /tmp/cv2/clip.f32 --cores 0-7

The worker runs as the desktop program and a shell start it: with the environment of this script,
without OMP_* or GOMP_* variables (they are taken out), on the cores given by --cores (the first 2 or
8 of them). Nothing else should run on those cores meanwhile.
"""
import argparse
import json
import os
import select
import signal
import statistics
import struct
import subprocess
import sys
import time

SAMPLE_RATE = 16000

# Every case: (name, cores, busy loops, workers).
CASES = {
    "2 cores, quiet": (2, 0, 1),
    "2 cores, 1 busy loop": (2, 1, 1),
    "2 cores, 2 busy loops": (2, 2, 1),
    "2 cores, two workers": (2, 0, 2),
    "8 cores, quiet": (8, 0, 1),
    "8 cores, 4 busy loops": (8, 4, 1),
    "8 cores, 8 busy loops": (8, 8, 1),
}


def parse_cores(text):
    cores = []
    for part in text.split(","):
        if "-" in part:
            lo, hi = part.split("-")
            cores.extend(range(int(lo), int(hi) + 1))
        elif part:
            cores.append(int(part))
    return cores


EXTRA_ENV = {}


def worker_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMP_", "GOMP_", "OPENBLAS_"))}
    env.update(EXTRA_ENV)
    return env


class Worker:
    def __init__(self, path, cores, model):
        self.proc = subprocess.Popen(["taskset", "-c", ",".join(map(str, cores)), path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=worker_env())
        reply = self.ask(json.dumps({"cmd": "load", "model": model, "mode": "clean", "language": "auto"}))
        if not reply.get("ok"):
            raise RuntimeError("load failed: %s" % reply)

    def ask(self, line, payload=b""):
        self.proc.stdin.write(line.encode() + b"\n" + payload)
        self.proc.stdin.flush()
        out = self.proc.stdout.readline()
        if not out:
            raise RuntimeError("the worker ended")
        return json.loads(out)

    def send_transcribe(self, samples):
        self.proc.stdin.write(('{"cmd":"transcribe","samples":%d}\n' % (len(samples) // 4)).encode() + samples)
        self.proc.stdin.flush()

    def read_reply(self, deadline=None):
        if deadline is not None:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                raise TimeoutError()
        out = self.proc.stdout.readline()
        if not out:
            raise RuntimeError("the worker ended")
        reply = json.loads(out)
        # The benchmark's random weights decode up to the length cap: that answer is as much work
        # as a finished one, and the same each time.
        if not reply.get("ok") and "output truncated" not in reply.get("error", ""):
            raise RuntimeError("transcribe failed: %s" % reply)
        return reply

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def close(self):
        if self.proc.poll() is not None:
            return
        try:
            self.ask('{"cmd":"quit"}')
        except (RuntimeError, BrokenPipeError, ValueError):
            pass
        self.proc.wait(timeout=60)


def start_loops(k, cores):
    mask = ",".join(map(str, cores))
    # Each loop leads a process group of its own, in this script's session: a session of its own
    # would put it in a scheduling group of its own, which the kernel shares out by group, not by thread.
    return [subprocess.Popen(["taskset", "-c", mask, "sh", "-c", "while :; do :; done"], process_group=0)
            for _ in range(k)]


def stop_loops(loops):
    for p in loops:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()


def run_case(args, cores, loops, workers, samples):
    """Seconds of one transcription per run (with two workers, each worker's time counts as a run), and
    for a case beside busy loops or another worker, the quiet times its fair share is taken from: before
    each of its runs the first worker transcribes once alone on the quiet cores, so that whatever else
    the machine does meanwhile weighs on both alike."""
    texts = set()

    def started():
        ws = [Worker(args.worker, cores, args.model) for _ in range(workers)]
        for w in ws:  # warm-up: the first run maps the weights and starts the threads
            w.send_transcribe(samples)
            texts.add(json.dumps(w.read_reply()))
        return ws

    def timed(ws):
        starts = []
        for w in ws:
            starts.append(time.monotonic())
            w.send_transcribe(samples)
        took = []
        for w, t0 in zip(ws, starts):
            try:
                texts.add(json.dumps(w.read_reply(t0 + args.cap)))
                took.append(time.monotonic() - t0)
            except TimeoutError:
                # A run past the cap counts as the cap (a lower bound); the worker is not reused,
                # since its answer may still come.
                took.append(float(args.cap))
                w.kill()
        return took

    ws = started()
    times, quiet = [], []
    shared = loops > 0 or workers > 1
    try:
        for _ in range(args.repeat):
            if shared:
                time.sleep(0.2)
                quiet += timed(ws[:1])
            busy = start_loops(loops, cores)
            try:
                time.sleep(0.2)  # the loops are running before the request starts
                times += timed(ws)
            finally:
                stop_loops(busy)
            if any(w.proc.poll() is not None for w in ws):
                for w in ws:
                    w.kill()
                ws = started()
    finally:
        for w in ws:
            w.close()
    if len(texts) != 1:
        print("warning: the runs gave %d different texts" % len(texts), file=sys.stderr)
    return times, quiet


def main():
    # A kill of this script still stops its busy loops (each leads a process group of its own).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--worker", required=True)
    ap.add_argument("--model", required=True)
    ap.add_argument("--clip", required=True, help="16 kHz mono little-endian f32 samples")
    ap.add_argument("--seconds", type=float, default=3.0, help="audio per transcription (from the clip's start)")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--cores", default=None, help="CPU list to use, e.g. 0-7 (default: this process's)")
    ap.add_argument("--case", action="append", choices=list(CASES), help="run only these cases")
    ap.add_argument("--cap", type=float, default=600.0, help="seconds after which a run counts as this long")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="set this in the workers' environment (to compare settings)")
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()

    EXTRA_ENV.update(e.split("=", 1) for e in args.env)
    pool = parse_cores(args.cores) if args.cores else sorted(os.sched_getaffinity(0))
    with open(args.clip, "rb") as f:
        samples = f.read(int(args.seconds * SAMPLE_RATE) * 4)
    struct.unpack_from("<f", samples)  # a clip shorter than one sample is refused here

    names = args.case or list(CASES)
    results = {}
    for name in names:
        n_cores, loops, workers = CASES[name]
        if n_cores > len(pool):
            print("skipped (%d cores wanted, %d given): %s" % (n_cores, len(pool), name), file=sys.stderr)
            continue
        print("running: %s" % name, file=sys.stderr)
        times, quiet = run_case(args, pool[:n_cores], loops, workers, samples)
        results[name] = (times, quiet or times)
        print("  %s%s" % (" ".join("%.2f" % t for t in times),
                          "  (quiet: %s)" % " ".join("%.2f" % t for t in quiet) if quiet else ""), file=sys.stderr)

    rows = ["| case | runs | min s | median s | max s | quiet s | fair share s | median / fair | max / fair |",
            "|---|---|---|---|---|---|---|---|---|"]
    figures = {}
    for name, (times, quiet) in results.items():
        n_cores, loops, workers = CASES[name]
        quiet_median = statistics.median(quiet)
        fair = quiet_median * ((n_cores + loops) / n_cores if loops else workers)
        med = statistics.median(times)
        rows.append("| %s | %d | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |" % (
            name, len(times), min(times), med, max(times), quiet_median, fair, med / fair, max(times) / fair))
        figures[name] = {"times": times, "quiet": quiet, "fair": fair}
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print("\n".join(rows))
    print("\n(%.1f s of audio a run; cores %s; load average after: %s)" % (
        len(samples) / 4 / SAMPLE_RATE, ",".join(map(str, pool[:8])), load))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)


if __name__ == "__main__":
    main()
