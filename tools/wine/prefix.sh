# The one place that knows Wine: how a private 32-bit Wine prefix is made, booted, asked whether
# its server runs, and ended, with Wine's environment (wine.env beside this file) read here
# only. The demo, the bench and the soak source this file; the end-to-end tests' harness runs it
# as a program,
#   WP_DIR=<folder> prefix.sh boot|up|kill|remove|env
# so that every prefix boots, answers and ends the same way:
#   boot    makes the prefix afresh and boots it traced (below)
#   up      exit code 0 while the prefix's server runs, 1 otherwise
#   kill    ends the server and every process of the prefix, and waits until they are gone
#   remove  the same, then removes the prefix, keeping its logs
#   env     Wine's environment for the folder, one NAME=value a line; NAME= removes NAME
#
# The caller sets WP_DIR (a folder under build/) before sourcing. Wine's environment comes from
# tools/wine/wine.env, with WP_DIR for its ${WINE_DIR}: everything Wine makes lives under WP_DIR.
#   $WP_DIR/prefix       the prefix (WINEPREFIX)
#   $WP_DIR/tmp          TMPDIR of every Wine process: the wineserver's socket folder
#   $WP_DIR/home         HOME of every Wine process: nothing lands in the user's home folder
#   $WP_DIR/events.log   the event trace: every ReportEventA of every service, and of the
#                        console runs started with wp_traced
#   $WP_DIR/boot.log     what the prefix's creation printed
#
# The boot has two phases. `wineboot -i` makes the prefix; its session is ended, then a
# persistent `wineserver -p` is started, and the first process of that new session is a plain
# `wineboot` run with WINEDEBUG=-all,fixme+advapi,+eventlog,+pid and its stderr sent to the
# trace. That process starts services.exe, which hands the same settings and stderr to every
# service it starts, so Wine's stub event log writes each reported event into the trace.
# Wine passes only stop (1), interrogate (4) and codes 128 to 255 to a service.

: "${WP_DIR:?WP_DIR must name the folder for the prefix}"
WP_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
WP_TOOLS="${WP_TOOLS:-$WP_ROOT/build/win/tools}"
WP_DIST="${WP_DIST:-$WP_ROOT/dist}"
WP_EVENTS="$WP_DIR/events.log"
WP_TRACE_DEBUG="-all,fixme+advapi,+eventlog,+pid"

# Wine's settings: NAME=value lines, NAME= lines for a variable to remove, "#" comment lines
# and empty lines; ${WINE_DIR} in a value stands for WP_DIR. Any other line is an error, which
# names it: no Wine command runs with half of the settings. WP_SETTINGS keeps them in order.
WP_SETTINGS=()
wp_read_env() {
    local line name value number=0
    WP_SETTINGS=()
    while IFS= read -r line || [ -n "$line" ]; do
        number=$((number + 1))
        line="${line%$'\r'}"
        case "$line" in '' | '#'*) continue ;; esac
        name="${line%%=*}"
        if [ "$name" = "$line" ] || ! [[ "$name" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]]; then
            echo "prefix.sh: $1: line $number is not NAME=value: $line" >&2
            return 2
        fi
        value="${line#*=}"
        WP_SETTINGS+=("$name=${value//'${WINE_DIR}'/"$WP_DIR"}")
    done <"$1" || { echo "prefix.sh: $1 cannot be read" >&2; return 2; }
}
# Exports what the settings set and unsets what they remove.
wp_load_env() {
    local setting
    wp_read_env "$1" || return 2
    for setting in "${WP_SETTINGS[@]}"; do
        if [ -n "${setting#*=}" ]; then
            export "$setting"
        else
            unset "${setting%%=}"
        fi
    done
}
# WP_ENV_FILE: another settings file, for the tests of this reader.
if ! wp_load_env "${WP_ENV_FILE:-$WP_ROOT/tools/wine/wine.env}"; then
    [ "${BASH_SOURCE[0]}" = "$0" ] && exit 2
    return 2
fi

# The prefix's C: drive as a Unix path, and a "C:\..." path to its Unix form.
wp_drive_c() { printf '%s/drive_c' "$WINEPREFIX"; }
wp_unix() {
    local rest="${1#[Cc]:}"
    printf '%s%s' "$(wp_drive_c)" "${rest//\\//}"
}

# Milliseconds since the epoch.
wp_now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Runs a Windows program quietly: stdin from /dev/null, stderr dropped.
wp_wine() { wine "$@" </dev/null 2>/dev/null; }
# Runs a Windows program with its event reports traced into the trace.
wp_traced() { WINEDEBUG="$WP_TRACE_DEBUG" wine "$@" </dev/null 2>>"$WP_EVENTS"; }
# Runs one of the Windows tools of the build (svcctl, procs, evtmsg, soak, bench...).
wp_tool() {
    local tool="$1"
    shift
    wp_wine "$WP_TOOLS/$tool.exe" "$@"
}

# The Unix pids of every process of this prefix: the server and the Windows processes, whose
# executable is one of Wine's (or matches the pattern given), and not the shells that run these
# functions with the prefix in their environment.
wp_unix_pids() {
    local exe pid
    for exe in $(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "${1:-*/wine*}" 2>/dev/null); do
        pid="${exe#/proc/}"
        pid="${pid%/exe}"
        if grep -qzxF "WINEPREFIX=$WINEPREFIX" "/proc/$pid/environ" 2>/dev/null; then
            echo "$pid"
        fi
    done
}

# True while this prefix's wineserver runs (Debian names its executable wineserver32 or
# wineserver64).
wp_server_up() {
    [ -d "$WINEPREFIX" ] && [ -n "$(wp_unix_pids '*/wineserver*')" ]
}

# Ends the server and every process of the prefix, and waits until they are gone. A process
# that the server's end has not taken within 5 s (an idle winedevice.exe once stayed on for
# minutes) is killed.
wp_kill() {
    [ -d "$WINEPREFIX" ] || return 0
    wineserver -k 2>/dev/null || true
    local i pids
    for i in $(seq 1 100); do
        pids="$(wp_unix_pids)"
        [ -z "$pids" ] && return 0
        if [ "$i" = 50 ]; then
            kill -KILL $pids 2>/dev/null || true
        fi
        sleep 0.1
    done
    return 1
}

# Removes the prefix and Wine's home folder, and empties Wine's TMPDIR, once the server is
# down. The empty TMPDIR stays: the caller's later programs still have it as theirs.
wp_remove() {
    local dir
    for dir in "$WINEPREFIX" "$HOME" "$TMPDIR"; do
        # Only folders inside WP_DIR are ever removed.
        case "$dir" in "$WP_DIR"/?*) ;; *) continue ;; esac
        if [ "$dir" = "$TMPDIR" ]; then
            [ -d "$dir" ] && find "$dir" -mindepth 1 -delete
        else
            rm -rf "$dir"
        fi
    done
}

# Makes the prefix afresh and boots it traced (see above).
wp_boot() {
    wp_kill
    wp_remove
    mkdir -p "$TMPDIR" "$HOME"
    : >"$WP_EVENTS"
    wineboot -i </dev/null >"$WP_DIR/boot.log" 2>&1 || return 1
    wineserver -k 2>/dev/null || true
    wineserver -p </dev/null >>"$WP_DIR/boot.log" 2>&1 || return 1
    WINEDEBUG="$WP_TRACE_DEBUG" wineboot </dev/null >>"$WP_DIR/boot.log" 2>>"$WP_EVENTS" || return 1
    [ "$(wp_tool procs | tr -d '\r' | grep -ci ' services\.exe$')" = 1 ]
}

# The perl.exe processes of the prefix, one "PROC <pid> perl.exe" line each.
wp_perl_procs() { wp_tool procs | tr -d '\r' | grep -i ' perl\.exe$' || true; }

# Run as a program rather than sourced.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    case "${1:-}" in
        boot) wp_boot || { echo "prefix.sh: the boot failed (see $WP_DIR/boot.log)" >&2; exit 1; } ;;
        up) wp_server_up ;;
        kill | remove)
            wp_kill || { echo "prefix.sh: processes of $WINEPREFIX outlived the kill" >&2; exit 1; }
            [ "$1" = kill ] || wp_remove
            ;;
        env) printf '%s\n' "${WP_SETTINGS[@]}" ;;
        *)
            echo "usage: WP_DIR=<folder> prefix.sh boot|up|kill|remove|env" >&2
            exit 2
            ;;
    esac
fi
