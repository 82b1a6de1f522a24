// The event log: an event source and its reports, and the text an event viewer shows for a
// message with its insertion strings.
#include <cstring>
#include <string>
#include <vector>

#include "Cases.h"

namespace contract {
namespace {

// Each case function here returns one line of text that the table at the end pairs with the
// expected text, and the runner compares the two exactly, so wording and separators must change
// together with the table. The first two functions call the event log API directly and record
// return values and last errors. The last two only render message text through the fixture and
// touch no event source.
std::string EventSource(Fixture&)
{
    SetLastError(0);
    HANDLE h = RegisterEventSourceA(NULL, kProbeService);
    const std::string registered = h != NULL ? "handle" : "NULL err=" + Err();
    // Cleared again so that the err= below belongs to the report. Without a handle no report is
    // made, and the text reads ret=0 err=0.
    SetLastError(0);
    const BOOL reported =
        h != NULL ? ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 1, NULL, 0, 0, NULL, NULL)
                  : FALSE;
    // Built before DeregisterEventSource runs, since that call could change the last error.
    const std::string report = "ret=" + Num(reported) + " err=" + Err();
    const BOOL deregistered = h != NULL ? DeregisterEventSource(h) : FALSE;
    return "register: " + registered + "; report without strings: " + report +
           "; deregister: ret=" + Num(deregistered);
}

std::string ReportAfterDeregistering(Fixture&)
{
    HANDLE h = RegisterEventSourceA(NULL, kProbeService);
    if (h == NULL) {
        return "setup: RegisterEventSourceA err=" + Err();
    }
    DeregisterEventSource(h);
    // One insertion string, matching the count of 1 passed to ReportEventA.
    const char* strings[1] = {kProbeService};
    // The stale handle is used on purpose from here on: Windows is expected to refuse it with
    // error 6, ERROR_INVALID_HANDLE, while Wine accepts it.
    SetLastError(0);
    const BOOL reported = ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1, NULL, 1, 0, strings, NULL);
    const std::string report = "ret=" + Num(reported) + " err=" + Err();
    SetLastError(0);
    const BOOL again = DeregisterEventSource(h);
    return "report: " + report + "; deregister again: ret=" + Num(again) + " err=" + Err();
}

std::string Inserts(Fixture& fx)
{
    struct Message {
        const char* text;
        std::vector<std::string> strings;
    };
    // Each text covers different escapes: %n gives a line break, %% a percent sign, %t a tab, %r a
    // lone carriage return, and %0 ends the message. With strings a and b, "seven %2 %1 100%%"
    // becomes "seven b a 100%".
    const std::vector<Message> messages = {
        {"one %1%n", {"a"}},
        {"seven %2 %1 100%%", {"a", "b"}},
        {"eight %1%0 not shown", {"c"}},
        {"tab%tand%rreturn", {}},
    };
    std::string out;
    for (const Message& m : messages) {
        out += (out.empty() ? "" : "; ") + Quoted(m.text) + ": " +
               Quoted(fx.RenderMessage(m.text, m.strings));
    }
    return out;
}

std::string MissingString(Fixture& fx)
{
    // No string is supplied for %1. The case is marked NotObservable, so the runner calls this on
    // the simulator but skips it on Win32.
    return Quoted(fx.RenderMessage("The %1 service was installed.%n", {}));
}

}  // namespace

std::vector<Case> EventLogCases()
{
    return {
        {"RegisterEventSourceA for an unregistered name, ReportEventA, DeregisterEventSource",
         Mark::None, EventSource,
         "register: handle; report without strings: ret=1 err=0; deregister: ret=1", nullptr, ""},
        {"ReportEventA and DeregisterEventSource through a source already deregistered",
         Mark::WineDifference, ReportAfterDeregistering,
         "report: ret=0 err=6; deregister again: ret=0 err=6",
         "report: ret=1 err=0; deregister again: ret=1 err=0",
         "ReportEventA's and DeregisterEventSource's pages: the handle is one RegisterEventSource "
         "returned; Wine's event log takes any handle",
         false},
        {"FormatMessageA's inserts and escapes, as an event viewer renders an event", Mark::None,
         Inserts,
         "\"one %1%n\": \"one a\\x0D\\x0A\"; \"seven %2 %1 100%%\": \"seven b a 100%\"; \"eight "
         "%1%0 not shown\": \"eight c\"; \"tab%tand%rreturn\": \"tab\\x09and\\x0Dreturn\"",
         nullptr, ""},
        {"an event with fewer insertion strings than its message's marks", Mark::NotObservable,
         MissingString, "\"The %1 service was installed.\\x0D\\x0A\"", nullptr,
         "FormatMessageA has nothing to insert for it; an event viewer shows the mark"},
    };
}

}  // namespace contract
