// The event log: an event source and its reports.
#include <cstring>
#include <string>
#include <vector>

#include "Cases.h"

namespace contract {
namespace {

std::string EventSource(Fixture&)
{
    SetLastError(0);
    HANDLE h = RegisterEventSourceA(NULL, kProbeService);
    const std::string registered = h != NULL ? "handle" : "NULL err=" + Err();
    SetLastError(0);
    const BOOL reported =
        h != NULL ? ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 1, NULL, 0, 0, NULL, NULL)
                  : FALSE;
    const std::string report = "ret=" + Num(reported) + " err=" + Err();
    const BOOL deregistered = h != NULL ? DeregisterEventSource(h) : FALSE;
    return "register: " + registered + "; report without strings: " + report +
           "; deregister: ret=" + Num(deregistered);
}

}  // namespace

std::vector<Case> EventLogCases()
{
    return {
        {"RegisterEventSourceA for an unregistered name, ReportEventA, DeregisterEventSource",
         Mark::None, EventSource,
         "register: handle; report without strings: ret=1 err=0; deregister: ret=1", nullptr, ""},
    };
}

}  // namespace contract
