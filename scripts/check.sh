#!/usr/bin/env bash
# Builds and runs everything that checks Pictorake: the unit and end-to-end
# tests (with libdeflate and with zlib as the deflate engine), the same tests
# under AddressSanitizer and UndefinedBehaviorSanitizer, bounded fuzz runs, and
# the Windows build with its tests under wine. Ends with the test runner's
# summary of the full suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out="$top/build"
jobs=$(nproc)
fuzz_seconds=${PICTORAKE_FUZZ_SECONDS:-60}

bash "$top/scripts/deps.sh" check

step() { printf '\n==== %s\n' "$*"; }

configure_and_build() { # folder, cmake options...
	local folder=$1
	shift
	cmake -S "$top" -B "$folder" "$@" >/dev/null
	cmake --build "$folder" -j"$jobs"
}

step "Windows build (mingw-w64)"
configure_and_build "$out/windows" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
	-DCMAKE_BUILD_TYPE=Release
win_exe="$out/windows/pictorake.exe"

# The end-to-end tests against the real zenity on a virtual display skip
# where these are missing; here deps.sh has installed them, so they run.
for program in zenity Xvfb xdotool; do
	command -v "$program" >/dev/null || { echo "$program is missing after deps.sh" >&2; exit 1; }
done

step "Tests with zlib as the deflate engine"
configure_and_build "$out/check-zlib" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPICTORAKE_DEFLATE=zlib \
	-DPICTORAKE_BENCH=OFF
ctest --test-dir "$out/check-zlib" -j"$jobs" --output-on-failure

step "Tests under AddressSanitizer and UndefinedBehaviorSanitizer"
configure_and_build "$out/check-sanitize" -DCMAKE_BUILD_TYPE=Debug -DPICTORAKE_SANITIZE=ON \
	-DPICTORAKE_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ctest --test-dir "$out/check-sanitize" -j"$jobs" --output-on-failure

step "Fuzzing (${fuzz_seconds}s per target)"
CC=clang CXX=clang++ configure_and_build "$out/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DPICTORAKE_FUZZ=ON -DPICTORAKE_SANITIZE=ON -DPICTORAKE_TESTS=OFF -DPICTORAKE_BENCH=OFF
rm -rf "$out/fuzz/seeds"
"$out/fuzz/fuzz/make_fuzz_seeds" "$out/fuzz/seeds"
for target in fuzz_datafile fuzz_export; do
	corpus="$out/fuzz/corpus/$target"
	rm -rf "$corpus"
	mkdir -p "$corpus"
	cp "$out/fuzz/seeds"/* "$corpus"/
	# Replay the seeds, then fuzz for a bounded time; any crash, leak or
	# sanitizer report ends the run with a failure.
	ASAN_OPTIONS=detect_leaks=1 "$out/fuzz/fuzz/$target" -runs=0 "$corpus"
	ASAN_OPTIONS=detect_leaks=1 "$out/fuzz/fuzz/$target" -max_total_time="$fuzz_seconds" \
		-max_len=65536 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
		-artifact_prefix="$out/fuzz/" "$corpus"
done

step "The full suite: unit, end-to-end and wine tests"
configure_and_build "$out/check" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPICTORAKE_WIN_EXE="$win_exe"
ctest --test-dir "$out/check" -j"$jobs" --output-on-failure
