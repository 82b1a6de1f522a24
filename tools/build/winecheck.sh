#!/usr/bin/env bash
# Prints, on one line, the Wine version found and the versions the project was checked with
# (tools/build/wine-versions.txt). Exit code 0 for a checked version; 1 for another one, or for no
# Wine at all: a warning for the caller to show, never a reason to stop.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
versions="$(grep -v '^#' "$ROOT/tools/build/wine-versions.txt" | grep .)"
checked="checked with: $(printf '%s\n' "$versions" | paste -sd ';' | sed 's/;/; /g')"
found="$(wine --version 2>/dev/null | head -1)"
if [ -z "$found" ]; then
    echo "warning: no Wine found ($checked)"
    exit 1
fi
if printf '%s\n' "$versions" | grep -qxF "$found"; then
    echo "Wine found: $found; $checked"
    exit 0
fi
echo "warning: Wine found: $found, not a checked version ($checked); the end-to-end tests" \
    "read Wine's debug output, whose form may differ"
exit 1
