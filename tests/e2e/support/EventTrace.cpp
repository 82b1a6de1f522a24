// Reads the events out of Wine's debug trace. The lines look like this (pid and tid in hex):
//
//   0104:0108:fixme:advapi:RegisterEventSourceA ((null),"Tovrin Content Manager"): stub
//   0104:0108:fixme:advapi:ReportEventA (CAFE4242,0x0004,0x0000,0x00000064,00000000,0x0001,...
//   0104:0108:fixme:advapi:ReportEventW (CAFE4242,0x0004,...                  (skipped)
//   0104:0108:trace:eventlog:ReportEventW L"Tovrin Content Manager"           (one per string)
//
// ReportEventA's arguments are: handle, type, category, id, user SID, string count, raw data
// size, strings, raw data. The strings follow on the same thread, traced as err, warn or trace
// by the event's type.
#include <cstdlib>
#include <map>
#include <sstream>
#include <utility>

#include "WineHarness.h"

namespace wine {

namespace {

struct TraceLine {
    uint32_t pid = 0;
    uint32_t tid = 0;
    std::string level;    // fixme, err, warn, trace
    std::string channel;  // advapi, eventlog, ...
    std::string function;
    std::string args;  // the rest of the line after the function name
};

bool ParseLine(const std::string& line, TraceLine* out)
{
    std::string fields[4];
    size_t at = 0;
    for (std::string& field : fields) {
        size_t colon = line.find(':', at);
        if (colon == std::string::npos) {
            return false;
        }
        field = line.substr(at, colon - at);
        at = colon + 1;
    }
    char* end = nullptr;
    out->pid = static_cast<uint32_t>(std::strtoul(fields[0].c_str(), &end, 16));
    if (fields[0].empty() || *end != '\0') {
        return false;
    }
    out->tid = static_cast<uint32_t>(std::strtoul(fields[1].c_str(), &end, 16));
    if (fields[1].empty() || *end != '\0') {
        return false;
    }
    out->level = fields[2];
    out->channel = fields[3];
    size_t space = line.find(' ', at);
    out->function = line.substr(at, space == std::string::npos ? std::string::npos : space - at);
    out->args = space == std::string::npos ? std::string() : line.substr(space + 1);
    return true;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Undoes Wine's debugstr quoting of the quoted string that starts at `at` (the opening quote):
// \n \r \t \\ \" and \xNN (narrow) or \NNNN (wide) for other characters.
std::string Unquote(const std::string& text, size_t at)
{
    std::string value;
    for (size_t i = at + 1; i < text.size() && text[i] != '"'; i++) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            value += text[i];
            continue;
        }
        char c = text[++i];
        switch (c) {
            case 'n':
                value += '\n';
                break;
            case 'r':
                value += '\r';
                break;
            case 't':
                value += '\t';
                break;
            case 'x':
            default: {
                if (c != 'x' && HexDigit(c) < 0) {
                    value += c;  // \\ and \"
                    break;
                }
                size_t digits = c == 'x' ? 2 : 4;
                size_t from = c == 'x' ? i + 1 : i;
                unsigned code = 0;
                size_t n = 0;
                for (; n < digits && from + n < text.size() && HexDigit(text[from + n]) >= 0; n++) {
                    code = code * 16 + static_cast<unsigned>(HexDigit(text[from + n]));
                }
                value += static_cast<char>(code < 256 ? code : '?');
                i = from + n - 1;
                break;
            }
        }
    }
    return value;
}

std::vector<std::string> SplitArgs(const std::string& args)
{
    std::vector<std::string> parts;
    size_t open = args.find('(');
    size_t close = args.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return parts;
    }
    std::istringstream in(args.substr(open + 1, close - open - 1));
    std::string part;
    while (std::getline(in, part, ',')) {
        parts.push_back(part);
    }
    return parts;
}

uint32_t Hex(const std::string& text)
{
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
}

}  // namespace

std::vector<TracedEvent> ParseEventTrace(const std::string& text)
{
    std::vector<TracedEvent> events;
    std::map<uint32_t, std::string> sourceOf;              // by pid
    std::map<std::pair<uint32_t, uint32_t>, size_t> open;  // thread -> event awaiting strings

    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        TraceLine t;
        if (!ParseLine(line, &t)) {
            continue;
        }
        std::pair<uint32_t, uint32_t> thread(t.pid, t.tid);

        if (t.channel == "advapi" && t.function == "RegisterEventSourceA") {
            size_t quote = t.args.rfind(",\"");
            if (quote != std::string::npos) {
                sourceOf[t.pid] = Unquote(t.args, quote + 1);
            }
        } else if (t.channel == "advapi" && t.function == "ReportEventA") {
            std::vector<std::string> a = SplitArgs(t.args);
            if (a.size() < 9) {
                continue;
            }
            TracedEvent event;
            event.offset = start;
            event.pid = t.pid;
            event.tid = t.tid;
            event.source = sourceOf[t.pid];
            event.type = static_cast<uint16_t>(Hex(a[1]));
            event.category = static_cast<uint16_t>(Hex(a[2]));
            event.id = Hex(a[3]);
            event.stringCount = static_cast<uint16_t>(Hex(a[5]));
            events.push_back(event);
            if (event.stringCount > 0) {
                open[thread] = events.size() - 1;
            } else {
                open.erase(thread);
            }
        } else if (t.channel == "eventlog" && t.function == "ReportEventW" &&
                   t.args.rfind("L\"", 0) == 0) {
            auto pending = open.find(thread);
            if (pending == open.end()) {
                continue;
            }
            TracedEvent& event = events[pending->second];
            event.strings.push_back(Unquote(t.args, 1));
            if (event.strings.size() >= event.stringCount) {
                open.erase(pending);
            }
        }
    }
    return events;
}

}  // namespace wine
