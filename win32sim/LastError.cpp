// kernel32: the thread's last error, one for each thread.
#include "Internal.h"

namespace sim {
namespace detail {

thread_local DWORD t_lastError = 0;

}  // namespace detail
}  // namespace sim

using namespace sim::detail;

DWORD WINAPI GetLastError(void)
{
    const DWORD error = t_lastError;
    ApiCall call("GetLastError");
    call.Begin({});
    call.Result(Num(error));
    call.Leave();
    call.After();
    return error;
}

void WINAPI SetLastError(DWORD dwErrCode)
{
    ApiCall call("SetLastError");
    call.Begin({Num(dwErrCode)});
    call.Leave();
    t_lastError = dwErrCode;
    call.After();
}
