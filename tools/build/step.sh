#!/usr/bin/env bash
# Runs one build step of the Makefile with its output in build/logs/<name>.log:
#
#   tools/build/step.sh <name> <command> [<argument>...]
#
# Quiet when the step succeeds; when it fails, the end of its log, the log's path, and the
# step's exit code. V=1 shows the command and its whole output as well.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
name="$1"
shift
mkdir -p "$ROOT/build/logs"
log="$ROOT/build/logs/$name.log"
shown="${log#"$PWD/"}"

if [ "${V:-0}" = 1 ]; then
    echo "+ $*"
    "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
else
    "$@" >"$log" 2>&1
    rc=$?
fi
if [ "$rc" -ne 0 ]; then
    if [ "${V:-0}" != 1 ]; then
        echo "make: the step \"$name\" failed; the end of its log, $shown:" >&2
        grep -vE "^g?make(\[[0-9]+\])?: (Entering|Leaving) directory" "$log" | tail -n 40 | sed 's/^/    /' >&2
    fi
    echo "make: the step \"$name\" failed with exit code $rc; its whole log: $shown" >&2
fi
exit "$rc"
