#!/usr/bin/env bash
# Builds Pictorake and its benchmark programs (Release), and the tool once more
# on zlib (the Windows build's engine), then runs the benchmark: the tool
# against the floor, the plain encoding and other encoders' default saves on
# its corpora (see bench/run.cpp). Arguments go to bench_run (--rounds R,
# --corpus NAME, --keep, --budget-mib N). Ends with the Windows build under
# wine against the zlib build (scripts/bench-wine.sh, which also runs alone).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh" bench
jobs=$(nproc)
cmake -S "$top" -B "$top/build/bench" -DCMAKE_BUILD_TYPE=Release -DPICTORAKE_TESTS=OFF -DPICTORAKE_BENCH=ON >/dev/null
cmake --build "$top/build/bench" -j"$jobs" --target bench_run bench_make_corpus bench_floor bench_plain bench_choose_settings \
	bench_tool_encode bench_encode_choices pictorake
cmake -S "$top" -B "$top/build/bench-zlib" -DCMAKE_BUILD_TYPE=Release -DPICTORAKE_TESTS=OFF -DPICTORAKE_DEFLATE=zlib >/dev/null
cmake --build "$top/build/bench-zlib" -j"$jobs" --target pictorake
"$top/build/bench/bench/bench_run" --tool-zlib "$top/build/bench-zlib/pictorake" "$@"

# The Windows build under wine against the Linux zlib build.
bash "$top/scripts/bench-wine.sh" --built
