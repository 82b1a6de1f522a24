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
#   BENCH_IDLE_STEP     the threads' run time is read every this many seconds (default 0.1)
#   BENCH_SEED          the seed of the stop moments (default: a random one, printed)
#   BENCH_JOBS          parallel jobs of the two reproducibility builds (default 8)
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
WP_DIR="$ROOT/build/bench"
mkdir -p "$WP_DIR"
source "$ROOT/tools/wine/prefix.sh"
source "$ROOT/tools/wine/layout.sh"

CYCLES="${BENCH_CYCLES:-10}"
IDLE="${BENCH_IDLE_SECONDS:-60}"
WINDOW="${BENCH_IDLE_WINDOW:-10}"
STEP="${BENCH_IDLE_STEP:-0.1}"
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
#
# The threads are read every $STEP s, far more often than a two-second loop wakes, and the
# kernel adds a wake-up's run time when the thread goes back to sleep: the wake-ups are counted
# as the reads between which a thread's run time grew, window by window, and each window's CPU
# is divided by its own count. The times scheduled in would count more: a wake-up can run a
# thread more than once.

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

# One sample: "T <us>" then "<index> <tid> <run ns> <times scheduled in>" per thread of each
# process of $@ (Unix pids, in the order of IDLE_LABELS and then the server).
bench_sample() {
    local i=0 pid task ns wait count
    echo "T ${EPOCHREALTIME/./}"
    for pid in "$@"; do
        for task in /proc/"$pid"/task/*; do
            read -r ns wait count <"$task/schedstat" 2>/dev/null &&
                echo "$i ${task##*/} $ns $count"
        done
        i=$((i + 1))
    done
}

# The number of records in the stand-in interpreter's log, through its own reader.
bench_records() {
    wp_tool fakeperl --records "$WP_PERL_LOG" | grep -c .
}

# The table of the samples in $1: for each process, its CPU time, times run and wake-ups a
# minute; for the two two-second loops, the product (0) and sleepsvc ($2), the CPU per wake-up
# of each window of $WINDOW s (its CPU over its own count) as minimum, median, 90th percentile
# and worst, and over the whole time; the product's ratios to each other service.
bench_idle_table() {
    awk -v labels="$(printf '%s\n' "${IDLE_LABELS[@]}")" -v window="$WINDOW" -v step="$STEP" \
        -v loop="$2" '
        BEGIN {
            n = split(labels, label, "\n") + 1
            label[n] = "wineserver (all processes together)"
            s = -1
        }
        $1 == "T" { time[++s] = $2; next }
        { ns[s, $1, $2] = $3; cnt[s, $1, $2] = $4; tids[$1, $2] = 1 }
        function sorted(a, c,    i, j, x) {
            for (i = 2; i <= c; i++) {
                x = a[i]
                for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]
                a[j + 1] = x
            }
        }
        function median(a, c) { return c % 2 ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2 }
        function rank90(a, c) { return a[int((9 * c + 9) / 10)] }
        END {
            # The steps between two samples go to the windows in turn, window / step of them
            # each; a thread seen at both ends of a step adds what it ran, and one wake-up when
            # that is more than nothing.
            per = int(window / step + 0.5)
            w = 0
            for (k = 1; k <= s; k++) {
                gap[k] = (time[k] - time[k - 1]) / 1000
                iw = int((k - 1) / per)
                w = iw + 1
                for (key in tids) {
                    if (!((k, key) in ns) || !((k - 1, key) in ns)) continue
                    split(key, pieces, SUBSEP)
                    d = ns[k, key] - ns[k - 1, key]
                    dns[iw, pieces[1]] += d
                    dcnt[iw, pieces[1]] += cnt[k, key] - cnt[k - 1, key]
                    if (d > 0) wakes[iw, pieces[1]]++
                }
            }
            wall = (time[s] - time[0]) / 1e6
            sorted(gap, s)
            printf "idle CPU over %.1f s in %d windows of %d s, from each thread%cs schedstat read\n",
                wall, w, window, 39
            printf "every %.3f s (median; %.3f s at worst); a minute%cs CPU, times run and wake-ups\n",
                median(gap, s) / 1000, gap[s] / 1000, 39
            printf "%-36s %8s %8s %8s   %-42s   %s\n", "", "CPU ms", "times", "wake-", \
                "us per wake-up: each window, all together", "product / this"
            printf "%-36s %8s %8s %8s %8s %8s %8s %8s %8s   %7s %8s\n", "", "", \
                "run", "ups", "min", "median", "90%", "worst", "all", "CPU", "wake-up"
            for (p = 0; p < n; p++) {
                totns = 0; totcnt = 0; totwake = 0; c = 0
                for (k = 0; k < w; k++) {
                    totns += dns[k, p]; totcnt += dcnt[k, p]; totwake += wakes[k, p]
                    if (wakes[k, p] > 0) v[++c] = dns[k, p] / 1000 / wakes[k, p]
                    perwindow[p] = perwindow[p] sprintf(" %d", wakes[k, p])
                }
                ms[p] = totns / 1e6 * 60 / wall
                runs[p] = totcnt * 60 / wall
                ups[p] = totwake * 60 / wall
                all[p] = totwake > 0 ? totns / 1000 / totwake : 0
                sorted(v, c)
                nv[p] = c
                if (c > 0) {
                    vmin[p] = v[1]; vmed[p] = median(v, c); v90[p] = rank90(v, c); vmax[p] = v[c]
                }
            }
            for (p = 0; p < n; p++) {
                line = sprintf("  %-34s %8.2f %8.1f", label[p + 1], ms[p], runs[p])
                if (p == n - 1) {
                    print line sprintf(" %8s", "-")
                    continue
                }
                line = line sprintf(" %8.1f", ups[p])
                isloop = (p == 0 || p == loop) && nv[p] > 0
                line = line (isloop ? sprintf(" %8.1f %8.1f %8.1f %8.1f %8.1f", vmin[p], vmed[p], \
                                              v90[p], vmax[p], all[p]) \
                                    : sprintf(" %8s %8s %8s %8s %8s", "-", "-", "-", "-", "-"))
                if (p > 0) {
                    cpu = ms[p] > 0.005 ? sprintf("%.2fx", ms[0] / ms[p]) : "-"
                    wake = isloop && nv[0] > 0 ? sprintf("%.2fx", vmed[0] / vmed[p]) : "-"
                    line = line sprintf("   %7s %8s", cpu, wake)
                }
                print line
            }
            printf "  Wake-ups counted in each window: product%s; sleepsvc%s.\n", perwindow[0],
                perwindow[loop]
            print "  A wake-up is a step between two reads in which a thread ran; each window has its CPU"
            print "  per wake-up over its own count. Times run (scheduled in) can be more: a wake-up may"
            print "  run a thread more than once. The server wakes more often than the reads: no count."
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

    # Every $STEP s from the first sample, each sleep up to the next step's time.
    local start now next k=0 step_us
    step_us=$(awk -v s="$STEP" 'BEGIN { printf "%d", s * 1e6 }')
    start=${EPOCHREALTIME/./}
    bench_sample "${pids[@]}" >"$samples"
    while :; do
        k=$((k + 1))
        next=$((start + k * step_us))
        [ "$next" -le $((start + IDLE * 1000000)) ] || break
        now=${EPOCHREALTIME/./}
        [ "$now" -ge "$next" ] ||
            sleep "$(printf '%d.%06d' $(((next - now) / 1000000)) $(((next - now) % 1000000)))"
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

echo
if [ "$rc" = 0 ]; then
    echo "make bench: every service started and stopped in each of the $CYCLES cycles;" \
        "byte-identical builds: ${identical:-not built}; the Wine figures are in ${LOG#"$ROOT/"}."
else
    echo "make bench: FAILED: a service did not start or stop, or a build failed: see above" \
        "and ${LOG#"$ROOT/"}."
fi
exit "$rc"
