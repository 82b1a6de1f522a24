#!/usr/bin/env bash
# make demo: the whole life of the Tovrin Content Manager service on a private 32-bit Wine
# prefix in build/demo, one line per thing that happened. It stops with a nonzero exit code,
# naming the step, as soon as something does not behave as it should.
#
#   DEMO_KEEP=1   keep the prefix at the end (its server is ended all the same)
#
# Needs dist/ and the Windows tools of build/win/tools (make dist builds both).
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
WP_DIR="$ROOT/build/demo"
mkdir -p "$WP_DIR"
source "$ROOT/tools/wine/prefix.sh"
source "$ROOT/tools/wine/events.sh"
source "$ROOT/tools/wine/layout.sh"

# The product's layout in the prefix, as tools/wine/layout.sh gives it.
SERVICE="$WP_SERVICE"
PRODUCT_DIR="$WP_PRODUCT_DIR"
EXE="$PRODUCT_DIR\\$WP_EXE"
SCRIPTS_DIR="$WP_SCRIPTS_DIR"
PERL_DIR="$WP_PERL_DIR"
PERL_LOG="$WP_PERL_LOG"
SERVICE_KEY="HKLM\\SYSTEM\\CurrentControlSet\\Services\\$SERVICE"
PRODUCT_KEY="$WP_PRODUCT_KEY"
PERL_KEY="$WP_PERL_KEY"
SOURCE_KEY="HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\$SERVICE"

STEP="0 (the built files)"
step() {
    STEP="$1"
    printf '\n%s. %s\n' "$1" "$2"
}
say() { printf '   %s\n' "$*"; }
fail() {
    printf '\nmake demo: step %s failed: %s\n' "$STEP" "$*" >&2
    finish
    exit 1
}
finish() {
    wp_kill || printf 'make demo: processes of %s are still running\n' "$WINEPREFIX" >&2
    [ -d "$WINEPREFIX" ] || return 0
    if [ "${DEMO_KEEP:-0}" = 1 ] || [ "$STEP" != done ]; then
        printf '\nThe prefix is kept in %s (its server is ended). A look around:\n' "$WINEPREFIX"
        printf '   export WINEPREFIX=%s WINEARCH=win32 HOME=%s TMPDIR=%s\n' \
            "$WINEPREFIX" "$HOME" "$TMPDIR"
        printf '   wine reg query "HKLM\\SOFTWARE\\Tovrin Systems" /s; wineserver -k\n'
        printf '   %s/drive_c/Perl/bin/fakeperl.log, %s/drive_c/Program Files/Tovrin/KVERROR.log\n' \
            "$WINEPREFIX" "$WINEPREFIX"
        printf '   the event trace: %s\n' "$WP_EVENTS"
    else
        wp_remove
    fi
}
trap 'printf "\nmake demo: interrupted\n" >&2; STEP=interrupted; finish; exit 130' INT TERM

# Milliseconds since $1.
since() { echo $(($(wp_now_ms) - $1)); }
seconds() { awk -v ms="$1" 'BEGIN { printf "%.1f s", ms / 1000 }'; }

# The data of a registry value as reg prints it; empty when it is missing.
reg_value() {
    wp_wine reg query "$1" /v "$2" | tr -d '\r' |
        awk -v name="$2" '$1 == name && $2 ~ /^REG_/ { sub(/^ *[^ ]+ +REG_[A-Z_]+ +/, ""); print; exit }'
}
reg_type() {
    wp_wine reg query "$1" /v "$2" | tr -d '\r' | awk -v name="$2" '$1 == name { print $2; exit }'
}
# A tagged line of a tool's output: the text after "<TAG> ".
tagged() { printf '%s\n' "$1" | tr -d '\r' | awk -v tag="$2" '$1 == tag { sub(/^[^ ]+ /, ""); print; exit }'; }

for tool in svcctl procs evtmsg fakeperl soak; do
    [ -f "$WP_TOOLS/$tool.exe" ] || fail "$WP_TOOLS/$tool.exe is missing: run make dist"
done
for file in TovrinContentManager.exe KVERROR.dll; do
    [ -f "$WP_DIST/$file" ] || fail "$WP_DIST/$file is missing: run make dist"
done

echo "The Tovrin Content Manager service, from installation to removal, on Wine $(wine --version 2>/dev/null)."

# ---- 1 -------------------------------------------------------------------------------------
step 1 "A demo product on a fresh 32-bit Wine prefix"
t=$(wp_now_ms)
wp_boot || fail "the Wine prefix did not boot (see $WP_DIR/boot.log)"
say "prefix $WINEPREFIX booted in $(seconds "$(since "$t")"); services.exe traces every event into $WP_EVENTS"

C="$(wp_drive_c)"
mkdir -p "$(wp_unix "$PRODUCT_DIR")" "$(wp_unix "$SCRIPTS_DIR")" "$(wp_unix "$PERL_DIR")"
cp "$WP_DIST/TovrinContentManager.exe" "$WP_DIST/KVERROR.dll" "$(wp_unix "$PRODUCT_DIR")/"
say "the service: $EXE, with KVERROR.dll beside it"
for script in sdr qdaemon ftpd; do
    printf '# %s.pl: placeholder for the Quenvar Content Manager script.\r\nsleep;\r\n' "$script" \
        >"$(wp_unix "$SCRIPTS_DIR")/$script.pl"
done
say "the product's install directory, with a space in its name: $SCRIPTS_DIR"
say "  holding sdr.pl, qdaemon.pl and ftpd.pl (placeholder scripts)"
cp "$WP_TOOLS/fakeperl.exe" "$(wp_unix "$PERL_DIR")/perl.exe"
say "the interpreter: $PERL_DIR\\perl.exe is a STAND-IN for the ActiveWare Perl5 interpreter,"
say "  which cannot be installed here. It records its command line, working directory and"
say "  window title in $PERL_LOG, then sleeps until it is terminated."
wp_wine reg add "$PRODUCT_KEY" /v InstallPath /t REG_SZ /d "$SCRIPTS_DIR" /f >/dev/null ||
    fail "cannot write $PRODUCT_KEY"
wp_wine reg add "$PERL_KEY" /v BIN /t REG_SZ /d "$PERL_DIR" /f >/dev/null || fail "cannot write $PERL_KEY"
[ "$(reg_value "$PRODUCT_KEY" InstallPath)" = "$SCRIPTS_DIR" ] || fail "InstallPath does not read back"
[ "$(reg_value "$PERL_KEY" BIN)" = "$PERL_DIR" ] || fail "BIN does not read back"
say "registry, as the product's and the interpreter's setups would leave it:"
say "  $PRODUCT_KEY"
say "      InstallPath  REG_SZ  $SCRIPTS_DIR"
say "  $PERL_KEY"
say "      BIN          REG_SZ  $PERL_DIR"

# ---- 2 -------------------------------------------------------------------------------------
step 2 "Installation from the command line: -v, -i, -v"
out="$(wp_wine "$EXE" -v | tr -d '\r')"
rc=$?
say "> TovrinContentManager.exe -v   (exit code $rc)"
printf '%s\n' "$out" | sed 's/^/       /'
printf '%s\n' "$out" | grep -qx "Tovrin Content Manager Version 1.0" || fail "-v did not print the version line"
printf '%s\n' "$out" | grep -qx "The service is not installed" || fail "-v did not say 'not installed'"

t=$(wp_now_ms)
out="$(wp_traced "$EXE" -i | tr -d '\r')"
rc=$?
say "> TovrinContentManager.exe -i   (exit code $rc, $(since "$t") ms; prints nothing when it succeeds)"
[ -n "$out" ] && printf '%s\n' "$out" | sed 's/^/       /'
[ "$rc" = 0 ] || fail "-i ended with exit code $rc"

out="$(wp_wine "$EXE" -v | tr -d '\r')"
say "> TovrinContentManager.exe -v"
printf '%s\n' "$out" | sed 's/^/       /'
printf '%s\n' "$out" | grep -qx "The service is currently installed" || fail "-v does not say 'currently installed' after -i"

config="$(wp_tool svcctl config "$SERVICE" | tr -d '\r')" || fail "the control manager has no entry for \"$SERVICE\""
say "the service entry, as the control manager shows it:"
type="$(tagged "$config" TYPE)"
start="$(tagged "$config" START)"
account="$(tagged "$config" ACCOUNT)"
binpath="$(tagged "$config" BINPATH)"
say "  type $type (0x10: a service in its own process), start type $start (2: automatic),"
say "  error control $(tagged "$config" ERRORCONTROL), account $account, display name \"$(tagged "$config" DISPLAYNAME)\""
say "  binary path $binpath"
[ "$type" = 16 ] || fail "service type $type, not 16"
[ "$start" = 2 ] || fail "start type $start, not 2 (automatic)"
[ "$account" = LocalSystem ] || fail "account $account, not LocalSystem"
case "$binpath" in *TovrinContentManager.exe*) ;; *) fail "binary path $binpath" ;; esac

say "the event source, as the registry shows it:"
say "  $SOURCE_KEY"
file="$(reg_value "$SOURCE_KEY" EventMessageFile)"
types="$(reg_value "$SOURCE_KEY" TypesSupported)"
say "      EventMessageFile  $(reg_type "$SOURCE_KEY" EventMessageFile)  $file"
say "      TypesSupported    $(reg_type "$SOURCE_KEY" TypesSupported)      $types"
case "$file" in *TovrinContentManager.exe) ;; *) fail "EventMessageFile is \"$file\"" ;; esac
[ "$((types))" = 7 ] || fail "TypesSupported is \"$types\", not 7"

# ---- 3 -------------------------------------------------------------------------------------
step 3 "Start through the control manager"
out="$(wp_tool soak start "$SERVICE" 3 | tr -d '\r')"
rc=$?
printf '%s\n' "$out" | awk '$1 ~ /^\+/ { printf "   %6s ms  %s (pid %s)\n", substr($1, 2), $2, $4 }'
[ "$rc" = 0 ] || fail "the service did not start: $(printf '%s\n' "$out" | grep ERROR)"
pid="$(printf '%s\n' "$out" | awk '$2 == "RUNNING" { print $4 }' | tail -1)"
running_ms="$(printf '%s\n' "$out" | awk '$2 == "RUNNING" { print substr($1, 2) }' | tail -1)"
children="$(tagged "$out" CHILDREN)"
children_ms="$(printf '%s' "$children" | awk '{ print substr($2, 2) }')"
say "three perl.exe children at +$children_ms ms: $((children_ms - running_ms)) ms after RUNNING (the design: 2000 ms),"
say "  pids $(printf '%s' "$children" | awk '{ print $4, $5, $6 }')"

# The log's records through the stand-in interpreter's own reader: pid, kind, title mark,
# title, working directory, command line.
records=""
for _ in $(seq 1 100); do
    records="$(wp_tool fakeperl --records "$PERL_LOG" | tr -d '\r')"
    [ "$(printf '%s' "$records" | grep -c .)" -ge 3 ] && break
    sleep 0.05
done
[ "$(printf '%s' "$records" | grep -c .)" = 3 ] || fail "the interpreter's log has not three records"
say "how the service started them (from $PERL_LOG):"
printf '%s\n' "$records" | awk -F'\t' '{
    printf "     pid %s\n", $1
    printf "       command line       %s\n", $6
    printf "       working directory  %s\n", $5
    if ($3 == "+") printf "       window title       %s\n", $4 }'
for script in sdr qdaemon ftpd; do
    printf '%s\n' "$records" | awk -F'\t' '{ print $6 }' |
        grep -qxF "\"$PERL_DIR\\perl.exe\" \"$SCRIPTS_DIR\\$script.pl\"" ||
        fail "no launch of $script.pl with the expected command line"
done
[ "$(printf '%s\n' "$records" | awk -F'\t' '{ print $5 }' | grep -cxF "$SCRIPTS_DIR")" = 3 ] ||
    fail "not every child runs in $SCRIPTS_DIR"

# ---- 4 -------------------------------------------------------------------------------------
step 4 "Control 128 saves the counter; an unsupported code is refused"
t=$(wp_now_ms)
out="$(wp_tool svcctl control "$SERVICE" 128 | tr -d '\r')" || fail "control 128 failed: $out"
say "> control 128: state $(tagged "$out" STATE | awk '{ print $1 }') (4: RUNNING)"
current="$(reg_value "$SERVICE_KEY\\Status" Current)"
[ -n "$current" ] || fail "no value Current under $SERVICE_KEY\\Status"
say "  $SERVICE_KEY\\Status"
say "      Current  $(reg_type "$SERVICE_KEY\\Status" Current)  $current = $((current))"
say "  (the counter starts at the service's Start value, 2, and grows by one every 2-second pass)"
[ "$((current))" -ge 2 ] || fail "Current is $((current)), below the start value 2"
sleep 2.2
wp_tool svcctl control "$SERVICE" 128 >/dev/null || fail "the second control 128 failed"
later="$(reg_value "$SERVICE_KEY\\Status" Current)"
say "> control 128 again, 2.2 s later: Current = $((later))"
[ "$((later))" -gt "$((current))" ] || fail "Current did not grow: $((current)) then $((later))"

out="$(wp_tool svcctl control "$SERVICE" 129 | tr -d '\r')" || fail "control 129 was not delivered: $out"
state="$(tagged "$out" STATE | awk '{ print $1 }')"
say "> control 129, a code the service does not handle: state $state; it reports event 106 (below)"
[ "$state" = 4 ] || fail "the service is in state $state after control 129"

# ---- 5 -------------------------------------------------------------------------------------
step 5 "Stop"
out="$(wp_tool soak stop "$SERVICE" | tr -d '\r')"
rc=$?
printf '%s\n' "$out" | awk '$1 ~ /^\+/ {
    if ($3 == "pid") printf "   %6s ms  %s (pid %s)\n", substr($1, 2), $2, $4
    else { ms = substr($1, 2); $1 = ""; printf "   %6s ms %s\n", ms, $0 } }'
[ "$rc" = 0 ] || fail "the service did not stop: $(printf '%s\n' "$out" | grep ERROR)"
stopped="$(printf '%s\n' "$out" | awk '$2 == "STOPPED" { print substr($1, 2) }' | tail -1)"
say "stopped $stopped ms after the request: the service finishes the 2-second pause under way"
say "service process ended at +$(tagged "$out" ENDED | tr -d '+') ms, exit code $(tagged "$out" EXIT)"
[ "$(tagged "$out" EXIT)" = 0 ] || fail "exit code $(tagged "$out" EXIT)"
left="$(wp_perl_procs)"
service_left="$(wp_tool procs | tr -d '\r' | grep -i ' TovrinContentManager\.exe$')"
say "perl.exe processes left: $(printf '%s' "$left" | grep -c PROC); service processes left: $(printf '%s' "$service_left" | grep -c PROC)"
[ -z "$left" ] || fail "children outlived the service: $left"
[ -z "$service_left" ] || fail "the service process outlived SERVICE_STOPPED: $service_left"

say "one more run, with the interpreter's key pointing at a folder without perl.exe,"
say "started and stopped with Wine's own sc, as an administrator would:"
wp_wine reg add "$PERL_KEY" /v BIN /t REG_SZ /d 'C:\Perl\missing' /f >/dev/null || fail "cannot write $PERL_KEY"
wp_wine sc start "$SERVICE" >/dev/null || fail "sc start \"$SERVICE\" failed"
out="$(wp_tool svcctl wait "$SERVICE" 4 30000 | tr -d '\r')" || fail "no SERVICE_RUNNING after sc start: $out"
failed_pid="$(tagged "$out" STATE | awk '{ print $NF }')"
say "  > sc start \"$SERVICE\": RUNNING (pid $failed_pid); the launch pass comes 2 s later and fails"
sleep 3
t=$(wp_now_ms)
wp_wine sc stop "$SERVICE" >/dev/null || fail "sc stop \"$SERVICE\" failed"
out="$(wp_tool svcctl wait "$SERVICE" 1 10000 | tr -d '\r')" || fail "no SERVICE_STOPPED after sc stop: $out"
sleep 0.5
alive="$(wp_perl_procs | grep -c PROC)"
say "  > sc stop \"$SERVICE\": STOPPED within $(since "$t") ms, exit code $(tagged "$out" STATE | awk '{ print $3 }'); perl.exe processes left: $alive"
[ "$alive" = 0 ] || fail "$alive perl.exe processes left after the run without the interpreter"
wp_wine reg add "$PERL_KEY" /v BIN /t REG_SZ /d "$PERL_DIR" /f >/dev/null

# ---- 6 -------------------------------------------------------------------------------------
step 6 "The event log of the run, as an event viewer renders it"
say "(Wine's event log keeps nothing; these are the traced ReportEventA calls, their texts"
say " taken from the executable's own message table with the insertion strings filled in)"
events="$(wp_events "$WP_EVENTS" | awk -F'\t' -v s="$SERVICE" '$4 == s')"
ids=""
while IFS=$'\t' read -r _ epid _ _ etype _ eid ecount s1 s2 s3; do
    [ -n "$eid" ] || continue
    args=()
    [ "$ecount" -ge 1 ] && args+=("$s1")
    [ "$ecount" -ge 2 ] && args+=("$s2")
    [ "$ecount" -ge 3 ] && args+=("$s3")
    text="$(wp_tool evtmsg "$EXE" "$eid" "${args[@]}" | tr -d '\r' | tr '\n' ' ' | sed 's/ *$//')"
    [ -n "$text" ] || fail "no text for event $eid in the message table"
    case "$epid" in
        "$pid") who="service, first run" ;;
        "$failed_pid") who="service, run without perl.exe" ;;
        *) who="command line" ;;
    esac
    printf '   %3s  %-11s  %-50s  (%s)\n' "$eid" "$(wp_event_type "$etype")" "$text" "$who"
    ids="$ids $eid"
done <<<"$events"
expected=" 100 105 106 108 105 104 104 104 108"
[ "$ids" = "$expected" ] || fail "events$ids, expected$expected"

log="$(wp_unix "$PRODUCT_DIR")/KVERROR.log"
say "KVERROR.log, beside KVERROR.dll (time, process id, source, 777, 1000, 1, message; tab-separated):"
[ -f "$log" ] || fail "no KVERROR.log"
tr -d '\r' <"$log" | awk -F'\t' '{ printf "     %s | %s | %s | %s | %s | %s | \"%s\"\n", $1, $2, $3, $4, $5, $6, $7 }'
for text in SDR QDAEMON FTPD; do
    tr -d '\r' <"$log" | grep -qF "CreateProcess $text error " || fail "KVERROR.log has no \"CreateProcess $text error \""
done
[ "$(wc -l <"$log")" = 3 ] || fail "KVERROR.log has $(wc -l <"$log") lines, expected 3"

# ---- 7 -------------------------------------------------------------------------------------
step 7 "Removal, and nothing left behind"
mark=$(wc -c <"$WP_EVENTS")
out="$(wp_traced "$EXE" -u | tr -d '\r')"
rc=$?
say "> TovrinContentManager.exe -u   (exit code $rc)"
[ "$rc" = 0 ] || fail "-u ended with exit code $rc"
removed="$(tail -c +"$((mark + 1))" "$WP_EVENTS" | wp_events /dev/stdin | awk -F'\t' '{ print $7 }' | tr '\n' ' ' | sed 's/ $//')"
say "  it reported event $removed, information: $(wp_tool evtmsg "$EXE" 101 "$SERVICE" | tr -d '\r\n')"
[ "$removed" = 101 ] || fail "-u reported events \"$removed\", expected 101"
out="$(wp_tool svcctl query "$SERVICE" | tr -d '\r')"
say "the control manager: $out (1060: the service does not exist)"
[ "$out" = "ERROR 1060" ] || fail "the service entry is still there: $out"
out="$(wp_wine "$EXE" -v | tr -d '\r' | tail -1)"
say "> TovrinContentManager.exe -v: $out"

server_dir="$(cat "$WINEPREFIX/wineserver" 2>/dev/null)"
wp_kill || fail "processes of the prefix are still running after wineserver -k: $(wp_unix_pids | tr '\n' ' ')"
say "wineserver -k: no process of the prefix is left"
[ -z "$(wp_unix_pids)" ] || fail "processes left: $(wp_unix_pids | tr '\n' ' ')"
prefix_id="$(stat -c 'server-%D-%i' "$WINEPREFIX" 2>/dev/null)"
outside="$(find /tmp -maxdepth 2 -name "$prefix_id" 2>/dev/null)"
[ -z "$outside" ] || fail "the server's socket folder is outside the build tree: $outside"
say "Wine's own files stayed in the build tree: its server socket folder in ${TMPDIR#"$ROOT/"}/$server_dir,"
say "  and its home folder ${HOME#"$ROOT/"} ($(find "$HOME" -mindepth 1 | wc -l) entries)"
STEP=done
finish
if [ "${DEMO_KEEP:-0}" != 1 ]; then
    say "prefix removed (DEMO_KEEP=1 keeps it); the event trace stays in ${WP_EVENTS#"$ROOT/"}"
fi
echo
echo "make demo: every step behaved as described."
