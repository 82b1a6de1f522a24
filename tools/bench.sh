#!/usr/bin/env bash
# make bench: figures for the product on Wine, each next to the same figure for a trivial
# reference service (tools/refsvc.exe) on the same control manager in the same run, so that
# they read as ratios to the platform's floor. It prints, it never judges: a slow machine
# gives slow figures and exit code 0; only a service that does not start or stop fails it.
#
#   BENCH_CYCLES        start/stop cycles (default 10)
#   BENCH_IDLE_SECONDS  how long both services idle for the CPU figure (default 60)
#   BENCH_SEED          the seed of the stop moments (default: a random one, printed)
#   BENCH_JOBS          parallel jobs of the two reproducibility builds (default 8)
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WP_DIR="$ROOT/build/bench"
mkdir -p "$WP_DIR"
source "$ROOT/tools/wineprefix.sh"
source "$ROOT/tools/service-setup.sh"

CYCLES="${BENCH_CYCLES:-10}"
IDLE="${BENCH_IDLE_SECONDS:-60}"
SEED="${BENCH_SEED:-$(( (RANDOM << 15 | RANDOM) + 1 ))}"
JOBS="${BENCH_JOBS:-8}"

[ -f "$WP_TOOLS/bench.exe" ] || { echo "bench: $WP_TOOLS/bench.exe is missing: run make dist" >&2; exit 2; }
trap 'wp_kill; exit 130' INT TERM
wp_machine

echo
echo "== on Wine: $CYCLES start/stop cycles of the product and of refsvc, then $IDLE s idle (seed $SEED)"
t=$(wp_now_ms)
wp_boot || { echo "bench: the Wine prefix did not boot (see $WP_DIR/boot.log)" >&2; wp_kill; exit 2; }
echo "prefix booted in $(( $(wp_now_ms) - t )) ms"
wp_layout_product reference || { echo "bench: cannot lay out the product" >&2; wp_kill; exit 2; }
wp_tool bench "$WP_SERVICE" "$WP_REFERENCE" "$CYCLES" "$SEED" "$IDLE" | tr -d '\r' |
    tee "$WP_DIR/bench.log"
rc=${PIPESTATUS[0]}
wp_kill
wp_remove

echo
echo "== the built files"
for file in TovrinContentManager.exe KVERROR.dll; do
    printf '  %-26s %7d bytes\n' "$file" "$(stat -c %s "$WP_DIST/$file")"
done

echo
echo "== two builds of the same tree, in two folders"
identical=yes
for n in 1 2; do
    dir="$WP_DIR/repro-$n"
    rm -rf "$dir"
    if ! { cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" >/dev/null &&
        cmake --build "$dir" -j "$JOBS" --target TovrinContentManager kverror >/dev/null; }; then
        echo "bench: the build in $dir failed" >&2
        rc=1
        identical=
    fi
done
if [ -n "$identical" ]; then
    for file in TovrinContentManager.exe kverror/KVERROR.dll; do
        a="$WP_DIR/repro-1/$file"
        b="$WP_DIR/repro-2/$file"
        if cmp -s "$a" "$b"; then
            same=identical
        else
            same="DIFFERENT ($(cmp "$a" "$b" | head -1))"
            identical=no
        fi
        if cmp -s "$a" "$WP_DIST/$(basename "$file")"; then
            dist="and identical to dist/"
        else
            dist="but not identical to dist/ (built from another state of the tree?)"
        fi
        printf '  %-26s %s, %s\n' "$(basename "$file")" "$same" "$dist"
    done
    echo "  byte-identical builds: $identical"
fi
rm -rf "$WP_DIR/repro-1" "$WP_DIR/repro-2"
exit "$rc"
