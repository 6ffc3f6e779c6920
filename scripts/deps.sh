#!/usr/bin/env bash
# Installs the Debian packages that the given set needs, when any is missing.
#   deps.sh run     what building and running the tool needs
#   deps.sh check   what building and running every check needs
#   deps.sh package what making the packages needs
#   deps.sh bench   what the benchmark needs (scripts/bench.sh)
set -euo pipefail

run_packages=(cmake make g++ pkg-config zlib1g-dev libstb-dev libdeflate-dev)
# The Windows build draws its icon with rsvg-convert (librsvg2-bin) and
# icotool (icoutils); its tests read the resources back with wrestool.
windows_packages=(mingw-w64 libz-mingw-w64-dev librsvg2-bin icoutils)
check_packages=("${run_packages[@]}" clang libclang-rt-14-dev libgtest-dev libpng-dev
	"${windows_packages[@]}" wine wine64
	zenity xvfb xdotool)
# The wine tests make the locales they run in (ANSI code pages 1252, 1251 and
# 932) from the locale sources with localedef.
check_packages+=(locales)
# The layout and the names of the code: clang-format, and clang-tidy with
# run-clang-tidy, of the same version 14 as clang.
check_packages+=(clang-format clang-tidy)
# The benchmark's reference saves: Debian's python3 with Pillow, libvips's
# command-line tools and ImageMagick; the pictures of open games' packages
# for its real-art corpora; the Windows build under wine for its comparison
# with the Linux build.
bench_packages=("${run_packages[@]}" python3 python3-pil libpng-dev libvips-tools imagemagick
	freeciv-data pingus-data lincity-ng-data extremetuxracer-data
	wesnoth-1.16-data supertux-data flare-game neverball-data frozen-bubble-data
	"${windows_packages[@]}" wine wine64)
# dpkg-shlibdeps (dpkg-dev) and file find the libraries the program links;
# lintian, desktop-file-validate and update-mime-database look the results over.
package_packages=("${run_packages[@]}" dpkg-dev file "${windows_packages[@]}"
	lintian desktop-file-utils shared-mime-info)
# The packages' tests also type files with gio, decode PNGs and unpack the zip.
check_packages+=(dpkg-dev file lintian desktop-file-utils shared-mime-info libglib2.0-bin python3 unzip)

case "${1:-run}" in
	run) wanted=("${run_packages[@]}") ;;
	check) wanted=("${check_packages[@]}") ;;
	bench) wanted=("${bench_packages[@]}") ;;
	package) wanted=("${package_packages[@]}") ;;
	*) echo "usage: $0 run|check|package|bench" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
	if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
		missing+=("$package")
	fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
	if ! command -v sudo >/dev/null; then
		echo "These Debian packages are missing: ${missing[*]}" >&2
		echo "sudo is not installed; as root, run:" >&2
		echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
		echo "(for instance with su -c '...'), then run this command again." >&2
		exit 1
	fi
	sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
