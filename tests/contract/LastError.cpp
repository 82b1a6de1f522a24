// The thread's last error: one for each thread, kept across Sleep.
#include <cstring>
#include <string>
#include <vector>

#include "Cases.h"

namespace contract {
namespace {

// Two threads set different last errors, 1111 and 2222, and each reads its own back after
// sleeping, which shows that neither disturbs the other.
std::string LastErrorPerThread(Fixture& fx)
{
    SetLastError(1111);
    DWORD other = 0;
    DWORD otherAtStart = 0;
    fx.OnOtherThread([&] {
        // Read before anything else on this thread; 0 shows that 1111 was not carried over.
        otherAtStart = GetLastError();
        SetLastError(2222);
        Sleep(10);
        HKEY h = NULL;
        // Registry functions return their error code, so this failed open is expected to leave
        // 2222 in place.
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kHklmProbe + "\\Missing").c_str(), 0, KEY_READ, &h);
        other = GetLastError();
    });
    const DWORD here = GetLastError();
    Sleep(0);
    Sleep(10);
    return "this thread: " + Num(here) + ", after Sleep " + Num(GetLastError()) +
           "; the other at its start: " + Num(otherAtStart) +
           ", after Sleep and a failed open: " + Num(other);
}

}  // namespace

std::vector<Case> LastErrorCases()
{
    return {
        {"the last error per thread across Sleep and registry calls", Mark::None,
         LastErrorPerThread,
         "this thread: 1111, after Sleep 1111; the other at its start: 0, after Sleep and a failed "
         "open: 2222",
         nullptr, ""},
    };
}

}  // namespace contract
