#!/usr/bin/env bash
# The stages of make test. Each stage is one ctest run in one build folder:
#
#   tools/build/test-stages.sh '<id>|<name>|<build folder under build/>|<ctest selection>[|wine]'...
#
# A stage's whole output goes to build/logs/test-<id>.log, with the output of each failing test
# in it, and ctest's own log of every test's output is kept beside it as
# build/logs/test-<id>.LastTest.log. The console gets one line as a stage starts and one as it
# ends, the output of each failing test, and at the end a summary of one line per stage and a
# total line. Every stage runs, whatever the ones before it gave; the exit code is 0 only when
# every stage passed. "wine" marks a stage that runs Wine: it first prints the Wine version
# found and the versions checked (tools/build/winecheck.sh), a warning at most; its tests run on
# a few prefixes at once, one per worker (one per core, at most four and at most JOBS: a fresh
# prefix takes about 0.6 GiB; the tests mostly wait on the service's two-second loop), which
# ctest hands out as slots of the resource "wineprefix" (tests/CMakeLists.txt); and the console
# gets a line as each of its tests ends.
#
#   JOBS   ctest's parallel jobs (default: nproc)
#   WINE_WORKERS  the Wine prefixes a stage runs on at once in place of one per core (still
#          at most four and at most JOBS)
#   TITLE  the command the summary names (default: make test); its last word labels the lines
#   V=1    ctest's whole output on the console as well
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
LOGS="$ROOT/build/logs"
JOBS="${JOBS:-$(nproc)}"
TITLE="${TITLE:-make test}"
LABEL="${TITLE##* }"
mkdir -p "$LOGS"
shown() { printf '%s' "${1#"$PWD/"}"; }

# The output of one test in a ctest log: from its result line to the next line of ctest's own.
test_output() {
    awk -v name="$2" '
        found && (/^ *Start +[0-9]+: / || /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / ||
                  /^[0-9]+% tests passed/) { exit }
        found { print; next }
        /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / && index($0, ": " name " ") { found = 1; print }
    ' "$1"
}

# How many Wine prefixes a stage of <tests> tests on Wine runs on at once.
wine_workers() {
    local workers
    workers=$(nproc)
    [ -z "${WINE_WORKERS:-}" ] || workers=$WINE_WORKERS
    [ "$workers" -le 4 ] || workers=4
    [ "$workers" -le "$JOBS" ] || workers=$JOBS
    [ "$workers" -le "$1" ] || workers=$1
    [ "$workers" -ge 1 ] || workers=1
    echo "$workers"
}

# ctest's list of the slots of "wineprefix": one per worker, ids 1 to <workers>.
wine_resources() {
    local id slots=()
    for id in $(seq 1 "$1"); do
        slots+=("{\"id\": \"$id\", \"slots\": 1}")
    done
    local IFS=,
    printf '{"version": {"major": 1, "minor": 0}, "local": [{"wineprefix": [%s]}]}\n' "${slots[*]}"
}

# ctest's line for each finished test, shortened: " 12/81 Name.Case  Passed 3.21 sec".
progress() {
    sed -nu -E 's/^ *([0-9]+\/[0-9]+) +Test +#[0-9]+: +([^ ]+) \.*\** *(.*)$/'"$LABEL"': '"$1"': \1 \2  \3/p'
}

# The "<name> (<reason>)" entries of a list that ctest ends its output with.
ctest_list() {
    awk -v heading="$2" '
        $0 == heading { inside = 1; next }
        inside && /^[ \t]+[0-9]+ - / { sub(/^[ \t]+[0-9]+ - /, ""); print; next }
        inside { inside = 0 }
    ' "$1"
}

width=0
for line in "$@"; do
    IFS='|' read -r _ name _ <<<"$line"
    [ "${#name}" -gt "$width" ] && width=${#name}
done

rows=()
all_passed=0
all_failed=0
all_skipped=0
status=0
for line in "$@"; do
    IFS='|' read -r id name dir selection flags <<<"$line"
    read -r -a args <<<"$selection"
    build="$ROOT/build/$dir"
    log="$LOGS/test-$id.log"
    rm -f "$LOGS/test-$id.LastTest.log"

    count="$(cd "$build" 2>/dev/null && ctest -N "${args[@]}" | sed -n 's/^Total Tests: //p')"
    run=(ctest --output-on-failure --no-tests=error -j "$JOBS" "${args[@]}")
    workers=
    if [ "${flags:-}" = wine ]; then
        echo "$LABEL: $name: $("$ROOT/tools/build/winecheck.sh")"
        # Its tests besides the fixtures that boot and remove the prefixes.
        tests="$(cd "$build" 2>/dev/null && ctest -N "${args[@]}" | grep -E '^ *Test +#' |
            grep -vc ': wine\.prefix\.')"
        workers=$(wine_workers "${tests:-1}")
        mkdir -p "$build/wine"
        wine_resources "$workers" >"$build/wine/resources.json"
        run+=(--resource-spec-file "$build/wine/resources.json")
    fi
    echo "$LABEL: $name: ${count:-no} tests (ctest $selection in $(shown "$build"))${workers:+ on $workers Wine prefix(es) at once} ..."

    started=$(date +%s%N)
    if [ "${V:-0}" = 1 ]; then
        (cd "$build" && TOVRIN_WINE_WORKERS=${workers:-1} "${run[@]}") 2>&1 | tee "$log"
        rc=${PIPESTATUS[0]}
    elif [ -n "$workers" ]; then
        (cd "$build" && TOVRIN_WINE_WORKERS=$workers "${run[@]}") 2>&1 | tee "$log" | progress "$name"
        rc=${PIPESTATUS[0]}
    else
        (cd "$build" && "${run[@]}") >"$log" 2>&1
        rc=$?
    fi
    seconds=$((($(date +%s%N) - started) / 1000000000))
    if [ -f "$build/Testing/Temporary/LastTest.log" ]; then
        cp "$build/Testing/Temporary/LastTest.log" "$LOGS/test-$id.LastTest.log"
    fi

    # "95% tests passed, 1 tests failed out of 27"; skipped tests count among the passed ones.
    result="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)"
    failed_tests="$(ctest_list "$log" 'The following tests FAILED:')"
    skipped=$(ctest_list "$log" 'The following tests did not run:' | grep -c .)
    if [ -n "$result" ]; then
        total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$result")
        failed=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$result")
        passed=$((total - failed - skipped))
        counts="$passed passed, $failed failed"
        [ "$skipped" = 0 ] || counts="$counts, $skipped skipped"
        all_passed=$((all_passed + passed))
        all_failed=$((all_failed + failed))
        all_skipped=$((all_skipped + skipped))
    else
        passed=-
        failed=-
        counts="no result: ctest ended with exit code $rc"
    fi

    verdict=
    if [ "$rc" -ne 0 ] || [ -z "$result" ] || [ "$failed" != 0 ]; then
        verdict=FAILED
        status=1
    fi
    echo "$LABEL: $name: $counts, $seconds s"
    row="$(printf '  %-*s  %6s  %6s  %7s  %4s s  %s' "$width" "$name" "$passed" "$failed" \
        "$skipped" "$seconds" "$(shown "$log")")"
    [ -z "$verdict" ] || row="$row  FAILED"
    [ -n "$result" ] || row="$row ($counts)"
    rows+=("$row")

    if [ -z "$result" ] && [ "${V:-0}" != 1 ]; then
        echo "---- the end of $(shown "$log"):"
        tail -n 30 "$log"
        echo "----"
    fi
    while IFS= read -r entry; do
        [ -n "$entry" ] || continue
        tname="${entry% (*)}"
        [ "${V:-0}" = 1 ] || {
            echo "---- $entry: its output, as in $(shown "$log"):"
            test_output "$log" "$tname"
            echo "----"
        }
        rows+=("      $entry: its output is above, and in $(shown "$log")")
    done <<<"$failed_tests"
done

echo
echo "$TITLE: one line per stage (the logs are in $(shown "$LOGS")/)"
printf '  %-*s  %6s  %6s  %7s  %6s  %s\n' "$width" stage passed failed skipped time log
printf '%s\n' "${rows[@]}"
total="$all_passed passed, $all_failed failed"
[ "$all_skipped" = 0 ] || total="$total, $all_skipped skipped"
echo "$LABEL: $total"
exit "$status"
