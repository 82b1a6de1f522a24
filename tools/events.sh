# Reads the events out of a Wine event trace (see wineprefix.sh): sourced, not run.
#
# wp_events <trace> prints one line per ReportEventA call, in order, tab-separated:
#   <pid, decimal> <source> <type> <id> <string count> <strings...>
# The trace lines look like this (pid and tid in hex):
#   0104:0108:fixme:advapi:RegisterEventSourceA ((null),"Tovrin Content Manager"): stub
#   0104:0108:fixme:advapi:ReportEventA (CAFE4242,0x0004,0x0000,0x00000064,00000000,0x0001,...
#   0104:0108:trace:eventlog:ReportEventW L"Tovrin Content Manager"      (one per string)
# ReportEventA's arguments are: handle, type, category, id, user SID, string count, raw data
# size, strings, raw data. Its strings follow on the same thread.
wp_events() {
    awk '
    function hex(s,    i, c, n) {
        sub(/^0[xX]/, "", s)
        n = 0
        for (i = 1; i <= length(s); i++) {
            c = index("0123456789abcdef", tolower(substr(s, i, 1)))
            if (c == 0) return n
            n = n * 16 + c - 1
        }
        return n
    }
    # Undoes the quoting of a traced string: \\ and \" and the common escapes.
    function unquote(s,    out, i, c) {
        out = ""
        for (i = 1; i <= length(s); i++) {
            c = substr(s, i, 1)
            if (c == "\\" && i < length(s)) {
                c = substr(s, ++i, 1)
                if (c == "n") c = "\n"
                else if (c == "r") c = "\r"
                else if (c == "t") c = " "
            }
            out = out c
        }
        return out
    }
    {
        line = $0
        sub(/\r$/, "", line)
        if (split(line, f, ":") < 5) next
        rest = substr(line, length(f[1]) + length(f[2]) + length(f[3]) + length(f[4]) + 5)
        fn = rest
        sub(/ .*/, "", fn)
        args = substr(rest, length(fn) + 2)
        thread = f[1] ":" f[2]
        if (f[4] == "advapi" && fn == "RegisterEventSourceA") {
            a = args
            sub(/^.*,"/, "", a)
            sub(/"\).*$/, "", a)
            source[f[1]] = a
        } else if (f[4] == "advapi" && fn == "ReportEventA") {
            a = args
            sub(/^\(/, "", a)
            sub(/\).*$/, "", a)
            if (split(a, p, ",") < 9) next
            n++
            text[n] = hex(f[1]) "\t" source[f[1]] "\t" hex(p[2]) "\t" hex(p[4]) "\t" hex(p[6])
            wanted[n] = hex(p[6])
            got[n] = 0
            if (wanted[n] > 0) open[thread] = n
            else delete open[thread]
        } else if (f[4] == "eventlog" && fn == "ReportEventW" && substr(args, 1, 2) == "L\"") {
            if (!(thread in open)) next
            e = open[thread]
            s = substr(args, 3)
            sub(/"$/, "", s)
            text[e] = text[e] "\t" unquote(s)
            if (++got[e] >= wanted[e]) delete open[thread]
        }
    }
    END { for (i = 1; i <= n; i++) print text[i] }
    ' "$1"
}

# The name of an event type.
wp_event_type() {
    case "$1" in
        1) echo error ;;
        2) echo warning ;;
        4) echo information ;;
        8) echo "audit success" ;;
        16) echo "audit failure" ;;
        *) echo "type $1" ;;
    esac
}
