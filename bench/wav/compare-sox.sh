#!/usr/bin/env bash
# Ten minutes of 16 kHz mono float audio to 16-bit WAV: write16k against a
# plain write of the same number of bytes, and a whole wav-convert process
# against a whole sox process doing the same conversion. Each is run several
# times in this one run and the median is taken. The last two lines are the
# ratios ours/plain and ours/sox.
#   $1   build folder (default: build)
#   TAVELO_BENCH_RUNS  runs of each (default: 7)
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build}"
runs="${TAVELO_BENCH_RUNS:-7}"
convert="$build/bench/wav/wav-convert"
if [ ! -x "$convert" ]; then
  echo "missing $convert: build the benchmarks first (cmake --build $build)" >&2
  exit 1
fi
command -v sox >/dev/null || { echo "sox is not installed (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tavelo-wav-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# 9,600,000 samples of a tone at half scale.
sox -n -r 16000 -c 1 -b 32 -e floating-point -t raw "$work/in.f32" synth 600 sine 440 vol 0.5

now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

ours_write=() plain_write=() ours_process=() sox_process=()
for _ in $(seq "$runs"); do
  plain_write+=("$("$convert" plain "$work/in.f32" "$work/plain.wav")")
  start=$(now)
  ours_write+=("$("$convert" write16k "$work/in.f32" "$work/ours.wav")")
  ours_process+=($(( $(now) - start )))
  start=$(now)
  sox -t raw -r 16000 -e floating-point -b 32 -c 1 "$work/in.f32" -b 16 -e signed-integer "$work/sox.wav"
  sox_process+=($(( $(now) - start )))
done

ow=$(printf '%s\n' "${ours_write[@]}" | median)
pw=$(printf '%s\n' "${plain_write[@]}" | median)
op=$(printf '%s\n' "${ours_process[@]}" | median)
sp=$(printf '%s\n' "${sox_process[@]}" | median)
size=$(stat -c %s "$work/ours.wav")

awk -v ow="$ow" -v pw="$pw" -v op="$op" -v sp="$sp" -v size="$size" -v runs="$runs" 'BEGIN {
  printf "file: %d bytes, median of %d runs\n", size, runs
  printf "write16k:               %8.2f ms\n", ow / 1e6
  printf "plain write:            %8.2f ms\n", pw / 1e6
  printf "wav-convert process:    %8.2f ms\n", op / 1e6
  printf "sox process:            %8.2f ms\n", sp / 1e6
  printf "ours/plain: %.2f\n", ow / pw
  printf "ours/sox: %.2f\n", op / sp
}'
