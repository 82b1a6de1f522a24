// kernel32: Sleep and the tick count, and the simulated clock that the test moves on.
#include <thread>

#include "Internal.h"

namespace sim {

using namespace detail;

// ---- The test's side ------------------------------------------------------------------------

void World::AdvanceClock(DWORD ms)
{
    Locked l;
    l.w.Advance(l.lock(), ms);
}

uint64_t World::Now() const
{
    Locked l;
    return l.w.now;
}

}  // namespace sim

using namespace sim::detail;

// Deterministic mode: the thread sleeps until the test's clock reaches its deadline.
// Free-running: the clock moves on by the sleep and the thread only yields. A thread that
// the scheduler does not know (the test thread in a console run) lets the time pass itself.
void WINAPI Sleep(DWORD dwMilliseconds)
{
    ApiCall call("Sleep");
    call.Begin({Num(dwMilliseconds)});
    sim::World::Impl& w = call.w;
    ThreadRec* t = t_thread;
    if (t == nullptr) {
        if (dwMilliseconds != INFINITE) {
            w.Advance(call.lock(), dwMilliseconds);
        }
    } else if (w.mode == sim::Mode::FreeRunning && dwMilliseconds != INFINITE) {
        w.now += dwMilliseconds;
        call.Unlock();
        std::this_thread::yield();
        call.Relock();
        w.EndIfDying(call.lock());
    } else if (dwMilliseconds != 0) {
        Sleeper sleeper;
        sleeper.deadline = dwMilliseconds == INFINITE ? UINT64_MAX : w.now + dwMilliseconds;
        sleeper.seq = ++w.sleepSeq;
        sleeper.thread = t;
        w.sleepers.push_back(sleeper);
        if (!w.Block(call.lock(), t, "in Sleep(" + Num(dwMilliseconds) + ")")) {
            for (auto it = w.sleepers.begin(); it != w.sleepers.end(); ++it) {
                if (it->seq == sleeper.seq) {
                    w.sleepers.erase(it);
                    break;
                }
            }
            w.EndIfDying(call.lock());
        }
    }
    call.Leave();
    call.After();
}

DWORD WINAPI GetTickCount(void)
{
    ApiCall call("GetTickCount");
    call.Begin({});
    const DWORD ticks = static_cast<DWORD>(call.w.now);
    call.Result(Num(ticks));
    call.Leave();
    call.After();
    return ticks;
}
