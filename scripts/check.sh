#!/usr/bin/env bash
# Builds and runs everything that checks Pictorake: the unit and end-to-end
# tests (with libdeflate and with zlib as the deflate engine), the layout of
# every C and C++ file (clang-format by .clang-format) and its names
# (clang-tidy's readability-identifier-naming by the .clang-tidy of its
# folder, for the Linux, Windows, wine test and fuzz sources alike), the same
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, the export's
# tests under ThreadSanitizer, bounded fuzz runs, and
# the Windows build with its tests under wine. The native build and its tests
# come first, then the layout and the names, so that a broken build, test,
# layout or name shows within the first half minute.
# Ends with the test runner's summary of the full suite, then one line per
# stage: its name, whether it passed, and how long it took.
#
# A stage starts with `step NAME` and ends where the next one starts; any
# command that fails ends the script with that stage marked failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out="$top/build"
win_exe="$out/windows/pictorake.exe"
jobs=${PICTORAKE_JOBS:-$(nproc)}
fuzz_seconds=${PICTORAKE_FUZZ_SECONDS:-60}

stage_names=()
stage_results=()
stage_seconds=()
stage_started=0

now() { date +%s.%N; }

# Closes the running stage, if any, with the result given.
finish_stage() { # passed|failed
	[ ${#stage_names[@]} -gt ${#stage_results[@]} ] || return 0
	stage_results+=("$1")
	stage_seconds+=("$(awk -v a="$stage_started" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')")
}

step() {
	finish_stage passed
	stage_names+=("$*")
	stage_started=$(now)
	printf '\n==== %s\n' "$*"
}

print_summary() {
	local status=$?
	if [ "$status" -eq 0 ]; then
		finish_stage passed
	else
		finish_stage failed
	fi
	if [ ${#stage_names[@]} -gt 0 ]; then
		printf '\n==== Stages\n'
		local i
		for i in "${!stage_names[@]}"; do
			printf '%-7s %8ss  %s\n' "${stage_results[$i]}" "${stage_seconds[$i]}" "${stage_names[$i]}"
		done
	fi
	exit "$status"
}
trap print_summary EXIT

configure_and_build() { # folder, cmake options...
	local folder=$1
	shift
	cmake -S "$top" -B "$folder" "$@" >/dev/null
	cmake --build "$folder" -j"$jobs"
}

# Stand-ins for the desktop helpers, first on PATH while the tests run: a test
# that reaches a helper of the host's instead of its own fake fails, on any
# machine, whatever it has installed.
host_helpers="$out/host-helpers"
rm -rf "$host_helpers"
mkdir -p "$host_helpers"
for helper in zenity kdialog xdg-open; do
	cat >"$host_helpers/$helper" <<EOF
#!/bin/sh
echo "\$0 \$*" >>"$host_helpers/reached"
exit 97
EOF
	chmod +x "$host_helpers/$helper"
done

run_tests() { # build folder, further ctest options...
	local status=0
	local folder=$1
	shift
	rm -f "$host_helpers/reached"
	PATH="$host_helpers:$PATH" ctest --test-dir "$folder" -j"$jobs" --output-on-failure "$@" || status=$?
	if [ -e "$host_helpers/reached" ]; then
		echo "Tests started desktop helpers from the system PATH:"
		cat "$host_helpers/reached"
		status=1
	fi
	return "$status"
}

# Runs a fuzzer with its output in `log`, then prints that output without the
# lines the tool itself writes to standard error for the inputs it rejects
# (its message boxes and the reasons of failed maps and images, thousands of
# them); libFuzzer's own lines and any finding stay.
run_fuzzer() { # log, fuzzer and its options...
	local log=$1
	shift
	local status=0
	local expected=(-e '^Pictorake - Error!: ' -e '^Pictorake - Information: ' -e '^pictorake: ')
	"$@" >"$log" 2>&1 || status=$?
	grep -v "${expected[@]}" "$log" || true
	echo "($(grep -c "${expected[@]}" "$log" || true) lines of the tool's own left out; all of it in $log)"
	return "$status"
}

# Runs a names check with its output in `log`, then prints that output
# without its colours and without the lines clang-tidy writes for every file
# it reads (the command and the count of the warnings it left out in system
# headers).
check_names() { # log, command and its options...
	local log=$1
	shift
	local status=0
	"$@" >"$log" 2>&1 || status=$?
	sed -e 's/\x1b\[[0-9;]*m//g' "$log" |
		grep -v -E -e '^clang-tidy(-[0-9]+)? ' -e '^[0-9]+ (warning|error)s? (and [0-9]+ (warning|error)s? )?generated\.$' || true
	echo "(all of clang-tidy's output in $log)"
	return "$status"
}

# The fuzz build, configured by the names check for its compile commands and
# built by the fuzz stage.
fuzz_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPICTORAKE_FUZZ=ON -DPICTORAKE_SANITIZE=ON -DPICTORAKE_TESTS=OFF
	-DPICTORAKE_BENCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)

step "Installing what the checks need"
bash "$top/scripts/deps.sh" check

# The build the full suite runs in at the end; here without the Windows
# executable, so without its tests under wine (and without what an earlier
# run left in the cache).
step "Native build and tests (without wine)"
configure_and_build "$out/check" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPICTORAKE_WIN_EXE= \
	-DCMAKE_EXPORT_COMPILE_COMMANDS=ON
run_tests "$out/check"

# Every C and C++ file as clang-format 14 lays it out with .clang-format (a
# hand-laid block that it would spoil stands between `// clang-format off`
# and `// clang-format on`), and the names of each as clang-tidy's
# readability-identifier-naming reads them with the .clang-tidy of its
# folder, warnings as errors.
step "Layout (clang-format) and names (clang-tidy)"
if [ -e "$top/.git" ]; then
	mapfile -t sources < <(git -C "$top" ls-files '*.cpp' '*.h' '*.c')
else
	# A source tree without its repository, such as an unpacked tarball.
	mapfile -t sources < <(cd "$top" && find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) | sort)
fi
[ ${#sources[@]} -gt 0 ] || { echo "no C or C++ file found under $top" >&2; exit 1; }
(cd "$top" && clang-format --dry-run -Werror "${sources[@]}")
echo "layout: ${#sources[@]} files as clang-format lays them out"
names="$out/names"
mkdir -p "$names"
# The files of the native build, by its compile commands; the headers are
# read through them. Left out: the preload library tests/support/open_hook.c,
# whose names are those of the C library's functions it stands in for.
top_re=$(printf '%s' "$top" | sed 's/[][\.*^$+?(){}|]/\\&/g')
check_names "$names/native.log" run-clang-tidy -p "$out/check" -quiet -j"$jobs" \
	"^$top_re/(src|bench)/|^$top_re/tests/(?!support/open_hook\.c\$)"
# The files a native build compiles only when asked: the wine tests (beside
# a Windows executable to test) and the zlib deflate engine. By the compile
# commands of such a build, configured only.
cmake -S "$top" -B "$names/wine-zlib" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DPICTORAKE_WIN_EXE="$win_exe" \
	-DPICTORAKE_DEFLATE=zlib >/dev/null
check_names "$names/wine-zlib.log" run-clang-tidy -p "$names/wine-zlib" -quiet -j"$jobs" \
	"^$top_re/tests/wine/|^$top_re/src/base/deflate_zlib\.cpp\$"
# The zlib benchmark, which only scripts/bench-wine.sh builds (with gcc and
# with mingw-w64), by the native build's flags for a C file.
check_names "$names/zlib-speed.log" clang-tidy -p "$out/check" -quiet "$top/bench/zlib_speed.c"
# The Windows programs (the platform unit's files, the wine tests' probes
# and file browser, the zlib benchmark) with the native build's flags for
# the mingw-w64 target and the C++ library of the toolchain file's compiler
# (x86_64-w64-mingw32-g++-posix, whose version names its folder: 12-posix).
mingw_cxx="/usr/lib/gcc/x86_64-w64-mingw32/$(x86_64-w64-mingw32-g++-posix -dumpversion)/include/c++"
[ -d "$mingw_cxx/x86_64-w64-mingw32" ] || { echo "no mingw-w64 C++ library in $mingw_cxx" >&2; exit 1; }
printf '%s\0' "$top"/src/platform/*_win32.cpp "$top"/tests/wine/*_probe.cpp "$top"/tests/wine/*.c \
	"$top/bench/zlib_speed.c" |
	check_names "$names/windows.log" xargs -0 -n 1 -P "$jobs" clang-tidy -p "$out/check" -quiet \
		--extra-arg=--target=x86_64-w64-mingw32 --extra-arg=-isystem"$mingw_cxx" \
		--extra-arg=-isystem"$mingw_cxx/x86_64-w64-mingw32" --extra-arg=-I"$top/src"
# The fuzzers, by the compile commands of the fuzz build (clang's).
CC=clang CXX=clang++ cmake -S "$top" -B "$out/fuzz" "${fuzz_options[@]}" >/dev/null
check_names "$names/fuzz.log" run-clang-tidy -p "$out/fuzz" -quiet -j"$jobs" "^$top_re/fuzz/"

step "Windows build (mingw-w64)"
configure_and_build "$out/windows" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
	-DCMAKE_BUILD_TYPE=Release -DPICTORAKE_TESTS=OFF -DPICTORAKE_BENCH=OFF

step "Packages: lintian, desktop entry, map type, tarball, where the installed program writes, Windows zip under wine, reproducibility"
bash "$top/scripts/package.sh" "$out/packages"
cmake -S "$top/tests/package" -B "$out/package-tests" -DPICTORAKE_PACKAGES="$out/packages" >/dev/null
cmake --build "$out/package-tests"
run_tests "$out/package-tests"
# The end-to-end tests against the real zenity on a virtual display skip
# where these are missing; here deps.sh has installed them, so they run.
for program in zenity Xvfb xdotool; do
	command -v "$program" >/dev/null || { echo "$program is missing after deps.sh" >&2; exit 1; }
done

step "Tests with zlib as the deflate engine"
configure_and_build "$out/check-zlib" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPICTORAKE_DEFLATE=zlib \
	-DPICTORAKE_BENCH=OFF
run_tests "$out/check-zlib"

step "Tests under AddressSanitizer and UndefinedBehaviorSanitizer"
configure_and_build "$out/check-sanitize" -DCMAKE_BUILD_TYPE=Debug -DPICTORAKE_SANITIZE=ON \
	-DPICTORAKE_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	run_tests "$out/check-sanitize"

step "The export's tests under ThreadSanitizer"
configure_and_build "$out/check-thread" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPICTORAKE_BENCH=OFF \
	-DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
# A report in the program lands on its standard error, which every test checks;
# halt_on_error also makes its exit status fail the test.
TSAN_OPTIONS="halt_on_error=1" \
	run_tests "$out/check-thread" -R '^(E2eCache|PictureCache|E2ePipeline|E2eReasons|E2eExport|E2eRun|WorkPool|BufferStock|DatafileStored|PngWriter|PngWriterStrategy|ExportBudget|Deflate|FolderListing)\.'

step "Fuzzing (${fuzz_seconds}s per target)"
CC=clang CXX=clang++ configure_and_build "$out/fuzz" "${fuzz_options[@]}"
rm -rf "$out/fuzz/seeds"
"$out/fuzz/fuzz/make_fuzz_seeds" "$out/fuzz/seeds"
for target in fuzz_datafile fuzz_export; do
	corpus="$out/fuzz/corpus/$target"
	rm -rf "$corpus"
	mkdir -p "$corpus"
	cp "$out/fuzz/seeds"/* "$corpus"/
	# Replay the seeds, then fuzz for a bounded time; any crash, leak or
	# sanitizer report ends the run with a failure.
	ASAN_OPTIONS=detect_leaks=1 run_fuzzer "$out/fuzz/$target-seeds.log" "$out/fuzz/fuzz/$target" -runs=0 "$corpus"
	ASAN_OPTIONS=detect_leaks=1 run_fuzzer "$out/fuzz/$target.log" "$out/fuzz/fuzz/$target" \
		-max_total_time="$fuzz_seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
		-artifact_prefix="$out/fuzz/" "$corpus"
	# Leaks are checked input by input only while the target keeps nothing
	# from one input to the next; libFuzzer says so when it stops checking.
	if grep -q 'disabled leak detection' "$out/fuzz/$target.log"; then
		echo "$target keeps memory from input to input, so its leaks were not checked per input" >&2
		exit 1
	fi
done

# The native build of the first stage again, now with the wine tests: only
# their programs are built, and the whole suite runs once more for its summary.
step "The full suite: unit, end-to-end and wine tests"
configure_and_build "$out/check" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPICTORAKE_WIN_EXE="$win_exe" \
	-DPICTORAKE_ZLIB_TOOL="$out/check-zlib/pictorake"
run_tests "$out/check"
