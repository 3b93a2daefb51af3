#!/usr/bin/env bash
# Times the silero_vad family and onnxruntime on the same 60 s of LibriVox speech in one run, one
# frame per call on one thread for both, and prints the ratio (family / onnxruntime; target <= 1.0),
# then the family's other figures (block scoring, 2 and 8 threads).
#
#   bench/silero_vad_compare.sh BUILD_DIR [ROUNDS]
#
# Run it pinned, e.g. `taskset -c 6,7 bench/silero_vad_compare.sh build`; the rounds alternate the two.
set -euo pipefail
build=$(cd "${1:?usage: silero_vad_compare.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-3}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
deps=${TOLVA_DEPS_DIR:-$HOME/.cache/tolva-deps}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The benchmark's audio: the clips in name order, repeated, cut to 60 s.
/usr/bin/python3 - "$work/speech.f32" <<'PY'
import glob, sys, wave
import numpy as np
clips = sorted(glob.glob("/usr/share/pocketsphinx/test/data/librivox/*.wav"))
parts, total = [], 0
while total < 960000:
    for c in clips:
        with wave.open(c) as w:
            parts.append(np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float32) / 32768)
            total += len(parts[-1])
np.concatenate(parts)[:960000].astype("<f4").tofile(sys.argv[1])
PY

ours=()
theirs=()
for ((r = 0; r < rounds; r++)); do
  line=$(node "$here/../tests/engine/silero_vad/onnx_oracle.js" "$deps/onnxruntime-1.30.0" \
    "$deps/silero-vad/silero_vad_v6.2.onnx" "$work/speech.f32" "$work/ort.f32" 1)
  theirs+=("$(echo "$line" | awk '{print $2}')")
  us=$(TOLVA_SILERO_BENCH_AUDIO="$work/speech.f32" "$build/bench/silero_vad_bench" \
    --benchmark_filter='FramePerCall/threads:1/' --benchmark_format=csv 2>/dev/null |
    awk -F, '/FramePerCall/ { print $NF }' | tr -d '"')
  ours+=("$us")
done
best() { printf '%s\n' "$@" | sort -g | head -n 1; }
o=$(best "${ours[@]}")
t=$(best "${theirs[@]}")
echo "one frame per call, one thread (best of $rounds): silero_vad $o us/frame, onnxruntime $t us/frame"
awk -v o="$o" -v t="$t" 'BEGIN { printf "ratio silero_vad / onnxruntime: %.2f\n", o / t }'
TOLVA_SILERO_BENCH_AUDIO="$work/speech.f32" "$build/bench/silero_vad_bench" 2>/dev/null
