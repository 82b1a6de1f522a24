#!/usr/bin/env bash
# make bench: figures for the product on Wine, each next to the same figure for reference
# services on the same control manager in the same run, so that they read as ratios to the
# platform's floor: refsvc (reports running and stops at once; ADVAPI32 and KERNEL32 only),
# refimports (the same with the product's imports besides: USER32 and a DLL bound at load
# time) and, for the CPU used while idle, sleepsvc (nothing but a Sleep(2000) loop). It prints,
# it never judges: a slow machine gives slow figures and exit code 0; only a service that does
# not start or stop fails it.
#
#   BENCH_CYCLES        start/stop cycles (default 10)
#   BENCH_IDLE_SECONDS  how long the services idle for the CPU figure (default 60)
#   BENCH_IDLE_WINDOW   the idle time is read in windows of this many seconds (default 10)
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
WINDOW="${BENCH_IDLE_WINDOW:-10}"
SEED="${BENCH_SEED:-$(( (RANDOM << 15 | RANDOM) + 1 ))}"
JOBS="${BENCH_JOBS:-8}"
LOG="$WP_DIR/bench.log"

# The bench's services besides the product and refsvc, in the product's folder.
bench_layout() {
    local dir svc
    dir="$(wp_unix "$WP_PRODUCT_DIR")"
    cp "$WP_TOOLS/refimports.exe" "$WP_TOOLS/refdll.dll" "$WP_TOOLS/sleepsvc.exe" "$dir/" ||
        return 1
    for svc in refimports sleepsvc; do
        wp_tool svcctl create "$svc" "\"$WP_PRODUCT_DIR\\$svc.exe\"" >/dev/null || return 1
    done
}

# ---- CPU while idle ------------------------------------------------------------------------
# Read from the Linux side: Wine's GetThreadTimes counts whole 10 ms clock ticks and its
# GetProcessTimes on another process does not give that process's time, while the kernel keeps
# each thread's run time in nanoseconds in /proc/<pid>/task/<tid>/schedstat (run time, time
# spent waiting to run, times scheduled in). The Unix process of a Windows one is found
# by its command line, whose first argument Wine sets to the executable's Windows path.

IDLE_SERVICES=("$WP_SERVICE" refsvc refimports sleepsvc)
IDLE_EXES=(TovrinContentManager.exe refsvc.exe refimports.exe sleepsvc.exe)
IDLE_LABELS=("product" "refsvc (no USER32, no DLL)" "refimports (USER32 and a DLL)"
    "sleepsvc (a bare Sleep(2000) loop)")

# The Unix pid of this prefix's process whose command line begins with the path $1.
bench_unix_pid() {
    local want="${1,,}" pid first
    for pid in $(wp_unix_pids); do
        first=
        IFS= read -r -d '' first <"/proc/$pid/cmdline" 2>/dev/null
        if [ "${first,,}" = "$want" ]; then
            echo "$pid"
            return 0
        fi
    done
    return 1
}

# The wineserver of this prefix.
bench_server_pid() {
    local pid first
    for pid in $(wp_unix_pids); do
        first=
        IFS= read -r -d '' first <"/proc/$pid/cmdline" 2>/dev/null
        case "${first##*/}" in wineserver*) echo "$pid"; return 0 ;; esac
    done
    return 1
}

# One sample: "T <ns>" then "<index> <tid> <run ns> <times scheduled in>" per thread of each
# process of $@ (Unix pids, in the order of IDLE_LABELS and then the server).
bench_sample() {
    local i=0 pid task ns wait count
    echo "T $(date +%s%N)"
    for pid in "$@"; do
        for task in /proc/"$pid"/task/*; do
            read -r ns wait count <"$task/schedstat" 2>/dev/null &&
                echo "$i ${task##*/} $ns $count"
        done
        i=$((i + 1))
    done
}

# The number of records in the stand-in interpreter's log.
bench_records() {
    local log
    log="$(wp_unix "$WP_PERL_LOG")"
    if [ -f "$log" ]; then awk '/^PID / { c++ } END { print c + 0 }' "$log"; else echo 0; fi
}

# The table of the samples in $1: for each process, its CPU time and times run a minute; for
# the two two-second loops, the product (0) and sleepsvc ($2), the CPU per wake-up, median and
# worst of the windows; the product's ratios to each other service.
bench_idle_table() {
    awk -v labels="$(printf '%s\n' "${IDLE_LABELS[@]}")" -v window="$WINDOW" -v loop="$2" '
        BEGIN {
            n = split(labels, label, "\n") + 1
            label[n] = "wineserver (all processes together)"
            w = 0
        }
        $1 == "T" { time[w] = $2; next }
        $1 == "--" { w++; next }
        { ns[w, $1, $2] = $3; cnt[w, $1, $2] = $4; tids[$1, $2] = 1 }
        function median(a, c,    i, j, x) {
            for (i = 2; i <= c; i++) {
                x = a[i]
                for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]
                a[j + 1] = x
            }
            return c % 2 ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2
        }
        END {
            # Per window and process: the threads seen at its end, less what they had at its
            # start (nothing for a thread that began within it).
            for (k = 0; k < w; k++) {
                dt = (time[k + 1] - time[k]) / 1e9
                wall += dt
                for (key in tids) {
                    if (!((k + 1, key) in ns)) continue
                    split(key, part, SUBSEP)
                    dns[k, part[1]] += ns[k + 1, key] - ns[k, key]
                    dcnt[k, part[1]] += cnt[k + 1, key] - cnt[k, key]
                }
                for (p = 0; p < n; p++) {
                    totns[p] += dns[k, p]
                    totcnt[p] += dcnt[k, p]
                    perwake[p, k + 1] = dns[k, p] / 1000 / (dt / 2)
                }
            }
            printf "idle CPU over %.1f s in %d windows of %d s, from each thread%cs schedstat\n",
                wall, w, window, 39
            printf "%-44s %10s %10s %19s   %s\n", "", "CPU ms", "times run", "us per wake-up",
                "product / this"
            printf "%-44s %10s %10s %9s %9s   %8s %8s\n", "", "a minute", "a minute", "median",
                "worst", "CPU", "wake-up"
            for (p = 0; p < n; p++) {
                ms[p] = totns[p] / 1e6 * 60 / wall
                for (k = 1; k <= w; k++) v[k] = perwake[p, k]
                med[p] = median(v, w)
                worst[p] = v[w]  # median sorts v
            }
            for (p = 0; p < n; p++) {
                line = sprintf("  %-42s %10.2f %10.1f", label[p + 1], ms[p], totcnt[p] * 60 / wall)
                if (p == n - 1) {
                    print line
                    continue
                }
                isloop = p == 0 || p == loop
                line = line (isloop ? sprintf(" %9.1f %9.1f", med[p], worst[p]) \
                                    : sprintf(" %9s %9s", "-", "-"))
                if (p > 0) {
                    cpu = ms[p] > 0.005 ? sprintf("%.2fx", ms[0] / ms[p]) : "-"
                    wake = isloop ? sprintf("%.2fx", med[0] / med[p]) : "-"
                    line = line sprintf("   %8s %8s", cpu, wake)
                }
                print line
            }
            printf "  A wake-up is one pass of a two-second loop: a window of %d s holds %d of them.\n",
                window, window / 2
            print "  The kernel counts a few more times run: a wake-up can run a thread more than once."
        }' "$1"
}

# Starts the four services, lets them settle, reads their threads' run time over $IDLE seconds
# in windows of $WINDOW, stops them and prints the table.
bench_idle() {
    local svc exe pid before t pids=() samples="$WP_DIR/idle-samples" rc=0
    before="$(bench_records)"
    for svc in "${IDLE_SERVICES[@]}"; do
        wp_tool svcctl start "$svc" >/dev/null || { echo "bench: $svc did not start"; return 1; }
    done
    for svc in "${IDLE_SERVICES[@]}"; do
        wp_tool svcctl wait "$svc" 4 30000 >/dev/null ||
            { echo "bench: $svc is not running"; return 1; }
    done
    # Settled: the three stand-ins have written their records, and one more pass has gone by.
    t=$(wp_now_ms)
    while [ "$(bench_records)" -lt $((before + 3)) ]; do
        [ $(($(wp_now_ms) - t)) -lt 30000 ] ||
            { echo "bench: the three scripts did not start"; return 1; }
        sleep 0.05
    done
    sleep 2
    for exe in "${IDLE_EXES[@]}"; do
        pid="$(bench_unix_pid "$WP_PRODUCT_DIR\\$exe")" ||
            { echo "bench: no Unix process for $exe"; return 1; }
        pids+=("$pid")
    done
    pid="$(bench_server_pid)" || { echo "bench: no wineserver"; return 1; }
    pids+=("$pid")

    bench_sample "${pids[@]}" >"$samples"
    for ((t = 0; t < IDLE; t += WINDOW)); do
        sleep "$((IDLE - t < WINDOW ? IDLE - t : WINDOW))"
        echo "--" >>"$samples"
        bench_sample "${pids[@]}" >>"$samples"
    done

    for svc in "${IDLE_SERVICES[@]}"; do
        wp_tool svcctl stop "$svc" >/dev/null || rc=1
    done
    for svc in "${IDLE_SERVICES[@]}"; do
        wp_tool svcctl wait "$svc" 1 30000 >/dev/null || { echo "bench: $svc did not stop"; rc=1; }
    done
    bench_idle_table "$samples" 3
    return "$rc"
}

[ -f "$WP_TOOLS/bench.exe" ] || { echo "bench: $WP_TOOLS/bench.exe is missing: run make dist" >&2; exit 2; }
trap 'wp_kill; exit 130' INT TERM
wp_machine

echo
echo "== on Wine: $CYCLES start/stop cycles of the product, refsvc and refimports (seed $SEED)"
t=$(wp_now_ms)
wp_boot || { echo "bench: the Wine prefix did not boot (see $WP_DIR/boot.log)" >&2; wp_kill; exit 2; }
echo "prefix booted in $(( $(wp_now_ms) - t )) ms"
{ wp_layout_product reference && bench_layout; } ||
    { echo "bench: cannot lay out the services" >&2; wp_kill; exit 2; }
wp_tool bench "$WP_SERVICE" "$WP_REFERENCE" refimports "$WP_PERL_LOG" "$CYCLES" "$SEED" |
    tr -d '\r' | tee "$LOG"
rc=${PIPESTATUS[0]}
if [ "$rc" = 0 ] && [ "$IDLE" -gt 0 ]; then
    echo
    echo "== on Wine: the product, refsvc, refimports and sleepsvc idle side by side for $IDLE s"
    bench_idle | tee -a "$LOG"
    rc=${PIPESTATUS[0]}
fi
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
