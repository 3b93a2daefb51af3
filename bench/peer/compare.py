"""The engine's cohere_v2 benchmark and the PyTorch peer in one run, on the same model file, the same clip
and the same thread counts; prints the table with the engine-to-peer ratios.

The benchmark writes its 513 M-parameter Q8_0 model and its 10 s clip into a scratch folder and keeps
them there (COHERE_V2_BENCH_KEEP); the peer then loads both. The peer's process alone runs with
OMP_WAIT_POLICY=PASSIVE (with busy-waiting, torch's OpenMP threads and OpenBLAS's fight over the
cores); the engine's never does (its OpenMP pool slows the decoder with it). Pin the whole run, for
example to two cores:

    taskset -c 2,3 /usr/bin/python3 bench/peer/compare.py --bench build/bench/cohere_v2_bench --threads 2
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's, which has python3-torch


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run_engine(bench, folder, threads):
    env = dict(os.environ, COHERE_V2_BENCH_KEEP=folder)
    env.pop("OMP_WAIT_POLICY", None)
    out = os.path.join(folder, "engine.json")
    pattern = "/threads:(%s)/" % "|".join(str(t) for t in threads)
    subprocess.run([bench, "--benchmark_filter=" + pattern, "--benchmark_out=" + out,
                    "--benchmark_out_format=json"], env=env, check=True, stdout=sys.stderr)
    with open(out) as f:
        report = json.load(f)
    figures = {t: {} for t in threads}
    for b in report["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        t = int(b["name"].split("threads:")[1].split("/")[0])
        f = figures[t]
        if "/encoder_" in b["name"]:
            f["encoder"] = b["ms_per_audio_s"]
            f["frontend"] = b["mel_ms_per_audio_s"]
        elif "/decoder_" in b["name"]:
            f["decoder"] = b["ms_per_token"]
            f["tokens"] = b["tokens"]
        elif "/run_" in b["name"]:
            f["rtf"] = b["rtf"]
        f["peak_mib"] = max(f.get("peak_mib", 0.0), b["peak_rss_MiB"])
    return figures, report.get("context", {}).get("load_average_before", "?")


def run_peer(folder, threads, tokens, iterations):
    env = dict(os.environ, OMP_WAIT_POLICY="PASSIVE", OMP_NUM_THREADS=str(threads),
               OPENBLAS_NUM_THREADS=str(threads))
    p = subprocess.run([PYTHON, os.path.join(HERE, "peer.py"), os.path.join(folder, "model.gguf"),
                        os.path.join(folder, "clip.f32"), "--threads", str(threads), "--tokens", str(tokens),
                        "--iterations", str(iterations)], env=env, check=True, capture_output=True, text=True)
    r = json.loads(p.stdout)
    return {"encoder": r["encoder_ms_per_audio_s"], "frontend": r["frontend_ms_per_audio_s"],
            "decoder": r["decoder_ms_per_token"], "rtf": r["rtf"], "peak_mib": r["peak_rss_MiB"],
            "tokens": len(r["tokens"])}


ROWS = [
    ("encoder, ms per audio second", "encoder", "%.1f", 1.0),
    ("front end, ms per audio second", "frontend", "%.2f", 1.0),
    ("decoder, ms per token", "decoder", "%.2f", 1.0),
    ("whole run, real-time factor (%d tokens)", "rtf", "%.3f", 1.0),
    ("peak memory, GB", "peak_mib", "%.2f", 1024.0 ** 2 / 1e9),
]


def table(threads, engine, peer, tokens):
    lines = ["| %d threads | engine (Q8_0) | PyTorch fp32 eager peer | engine / peer |" % threads,
             "|---|---|---|---|"]
    for label, key, fmt, scale in ROWS:
        e, p = engine[key] * scale, peer[key] * scale
        label = label % tokens if "%d" in label else label
        lines.append("| %s | %s | %s | %.2f |" % (label, fmt % e, fmt % p, e / p if p else float("nan")))
    lines.append("| tokens decoded (of %d) | %g | %d | |" % (tokens, engine["tokens"], peer["tokens"]))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bench", default=os.path.join(HERE, "..", "..", "build", "bench", "cohere_v2_bench"))
    ap.add_argument("--threads", default="2,8", help="thread counts, comma-separated (the benchmark has 2 and 8)")
    ap.add_argument("--tokens", type=int, default=30, help="the benchmark decodes 30")
    ap.add_argument("--iterations", type=int, default=3, help="the benchmark runs 3")
    ap.add_argument("--keep", help="keep the model file, the clip and the engine's report in this folder")
    a = ap.parse_args()
    threads = [int(t) for t in a.threads.split(",")]
    if any(t not in (2, 8) for t in threads):
        ap.error("the benchmark measures 2 and 8 threads only")
    folder = a.keep or tempfile.mkdtemp(prefix="cohere_v2_peer.")
    os.makedirs(folder, exist_ok=True)
    try:
        before = load_average()
        engine, engine_load = run_engine(a.bench, folder, threads)
        peers = {t: run_peer(folder, t, a.tokens, a.iterations) for t in threads}
        after = load_average()
    finally:
        if not a.keep:
            shutil.rmtree(folder, ignore_errors=True)
    print("affinity: cores %s; load average before %s (engine start %s), after %s"
          % (",".join(map(str, sorted(os.sched_getaffinity(0)))), before, engine_load, after))
    for t in threads:
        print()
        print(table(t, engine[t], peers[t], a.tokens))
    return 0


if __name__ == "__main__":
    sys.exit(main())
