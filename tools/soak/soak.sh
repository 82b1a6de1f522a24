#!/usr/bin/env bash
# make soak: reliability figures for the stop, in two parts.
#
# 1. Wine: soak.exe (tools/soak/soak.c) runs start/stop cycles of the real build under Wine's
#    control manager, on a private prefix in build/soak, with the stop request at random moments (right
#    after SERVICE_RUNNING, in the first pause, around the launch pass, long after), and prints
#    for each cycle the state reached, how long the stop took, how many perl.exe processes were
#    left alive and how many processes of any kind the cycle left (sdr.pl starts a child of its
#    own, so the scripts' whole trees are counted).
# 2. Native: the randomised stop test on the simulated platform (tests/unit/sdr_stress_test.cpp)
#    from a ThreadSanitizer build, each of its cases in its own process.
#
# The bar is zero processes left, zero stuck states and zero races: the exit code is 0 only then.
#
#   tools/soak/soak.sh [<TSan build folder>]     (default build/tsan)
#   SOAK_CYCLES     Wine cycles (default 100)
#   SOAK_SEED       the Wine run's seed (default: a random one, printed)
#   STRESS_CYCLES   runs of the native test per scheduler mode (default 10000)
#   STRESS_JOBS     native cases run at the same time (default 6)
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
TSAN_BUILD="$(cd "${1:-$ROOT/build/tsan}" 2>/dev/null && pwd)"
WP_DIR="$ROOT/build/soak"
mkdir -p "$WP_DIR"
source "$ROOT/tools/wine/prefix.sh"
source "$ROOT/tools/wine/layout.sh"

CYCLES="${SOAK_CYCLES:-100}"
SEED="${SOAK_SEED:-$(( (RANDOM << 15 | RANDOM) + 1 ))}"
STRESS_CYCLES="${STRESS_CYCLES:-10000}"
STRESS_JOBS="${STRESS_JOBS:-6}"
STRESS="$TSAN_BUILD/tests/sdr_stress_test"

[ -f "$WP_TOOLS/soak.exe" ] || { echo "soak: $WP_TOOLS/soak.exe is missing: run make dist" >&2; exit 2; }
[ -x "$STRESS" ] || { echo "soak: $STRESS is missing: build the TSan configuration" >&2; exit 2; }

trap 'wp_kill; exit 130' INT TERM
wp_machine

# ---- Wine ----------------------------------------------------------------------------------
echo
echo "== $CYCLES start/stop cycles on Wine, stop at random moments (seed $SEED)"
wp_boot || { echo "soak: the Wine prefix did not boot (see $WP_DIR/boot.log)" >&2; wp_kill; exit 2; }
# sdr.pl starts a process of its own: every process the scripts' trees make is counted.
WP_SPAWN=1 wp_layout_product || { echo "soak: cannot lay out the product" >&2; wp_kill; exit 2; }
started=$(date +%s)
wp_tool soak run "$WP_SERVICE" "$CYCLES" "$SEED" "$WP_PERL_LOG" | tr -d '\r' | tee "$WP_DIR/soak.log"
wine_rc=${PIPESTATUS[0]}
echo "($(( $(date +%s) - started )) s on Wine; the log is in ${WP_DIR#"$ROOT/"}/soak.log)"
left="$(wp_perl_procs)"
wp_kill
[ -z "$left" ] || { echo "perl.exe processes left at the end: $left"; wine_rc=1; }
wp_remove

# ---- Native --------------------------------------------------------------------------------
echo
echo "== the randomised stop test under ThreadSanitizer, $STRESS_CYCLES runs per scheduler mode"
logs="$WP_DIR/stress"
rm -rf "$logs"
mkdir -p "$logs"
cases="$("$STRESS" --gtest_list_tests | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')"
started=$(date +%s)
printf '%s\n' "$cases" | xargs -P "$STRESS_JOBS" -I{} sh -c \
    'TOVRIN_STRESS_CYCLES="$1" "$2" --gtest_filter="$3" >"$4/$(echo "$3" | tr "/" "_").log" 2>&1; echo $? >>"$4/$(echo "$3" | tr "/" "_").log"' \
    _ "$STRESS_CYCLES" "$STRESS" {} "$logs"
native_rc=0
races=0
failed=0
while IFS= read -r name; do
    log="$logs/$(echo "$name" | tr / _).log"
    rc="$(tail -1 "$log")"
    n="$(grep -c 'WARNING: ThreadSanitizer' "$log")"
    races=$((races + n))
    ms="$(sed -n 's/^\[       OK \] .* (\([0-9]*\) ms)$/\1/p' "$log")"
    if [ "$rc" = 0 ] && [ "$n" = 0 ]; then
        printf '  %-70s passed (%s s)\n' "$name" "$(awk -v ms="${ms:-0}" 'BEGIN { printf "%.1f", ms / 1000 }')"
    else
        printf '  %-70s FAILED (exit code %s, %s race reports; see %s)\n' "$name" "$rc" "$n" "${log#"$ROOT/"}"
        failed=$((failed + 1))
        native_rc=1
    fi
done <<<"$cases"
echo "($(( $(date +%s) - started )) s; $(printf '%s\n' "$cases" | wc -l) cases, $failed failed, $races race reports)"

echo
summary="$(tail -1 "$WP_DIR/soak.log")"
echo "soak: Wine: $summary"
echo "soak: native: $((2 * STRESS_CYCLES)) randomised runs under TSan, $failed failed cases, $races races"
if [ "$wine_rc" = 0 ] && [ "$native_rc" = 0 ]; then
    echo "soak: zero processes left, zero stuck states, zero races."
    exit 0
fi
echo "soak: the bar is not met: see above."
exit 1
