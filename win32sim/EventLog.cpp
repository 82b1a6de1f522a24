// advapi32: event sources and the Application event log.
#include "Internal.h"

using namespace sim::detail;

HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName)
{
    const std::optional<std::string> server = ReadString(lpUNCServerName);
    const std::optional<std::string> source = ReadString(lpSourceName);
    ApiCall call("RegisterEventSourceA");
    sim::World::Impl& w = call.w;
    call.Begin({Quote(server), Quote(source)});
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
        rec->open = false;
    }
    return call.ReturnBool(error);
}

// The insertion strings are taken as given: wNumStrings pointers from lpStrings.
BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID,
                         PSID lpUserSid, WORD wNumStrings, DWORD dwDataSize, LPCSTR* lpStrings,
                         LPVOID lpRawData)
{
    std::vector<std::optional<std::string>> strings;
    if (lpStrings != nullptr) {
        for (WORD i = 0; i < wNumStrings; i++) {
            strings.push_back(ReadString(lpStrings[i]));
        }
    }
    ApiCall call("ReportEventA");
    sim::World::Impl& w = call.w;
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
        error = ERROR_INVALID_PARAMETER;
    } else {
        sim::Event event;
        event.type = wType;
        event.category = wCategory;
        event.id = dwEventID;
        event.hasSid = lpUserSid != nullptr;
        event.rawDataSize = dwDataSize;
        event.hasRawData = lpRawData != nullptr;
        event.source = rec->what;
        for (const auto& s : strings) {
            event.strings.push_back(s.value_or(""));  // a NULL string shows as empty
        }
        event.thread = t_threadId;
        w.events.push_back(event);
    }
    return call.ReturnBool(error);
}
