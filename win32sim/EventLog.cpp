// advapi32: event sources and the Application event log, and the text an event viewer shows
// for an event, rendered from the product's message table.
#include "Internal.h"

namespace sim {
namespace {

// FormatMessage's insert and escape sequences, as the event viewer applies them.
std::string Expand(const std::string& text, const std::vector<std::string>& strings)
{
    // `i` rests on the last character consumed, and the loop's own increment moves past it.
    // Inserted strings are copied without being scanned again, so a "%1" inside one stays as it
    // is.
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        // A lone '%' at the very end has nothing to escape and is kept.
        if (c != '%' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        const char next = text[++i];
        if (next >= '1' && next <= '9') {
            size_t n = static_cast<size_t>(next - '0');
            // At most two digits are taken, greedily: "%12" is insert 12, and "%123" is insert 12
            // followed by a plain '3'.
            if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
                n = n * 10 + static_cast<size_t>(text[++i] - '0');
            }
            // For "%1!s!", `i` moves from the digit to the closing '!'. With no closing '!',
            // nothing is skipped and the rest shows as ordinary text.
            if (i + 1 < text.size() && text[i + 1] == '!') {  // a printf-style directive: skipped
                const size_t end = text.find('!', i + 2);
                if (end != std::string::npos) {
                    i = end;
                }
            }
            if (n <= strings.size()) {
                out += strings[n - 1];
            } else {
                // An insert with no matching string stays visible: with one string given, "%3"
                // shows as "%3", though a directive after it is already dropped.
                out += "%" + std::to_string(n);
            }
        } else if (next == '0') {
            // %0 ends the message, and whatever follows it is dropped.
            break;
        } else if (next == 'n') {
            out += "\r\n";
        } else if (next == 'r') {
            out += '\r';
        } else if (next == 't') {
            out += '\t';
        } else {
            out += next;  // %% %. %! and "% " stand for the character itself
        }
    }
    return out;
}

}  // namespace

using namespace detail;

// ---- The test's side ------------------------------------------------------------------------

std::vector<Event> World::Events() const
{
    Locked l;
    return l.w.events;
}

int World::EventSourceRegistrations() const
{
    Locked l;
    // Counts successful registrations so far; DeregisterEventSource does not lower it.
    return l.w.eventRegistrations;
}

// Finds the block whose id range holds the event, walks its entries to the message, narrows the
// text and expands the inserts. Takes no lock, so the table must not be replaced meanwhile.
std::string World::RenderEvent(const Event& event) const
{
    const std::vector<BYTE>& t = m_impl->messageTable;
    auto u16 = [&](size_t at) -> uint32_t {
        // Little-endian; a read past the table's end gives 0 instead of failing, which the entry
        // walk below relies on.
        return at + 2 <= t.size() ? static_cast<uint32_t>(t[at] | t[at + 1] << 8) : 0;
    };
    auto u32 = [&](size_t at) -> uint32_t { return u16(at) | u16(at + 2) << 16; };
    if (t.size() < 4) {
        return "";
    }
    const uint32_t blocks = u32(0);
    for (uint32_t b = 0; b < blocks; b++) {
        // Blocks are 12 bytes each after the 4-byte count: lowest id, highest id, offset of the
        // first entry from the table's start.
        const uint32_t low = u32(4 + 12 * b);
        const uint32_t high = u32(8 + 12 * b);
        size_t at = u32(12 + 12 * b);
        if (event.id < low || event.id > high) {
            continue;
        }
        // Entries have no index, so each one's length leads to the next. With low 100, offset 16
        // and lengths 20 and 24, id 102 is at 16 + 20 + 24 = 60.
        for (uint32_t id = low; id < event.id; id++) {
            at += u16(at);
        }
        const uint32_t length = u16(at);
        const uint32_t flags = u16(at + 2);
        // The length includes the 4-byte header of length and flags. A walk that ran off the table
        // reads length 0 and ends here too.
        if (length < 4 || at + length > t.size()) {
            return "";
        }
        std::string text;
        if (flags & 1) {  // UTF-16
            for (size_t i = at + 4; i + 1 < at + length; i += 2) {
                const uint32_t ch = u16(i);
                if (ch == 0) {
                    break;
                }
                // Every UTF-16 unit outside ASCII becomes one '?', so a surrogate pair shows as
                // two.
                text += static_cast<char>(ch < 0x80 ? ch : '?');
            }
        } else {
            for (size_t i = at + 4; i < at + length && t[i] != 0; i++) {
                text += static_cast<char>(t[i]);
            }
        }
        return Expand(text, event.strings);
    }
    return "";
}

const std::vector<BYTE>& World::MessageTable() const
{
    // A reference to the live table: a later SetMessageTable changes what the caller sees.
    return m_impl->messageTable;
}

void World::SetMessageTable(const std::vector<BYTE>& table)
{
    m_impl->messageTable = table;
}

}  // namespace sim

using namespace sim::detail;

HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName)
{
    const std::optional<std::string> server = ReadString(lpUNCServerName);
    const std::optional<std::string> source = ReadString(lpSourceName);
    ApiCall call("RegisterEventSourceA");
    sim::World::Impl& w = call.w;
    call.Begin({Quote(server), Quote(source)});
    // Recorded up front for the failure path, since Fail records no result itself; success
    // overwrites it before Leave.
    call.Result("NULL");
    DWORD error = 0;
    if (call.Planned(&error)) {
    } else if (!source) {
        error = ERROR_INVALID_PARAMETER;
    }
    if (error != 0) {
        return call.Fail(error, static_cast<HANDLE>(nullptr));
    }
    HANDLE h = w.NewHandle("eventsource", *source);
    w.eventRegistrations++;
    call.Result(w.RenderHandle(h));
    call.Leave();
    call.After();
    return h;
}

BOOL WINAPI DeregisterEventSource(HANDLE hEventLog)
{
    ApiCall call("DeregisterEventSource");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hEventLog)});
    DWORD error = 0;
    HandleRec* rec = w.FindHandle(hEventLog, "eventsource");
    if (call.Planned(&error)) {
    } else if (rec == nullptr) {
        error = ERROR_INVALID_HANDLE;
    } else {
        // The record is only marked closed. FindHandle returns open handles only, so a second
        // close gets ERROR_INVALID_HANDLE.
        rec->open = false;
    }
    return call.ReturnBool(error);
}

// The insertion strings are taken as given: wNumStrings pointers from lpStrings.
BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID,
                         PSID lpUserSid, WORD wNumStrings, DWORD dwDataSize, LPCSTR* lpStrings,
                         LPVOID lpRawData)
{
    // Copied before ApiCall enters the hidden region, so that ThreadSanitizer still checks these
    // reads of the product's memory.
    std::vector<std::optional<std::string>> strings;
    if (lpStrings != nullptr) {
        for (WORD i = 0; i < wNumStrings; i++) {
            strings.push_back(ReadString(lpStrings[i]));
        }
    }
    ApiCall call("ReportEventA");
    sim::World::Impl& w = call.w;
    // Keeps a null array ("NULL") distinct from an array with no strings ("{}").
    std::string rendered = "NULL";
    if (lpStrings != nullptr) {
        rendered = "{";
        for (size_t i = 0; i < strings.size(); i++) {
            rendered += (i == 0 ? "" : ", ") + Quote(strings[i]);
        }
        rendered += "}";
    }
    call.Begin({w.RenderHandle(hEventLog), Num(wType), Num(wCategory), Num(dwEventID),
                Ptr(lpUserSid), Num(wNumStrings), Num(dwDataSize), rendered, Ptr(lpRawData)});
    DWORD error = 0;
    HandleRec* rec = w.FindHandle(hEventLog, "eventsource");
    if (call.Planned(&error)) {
    } else if (rec == nullptr) {
        error = ERROR_INVALID_HANDLE;
    } else if (wNumStrings > 0 && lpStrings == nullptr) {
        // A null array is refused only when strings were announced; with a count of zero the event
        // is logged without any.
        error = ERROR_INVALID_PARAMETER;
    } else {
        sim::Event event;
        event.type = wType;
        event.category = wCategory;
        event.id = dwEventID;
        event.hasSid = lpUserSid != nullptr;
        event.rawDataSize = dwDataSize;
        // Only the presence and stated size of the raw data are kept; its bytes are not read.
        event.hasRawData = lpRawData != nullptr;
        event.source = rec->what;
        for (const auto& s : strings) {
            event.strings.push_back(s.value_or(""));  // a NULL string shows as empty
        }
        event.thread = t_threadId;
        // Reached only when no error was chosen, so a failed report leaves the log unchanged.
        w.events.push_back(event);
    }
    return call.ReturnBool(error);
}
