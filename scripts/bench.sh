#!/usr/bin/env bash
# Builds Pictorake and its benchmark programs (Release) and runs the benchmark:
# the tool against the floor and the plain encoding on a corpus of tileset maps.
# Arguments go to bench_run (--maps N, --rounds R, --keep).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh" run
cmake -S "$top" -B "$top/build/bench" -DCMAKE_BUILD_TYPE=Release -DPICTORAKE_TESTS=OFF -DPICTORAKE_BENCH=ON >/dev/null
cmake --build "$top/build/bench" -j"$(nproc)" --target bench_run bench_make_corpus bench_floor bench_plain \
	bench_tool_encode bench_encode_choices pictorake
"$top/build/bench/bench/bench_run" "$@"
