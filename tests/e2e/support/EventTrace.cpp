// The events of Wine's debug trace, through the one reader of the trace format,
// tools/wine/events.sh, whose tab-separated lines are read back here (see that file).
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "WineHarness.h"

#include "HarnessInternal.h"

namespace wine {

using namespace detail;

namespace {

// Undoes events.sh's \\, \t, \n and \r.
std::string Unescape(const std::string& text)
{
    // Walks the text once. Each escape uses up two characters and adds one, and any other
    // character passes through unchanged.
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // A backslash that ends the text has nothing to escape and is kept; without the size test
        // the read below would add a NUL to the result.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        // The escaped character is used up here, so an escaped backslash followed by t gives a
        // backslash and a plain t, not a tab.
        const char c = text[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

// Splits at each tab and keeps empty fields, so that column positions stay fixed: "a", tab, tab,
// "b" gives three fields, and an empty line gives one empty field.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t at = 0;
    for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', at)) {
        fields.push_back(line.substr(at, tab - at));
        at = tab + 1;
    }
    fields.push_back(line.substr(at));
    return fields;
}

}  // namespace

// Hands the whole lines to events.sh through a temporary file and builds an event from each output
// line. When the script fails, a test failure is recorded and the list is empty.
std::vector<TracedEvent> ParseEventTrace(const std::string& text)
{
    // Whole lines only: a last line without its line end is still being written.
    const size_t end = text.rfind('\n');
    const std::string file = TempFile("trace");
    // The stream is a temporary that ends with this statement, so the text is flushed and the file
    // closed before bash opens it.
    std::ofstream(file, std::ios::binary)
        << (end == std::string::npos ? std::string() : text.substr(0, end + 1));
    ProcessResult run =
        RunUnix({"bash", std::string(TOVRIN_WINE_LAYER_DIR) + "/events.sh", file});
    std::remove(file.c_str());
    if (!run.Succeeded()) {
        ADD_FAILURE() << "tools/wine/events.sh: " << run.Describe();
        return {};
    }
    std::vector<TracedEvent> events;
    for (const std::string& line : Lines(run.out)) {
        const std::vector<std::string> f = Fields(line);
        // The first eight columns are fixed; a shorter line is dropped, since f[0] to f[7] are
        // read without further checks. The event's strings start at column 8, and there may be
        // none.
        if (f.size() < 8) {
            continue;
        }
        TracedEvent event;
        // Read wider than Number(), which cuts to 32 bits, because Since() compares it with a size
        // of the log.
        event.offset = std::strtoull(f[0].c_str(), nullptr, 10);
        event.pid = Number(f[1]);
        event.tid = Number(f[2]);
        event.source = Unescape(f[3]);
        event.type = static_cast<uint16_t>(Number(f[4]));
        event.category = static_cast<uint16_t>(Number(f[5]));
        event.id = Number(f[6]);
        event.stringCount = static_cast<uint16_t>(Number(f[7]));
        for (size_t i = 8; i < f.size(); i++) {
            event.strings.push_back(Unescape(f[i]));
        }
        events.push_back(event);
    }
    return events;
}

// ---- The event trace ------------------------------------------------------------------------

EventTrace::Mark EventTrace::Now()
{
    std::error_code ec;
    uintmax_t size = fs::file_size(Paths::EventsLog(), ec);
    // A log that does not exist yet counts as empty, so a later Since() with this mark returns the
    // whole trace.
    return ec ? 0 : static_cast<Mark>(size);
}

// Parses the whole log on each call, so that offsets count from its start as marks do. With a mark
// of 500 an event at 499 is dropped and one at 500 is kept.
std::vector<TracedEvent> EventTrace::Since(Mark mark)
{
    std::vector<TracedEvent> events = ParseEventTrace(ReadFile(Paths::EventsLog()));
    events.erase(std::remove_if(events.begin(), events.end(),
                                [&](const TracedEvent& e) { return e.offset < mark; }),
                 events.end());
    return events;
}

std::vector<TracedEvent> EventTrace::WaitFor(
    Mark mark, const std::function<bool(const std::vector<TracedEvent>&)>& done, Millis timeout)
{
    std::vector<TracedEvent> events;
    WaitUntil(
        [&] {
            // Kept outside the lambda so that the last poll's events are returned even after a
            // timeout; the caller must check them itself.
            events = Since(mark);
            return done(events);
        },
        timeout);
    return events;
}

std::function<bool(const std::vector<TracedEvent>&)> HasEvent(uint32_t id, uint32_t pid)
{
    // Captured by value, because the predicate is used after this call has returned. A pid of 0
    // accepts an event from whichever process.
    return [id, pid](const std::vector<TracedEvent>& events) {
        return std::any_of(events.begin(), events.end(), [&](const TracedEvent& e) {
            return e.id == id && (pid == 0 || e.pid == pid);
        });
    };
}

std::vector<TracedEvent> OfProcess(const std::vector<TracedEvent>& events, uint32_t pid)
{
    std::vector<TracedEvent> mine;
    std::copy_if(events.begin(), events.end(), std::back_inserter(mine),
                 [pid](const TracedEvent& e) { return e.pid == pid; });
    return mine;
}

// Keeps the order and the duplicates, so that a test can compare the exact sequence of events.
std::vector<uint32_t> Ids(const std::vector<TracedEvent>& events)
{
    std::vector<uint32_t> ids;
    for (const TracedEvent& e : events) {
        ids.push_back(e.id);
    }
    return ids;
}

std::string TracedEvent::Describe() const
{
    std::ostringstream os;
    os << "event " << id << " type " << type << " category " << category << " strings "
       << stringCount << " from pid " << pid << " source \"" << source << "\"";
    for (const std::string& s : strings) {
        os << " [" << s << "]";
    }
    return os.str();
}

std::string Describe(const std::vector<TracedEvent>& events)
{
    // Each event begins with a line break, so the result can follow directly on a caller's own
    // words.
    std::string text = events.empty() ? "no events" : "";
    for (const TracedEvent& e : events) {
        text += "\n  " + e.Describe();
    }
    return text;
}

}  // namespace wine
