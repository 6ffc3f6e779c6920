#!/usr/bin/env bash
# Installs the Debian packages that the given set needs, when any is missing.
#   deps.sh run     what building and running the tool needs
#   deps.sh check   what building and running every check needs
#   deps.sh bench   what the benchmark needs (scripts/bench.sh)
set -euo pipefail

run_packages=(cmake make g++ pkg-config zlib1g-dev libstb-dev libdeflate-dev)
check_packages=("${run_packages[@]}" clang libclang-rt-14-dev libgtest-dev libpng-dev
	mingw-w64 libz-mingw-w64-dev wine wine64)
# The benchmark's reference save: Debian's python3 with Pillow.
bench_packages=("${run_packages[@]}" python3 python3-pil)

case "${1:-run}" in
	run) wanted=("${run_packages[@]}") ;;
	check) wanted=("${check_packages[@]}") ;;
	bench) wanted=("${bench_packages[@]}") ;;
	*) echo "usage: $0 run|check|bench" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
	if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
		missing+=("$package")
	fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
	sudo=(sudo)
fi
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
