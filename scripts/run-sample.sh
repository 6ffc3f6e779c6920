#!/usr/bin/env bash
# Builds Pictorake and extracts the pictures of the bundled sample map.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh" run
cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=Release \
	-DPICTORAKE_TESTS=OFF -DPICTORAKE_BENCH=OFF >/dev/null
cmake --build "$top/build/release" --target pictorake -j"$(nproc)"
"$top/build/release/pictorake" "$top/examples/sample.map"
echo
echo "The PNG files are in $top/build/release/Extracted/sample/"
