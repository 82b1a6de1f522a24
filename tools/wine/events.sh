# The one reader of Wine's event trace (see prefix.sh): sourced by the demo, run by the end-to-end
# tests' harness as `bash events.sh <trace>`.
#
# wp_events <trace> prints one line per ReportEventA call, in order, tab-separated:
#   <offset> <pid> <tid> <source> <type> <category> <id> <string count> <strings...>
# all numbers decimal; <offset> is where the call's line starts in the trace, in bytes. The
# source and the strings are Wine's quoted texts undone; in them a backslash, a tab, a line
# feed and a carriage return are written \\, \t, \n and \r, so that a line stays one event.
# The trace lines look like this (pid and tid in hex):
#   0104:0108:fixme:advapi:RegisterEventSourceA ((null),"Tovrin Content Manager"): stub
#   0104:0108:fixme:advapi:ReportEventA (CAFE4242,0x0004,0x0000,0x00000064,00000000,0x0001,...
#   0104:0108:fixme:advapi:ReportEventW (CAFE4242,0x0004,...                  (skipped)
#   0104:0108:trace:eventlog:ReportEventW L"Tovrin Content Manager"           (one per string)
# ReportEventA's arguments are: handle, type, category, id, user SID, string count, raw data
# size, strings, raw data. Its strings follow on the same thread, traced as err, warn or trace
# by the event's type. Wine quotes a text with \n \r \t \\ \" and \xNN (narrow) or \NNNN
# (wide) for other characters.
wp_events() {
    LC_ALL=C awk '
    function hexdigit(c) { return index("0123456789abcdef", tolower(c)) - 1 }
    function hex(s,    i, d, n) {
        sub(/^0[xX]/, "", s)
        n = 0
        for (i = 1; i <= length(s); i++) {
            d = hexdigit(substr(s, i, 1))
            if (d < 0) return n
            n = n * 16 + d
        }
        return n
    }
    # The quoted text that begins at s (its opening quote), undone.
    function unquote(s,    out, i, c, digits, n, code, d) {
        out = ""
        for (i = 2; i <= length(s); i++) {
            c = substr(s, i, 1)
            if (c == "\"") break
            if (c != "\\" || i == length(s)) { out = out c; continue }
            c = substr(s, ++i, 1)
            if (c == "n") { out = out "\n"; continue }
            if (c == "r") { out = out "\r"; continue }
            if (c == "t") { out = out "\t"; continue }
            if (c != "x" && hexdigit(c) < 0) { out = out c; continue }
            digits = c == "x" ? 2 : 4
            if (c == "x") i++
            code = 0
            for (n = 0; n < digits && (d = hexdigit(substr(s, i + n, 1))) >= 0; n++) {
                code = code * 16 + d
            }
            out = out sprintf("%c", code < 256 ? code : 63)
            i += n - 1
        }
        return out
    }
    function escape(s) {
        gsub(/\\/, "\\\\\\\\", s)
        gsub(/\t/, "\\t", s)
        gsub(/\n/, "\\n", s)
        gsub(/\r/, "\\r", s)
        return s
    }
    {
        start = offset
        offset += length($0) + 1
        line = $0
        sub(/\r$/, "", line)
        if (split(line, f, ":") < 5 || f[1] !~ /^[0-9a-fA-F]+$/ || f[2] !~ /^[0-9a-fA-F]+$/) next
        rest = substr(line, length(f[1]) + length(f[2]) + length(f[3]) + length(f[4]) + 5)
        fn = rest
        sub(/ .*/, "", fn)
        args = substr(rest, length(fn) + 2)
        thread = f[1] ":" f[2]
        if (f[4] == "advapi" && fn == "RegisterEventSourceA") {
            # The name is the last quoted argument.
            at = 0
            q = args
            while ((k = index(q, ",\"")) > 0) {
                at += k
                q = substr(q, k + 1)
            }
            if (at > 0) source[f[1]] = unquote(substr(args, at + 1))
        } else if (f[4] == "advapi" && fn == "ReportEventA") {
            a = args
            sub(/^\(/, "", a)
            sub(/\).*$/, "", a)
            if (split(a, p, ",") < 9) next
            n++
            text[n] = start "\t" hex(f[1]) "\t" hex(f[2]) "\t" escape(source[f[1]]) "\t" \
                hex(p[2]) "\t" hex(p[3]) "\t" hex(p[4]) "\t" hex(p[6])
            wanted[n] = hex(p[6])
            got[n] = 0
            if (wanted[n] > 0) open[thread] = n
            else delete open[thread]
        } else if (f[4] == "eventlog" && fn == "ReportEventW" && substr(args, 1, 2) == "L\"") {
            if (!(thread in open)) next
            e = open[thread]
            text[e] = text[e] "\t" escape(unquote(substr(args, 2)))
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

# Run as a program rather than sourced: the events of one trace file.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    [ $# -eq 1 ] || { echo "usage: events.sh <trace>" >&2; exit 2; }
    wp_events "$1"
fi
