// The error-report library as the native build sees it: each report is kept, in order, and
// the caller's last error is left as it was.
#include "KVerror.h"

#include "Internal.h"

namespace sim {

using namespace detail;

// ---- The test's side ------------------------------------------------------------------------

std::vector<ErrorReport> World::ErrorReports() const
{
    Locked l;
    return l.w.errors;
}

std::vector<std::string> World::ErrorMessages() const
{
    Locked l;
    std::vector<std::string> messages;
    for (const ErrorReport& report : l.w.errors) {
        messages.push_back(report.message);
    }
    return messages;
}

}  // namespace sim

using namespace sim::detail;

extern "C" void WINAPI KVerror_OutputToFile(const char* pszSource, int nCode, int nLevel,
                                            int nCount, const char* pszMessage)
{
    const std::optional<std::string> source = ReadString(pszSource);
    const std::optional<std::string> message = ReadString(pszMessage);
    ApiCall call("KVerror_OutputToFile");
    call.Begin({Quote(source), SNum(nCode), SNum(nLevel), SNum(nCount), Quote(message)});
    DWORD error = 0;
    if (!call.Planned(&error)) {  // a planned failure loses the report, silently
        sim::ErrorReport report;
        report.source = source.value_or("");
        report.a = nCode;
        report.b = nLevel;
        report.c = nCount;
        report.message = message.value_or("");
        report.thread = t_threadId;
        call.w.errors.push_back(report);
    }
    call.Leave();
    call.After();
}
