#!/usr/bin/env bash
# Builds Pictorake and its benchmark programs (Release), and the tool once more
# on zlib (the Windows build's engine), then runs the benchmark: the tool
# against the floor, the plain encoding and other encoders' default saves on
# ten corpora (see bench/run.cpp). Arguments go to bench_run (--rounds R,
# --corpus NAME, --keep, --budget-mib N).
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

# ---- The Windows build under wine against the Linux zlib build ----------
# The same deflate engine (zlib) on the tileset corpus: the exe under wine on
# all threads and on one, the Linux zlib build beside it in the same run,
# best of PICTORAKE_BENCH_WINE_ROUNDS rounds (default 3), taken in turns.
# Targets: all threads at most 1.5x the Linux build's time, one thread at
# most 1.2x. What wine and the toolchain hold themselves is measured beside:
# the start and end of a Windows program that does nothing, and the mingw
# libz.a's own deflate and inflate of one picture's rows against Linux's
# libz (bench/zlib_speed.c). Wine's server is kept running through the runs,
# so that no run pays for starting it. Skipped where wine or mingw is missing.
wine_comparison() {
	local rounds=${PICTORAKE_BENCH_WINE_ROUNDS:-3}
	if ! command -v wine >/dev/null || ! command -v x86_64-w64-mingw32-gcc >/dev/null; then
		echo "Windows build under wine: skipped (wine or mingw-w64 missing)"
		return 0
	fi
	cmake -S "$top" -B "$top/build/bench-windows" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
		-DCMAKE_BUILD_TYPE=Release -DPICTORAKE_TESTS=OFF -DPICTORAKE_BENCH=OFF >/dev/null
	cmake --build "$top/build/bench-windows" -j"$jobs" --target pictorake

	local work
	work=$(mktemp -d "${TMPDIR:-/tmp}/pictorake-bench-wine-XXXXXX")
	local -a wine_env=(env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX="$work/prefix" WINEDEBUG=-all
		WINEDLLOVERRIDES="mscoree,mshtml=")
	# shellcheck disable=SC2064
	trap "${wine_env[*]} wineserver -k >/dev/null 2>&1 || true; rm -rf '$work'" RETURN

	mkdir -p "$work/linux" "$work/windows"
	cp "$top/build/bench-zlib/pictorake" "$work/linux/pictorake"
	cp "$top/build/bench-windows/pictorake.exe" "$work/windows/pictorake.exe"
	# A Windows program that does nothing: wine's own cost of a start, and the
	# file browser that the exe starts at its end (found beside it first).
	printf 'int main(void) { return 0; }\n' >"$work/nothing.c"
	x86_64-w64-mingw32-gcc -O2 -o "$work/nothing.exe" "$work/nothing.c"
	cp "$work/nothing.exe" "$work/windows/explorer.exe"
	gcc -std=c99 -O2 -o "$work/zlib_speed" "$top/bench/zlib_speed.c" -lz
	x86_64-w64-mingw32-gcc -std=c99 -O2 -static -o "$work/zlib_speed.exe" "$top/bench/zlib_speed.c" -l:libz.a

	"$top/build/bench/bench/bench_make_corpus" "$work/maps" 20 8 1024 >/dev/null
	local -a maps windows_maps
	local map
	for map in "$work"/maps/*.map; do
		maps+=("$map")
		windows_maps+=("Z:${map//\//\\}")
	done
	# The new prefix is made first and its server left to end with everything
	# it started; then a server is started that stays through the runs.
	"${wine_env[@]}" wineboot -i >/dev/null 2>&1 </dev/null
	"${wine_env[@]}" wineserver -w >/dev/null 2>&1 </dev/null
	"${wine_env[@]}" wineserver -p >/dev/null 2>&1 </dev/null
	(cd "$work/windows" && "${wine_env[@]}" wine pictorake.exe "${windows_maps[0]}" >/dev/null 2>&1 </dev/null) || true

	# Seconds of one run, or FAILED; the PNGs land beside the program.
	timed_run() { # folder, threads ("" for the default), program and arguments...
		local folder=$1 threads=$2
		shift 2
		rm -rf "$folder/Extracted"
		local start end
		start=$(date +%s.%N)
		if ! (cd "$folder" && "${wine_env[@]}" ${threads:+PICTORAKE_THREADS=$threads} "$@" >"$folder/out" 2>"$folder/err" </dev/null) ||
			[ "$(grep -c 'COMPLETED!' "$folder/out")" -ne 160 ]; then
			echo FAILED
			return
		fi
		end=$(date +%s.%N)
		awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
	}
	declare -A best
	keep_best() { # key, seconds
		if [ "$2" = FAILED ] || [ "${best[$1]:-}" = FAILED ]; then
			best[$1]=FAILED
		elif [ -z "${best[$1]:-}" ] || awk -v a="$2" -v b="${best[$1]}" 'BEGIN { exit !(a < b) }'; then
			best[$1]=$2
		fi
	}
	local round threads
	for round in $(seq "$rounds"); do
		for threads in "" 1; do
			keep_best "linux$threads" "$(timed_run "$work/linux" "$threads" "$work/linux/pictorake" "${maps[@]}")"
			keep_best "windows$threads" "$(timed_run "$work/windows" "$threads" wine "$work/windows/pictorake.exe" "${windows_maps[@]}")"
		done
		keep_best nothing "$(cd "$work" && start=$(date +%s.%N) && "${wine_env[@]}" wine nothing.exe </dev/null >/dev/null 2>&1 &&
			awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }' || echo FAILED)"
	done
	local same=yes
	diff -r "$work/linux/Extracted" "$work/windows/Extracted" >/dev/null || same=NO
	local png
	png=$(find "$work/linux/Extracted" -name '*.png' | sort | head -1)
	local linux_zlib windows_zlib
	linux_zlib=$("$work/zlib_speed" "$png")
	windows_zlib=$("${wine_env[@]}" wine "$work/zlib_speed.exe" "Z:${png//\//\\}" </dev/null 2>/dev/null | tr -d '\r')

	printf '\nWindows build under wine, tileset corpus (best of %s; same files as the Linux build: %s)\n' "$rounds" "$same"
	printf '  %-40s %8s %8s\n' "run" "all" "1 thread"
	printf '  %-40s %8s %8s\n' "Linux build on zlib" "${best[linux]}" "${best[linux1]}"
	printf '  %-40s %8s %8s\n' "exe under wine" "${best[windows]}" "${best[windows1]}"
	printf '  wine: a program that does nothing starts and ends in %s s\n' "${best[nothing]}"
	printf '  zlib on one picture'"'"'s rows: Linux libz %s; mingw libz.a under wine %s\n' "$linux_zlib" "$windows_zlib"
	printf '  the toolchain'"'"'s zlib alone, deflate: %sx the Linux libz'"'"'s time\n' \
		"$(awk -v a="$windows_zlib" -v b="$linux_zlib" 'BEGIN { sub(/^deflate_ms=/, "", a); sub(/^deflate_ms=/, "", b);
			printf "%.2f", (b + 0 > 0) ? (a + 0) / (b + 0) : 0 }')"
	printf 'Targets:\n'
	local key limit what ratio
	for key in "" 1; do
		if [ -z "$key" ]; then limit=1.5 what="all threads"; else limit=1.2 what="one thread"; fi
		if [ "${best[windows$key]}" = FAILED ] || [ "${best[linux$key]}" = FAILED ]; then
			printf '  tileset, exe under wine, %s: RUN FAILED\n' "$what"
			continue
		fi
		ratio=$(awk -v a="${best[windows$key]}" -v b="${best[linux$key]}" 'BEGIN { printf "%.2f", a / b }')
		printf '  tileset, exe under wine, %s: %s s / Linux zlib build %s s = %sx (at most %sx): %s\n' "$what" \
			"${best[windows$key]}" "${best[linux$key]}" "$ratio" "$limit" \
			"$(awk -v r="$ratio" -v l="$limit" 'BEGIN { print (r <= l) ? "met" : "NOT MET" }')"
	done
}
wine_comparison
