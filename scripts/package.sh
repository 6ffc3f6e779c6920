#!/usr/bin/env bash
# Makes Pictorake's packages in build/packages/ (or the folder given):
#   pictorake_1.5_<arch>.deb              the Debian package
#   pictorake-1.5-linux-<machine>.tar.gz  the same tree, to unpack anywhere
#   pictorake-1.5-windows-x64.zip         pictorake.exe and README.txt
# Two runs on the same commit give the same bytes, wherever the checkout lies
# (a path with spaces too), whichever folder they are started from, whenever
# they run and whatever the caller's umask and time zone: every time stamp is
# SOURCE_DATE_EPOCH (the commit's time unless set), which CPack gives every
# archive member; files and folders take the modes the packages carry; and no
# build path reaches the programs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/packages}
jobs=${PICTORAKE_JOBS:-$(nproc)}

# Folders 0755 and files 0644 in the packages, as lintian wants them, under
# any umask of the caller's (002 would give 0775 folders).
umask 022
# The zip keeps local times (MS-DOS stamps): they are UTC's.
export TZ=UTC

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
	SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct 2>/dev/null) || {
		echo "package.sh: not a git checkout; set SOURCE_DATE_EPOCH to the release's time" >&2
		exit 1
	}
fi
export SOURCE_DATE_EPOCH

# The compilers write the source folder (and the build folders below it) into
# the programs' debug sections and strings, which the build id covers: it is
# mapped to `.`. The flags reach the compilers through a shell, so the path is
# quoted there; CMake itself cannot build below a path with `;` or `\`.
case "$top" in
*[\'\"\\\;]* | *$'\n'*)
	echo "package.sh: the checkout's path ($top) holds a quote, a backslash, a ';' or a line break;" \
		"the build cannot name it: move the checkout" >&2
	exit 1
	;;
esac
prefix_map="'-ffile-prefix-map=$top=.'"

bash "$top/scripts/deps.sh" package
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/pictorake_1.5_*.deb "$out"/pictorake-1.5-*.tar.gz "$out"/pictorake-1.5-*.zip

package() { # build folder, cmake options...
	local build=$1
	shift
	cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPICTORAKE_TESTS=OFF -DPICTORAKE_BENCH=OFF "$@" >/dev/null
	cmake --build "$build" -j"$jobs"
	rm -rf "$build/cpack"
	(cd "$build" && cpack -B "$build/cpack" >/dev/null)
	find "$build/cpack" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.tar.gz' -o -name '*.zip' \) \
		-exec cp {} "$out"/ \;
}

# The Linux build takes Debian's hardening flags, as a package built by
# dpkg-buildpackage would, and no others: dpkg-buildflags is asked without the
# caller's DEB_* settings or configuration files, and without its own prefix
# map, which names the folder it is started from (unquoted) in place of the
# source folder.
(
	buildflag() { # flag
		env -i PATH="$PATH" HOME=/nonexistent XDG_CONFIG_HOME=/nonexistent \
			DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath,-fixdebugpath" \
			dpkg-buildflags --get "$1"
	}
	CFLAGS=$(buildflag CFLAGS) CXXFLAGS=$(buildflag CXXFLAGS) LDFLAGS=$(buildflag LDFLAGS) CPPFLAGS=$(buildflag CPPFLAGS)
	export CFLAGS="$CFLAGS $CPPFLAGS $prefix_map" CXXFLAGS="$CXXFLAGS $CPPFLAGS $prefix_map" LDFLAGS
	rm -rf "$top/build/package-linux"
	package "$top/build/package-linux"
)
# The linker writes no build time into the exe's header.
(
	export CFLAGS=$prefix_map CXXFLAGS=$prefix_map LDFLAGS=-Wl,--no-insert-timestamp
	rm -rf "$top/build/package-windows"
	package "$top/build/package-windows" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake"
)

echo
echo "Packages in $out:"
for file in "$out"/pictorake_1.5_*.deb "$out"/pictorake-1.5-linux-*.tar.gz "$out"/pictorake-1.5-windows-x64.zip; do
	[ -f "$file" ] || { echo "missing: $file" >&2; exit 1; }
	echo "  $(basename "$file")"
done
