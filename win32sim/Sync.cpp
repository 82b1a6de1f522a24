// kernel32: critical sections and interlocked operations.
//
// A critical section is granted by the platform's own bookkeeping (owner, recursion count,
// waiters in arrival order), so that the scheduler sees a waiting thread as blocked. Each one
// also has a real mutex that its owner holds from the grant (count 0 to 1) to the release
// (1 to 0), taken and released outside the hidden region: that is the ordering
// ThreadSanitizer sees between the threads that share the lock, and the only one.
#include "Internal.h"

namespace sim {

using namespace detail;

// ---- The test's side ------------------------------------------------------------------------

int World::LiveCriticalSections() const
{
    Locked l;
    int live = 0;
    for (const auto& cs : l.w.critsecs) {
        live += cs->deleted ? 0 : 1;
    }
    return live;
}

}  // namespace sim

using namespace sim::detail;

namespace {

CritSec* Known(sim::World::Impl& w, CritSec* cs, const char* fn)
{
    if (cs == nullptr || w.knownCritsecs.count(cs) == 0) {
        Fatal("%s on a critical section that was never initialised", fn);
    }
    return cs;
}

std::string Render(const CritSec* cs)
{
    return "cs" + std::to_string(cs->n);
}

}  // namespace

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    if (lpCriticalSection == nullptr) {
        Fatal("InitializeCriticalSection(NULL)");
    }
    ApiCall call("InitializeCriticalSection");
    auto owned = std::make_unique<CritSec>();
    CritSec* cs = owned.get();
    cs->n = static_cast<int>(call.w.critsecs.size()) + 1;
    call.w.critsecs.push_back(std::move(owned));
    call.w.knownCritsecs.insert(cs);
    call.Begin({Render(cs)});
    call.Leave();
    lpCriticalSection->Impl = cs;
    call.After();
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    CritSec* cs = static_cast<CritSec*>(lpCriticalSection->Impl);
    ApiCall call("DeleteCriticalSection");
    Known(call.w, cs, "DeleteCriticalSection");
    call.Begin({Render(cs)});
    if (cs->deleted) {
        Fatal("DeleteCriticalSection on %s, which was already deleted", Render(cs).c_str());
    }
    // The record stays, so that a later use is reported rather than undefined.
    cs->deleted = true;
    call.Leave();
    call.After();
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    CritSec* cs = static_cast<CritSec*>(lpCriticalSection->Impl);
    ApiCall call("EnterCriticalSection");
    sim::World::Impl& w = call.w;
    Known(w, cs, "EnterCriticalSection");
    call.Begin({Render(cs)});
    if (cs->deleted && !w.shutdown) {
        Fatal("EnterCriticalSection on %s after it was deleted", Render(cs).c_str());
    }
    const void* me = ThreadToken();
    bool lockReal = false;
    if (cs->owner == me) {
        cs->count++;
    } else if (cs->owner == nullptr) {
        cs->owner = me;
        cs->count = 1;
        lockReal = true;
    } else {
        CsWaiter waiter;
        waiter.token = me;
        waiter.thread = t_thread;
        cs->waiters.push_back(&waiter);
        if (t_thread != nullptr) {
            w.Block(call.lock(), t_thread, "in EnterCriticalSection(" + Render(cs) + ")");
        } else {
            w.cv.wait(call.lock(), [&] { return waiter.granted || w.shutdown; });
        }
        if (!waiter.granted) {
            for (auto it = cs->waiters.begin(); it != cs->waiters.end(); ++it) {
                if (*it == &waiter) {
                    cs->waiters.erase(it);
                    break;
                }
            }
            w.EndIfDying(call.lock());
            call.Leave();  // unwinding at the end of the test: go on without the lock
            return;
        }
        lockReal = true;
    }
    call.Leave();
    if (lockReal) {
        cs->real.lock();
    }
    call.After();
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    CritSec* cs = static_cast<CritSec*>(lpCriticalSection->Impl);
    ApiCall call("LeaveCriticalSection");
    sim::World::Impl& w = call.w;
    Known(w, cs, "LeaveCriticalSection");
    call.Begin({Render(cs)});
    if (cs->owner != ThreadToken()) {
        if (w.shutdown) {
            return;
        }
        Fatal("LeaveCriticalSection on %s by a thread that does not own it", Render(cs).c_str());
    }
    if (cs->deleted && !w.shutdown) {
        Fatal("LeaveCriticalSection on %s after it was deleted", Render(cs).c_str());
    }
    if (cs->count > 1) {
        cs->count--;
        call.Leave();
        call.After();
        return;
    }
    // Still the owner in the bookkeeping while the real mutex is released.
    call.Unlock();
    cs->real.unlock();
    call.Relock();
    cs->count = 0;
    cs->owner = nullptr;
    if (!cs->waiters.empty()) {
        CsWaiter* next = cs->waiters.front();
        cs->waiters.pop_front();
        cs->owner = next->token;
        cs->count = 1;
        next->granted = true;
        if (next->thread != nullptr) {
            w.Wake(next->thread);
        } else {
            w.cv.notify_all();
        }
    }
    call.Leave();
    call.After();
}

// The operations themselves run outside the hidden region, so that ThreadSanitizer sees them
// as the atomic accesses they are.
namespace {

template <typename Op>
LONG Interlocked(const char* fn, std::vector<std::string> args, Op op)
{
    ApiCall call(fn);
    call.Begin(std::move(args));
    call.Leave();
    const LONG result = op();
    call.Relock();
    call.Result(SNum(result));
    call.Leave();
    call.After();
    return result;
}

}  // namespace

LONG WINAPI InterlockedExchange(LONG volatile* Target, LONG Value)
{
    return Interlocked("InterlockedExchange", {Ptr(const_cast<LONG*>(Target)), SNum(Value)},
                       [&] { return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST); });
}

LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand)
{
    return Interlocked("InterlockedCompareExchange",
                       {Ptr(const_cast<LONG*>(Destination)), SNum(Exchange), SNum(Comperand)}, [&] {
                           LONG expected = Comperand;
                           __atomic_compare_exchange_n(Destination, &expected, Exchange, false,
                                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
                           return expected;
                       });
}

LONG WINAPI InterlockedExchangeAdd(LONG volatile* Addend, LONG Value)
{
    return Interlocked("InterlockedExchangeAdd", {Ptr(const_cast<LONG*>(Addend)), SNum(Value)},
                       [&] { return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST); });
}

LONG WINAPI InterlockedIncrement(LONG volatile* Addend)
{
    return Interlocked("InterlockedIncrement", {Ptr(const_cast<LONG*>(Addend))},
                       [&] { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); });
}

LONG WINAPI InterlockedDecrement(LONG volatile* Addend)
{
    return Interlocked("InterlockedDecrement", {Ptr(const_cast<LONG*>(Addend))},
                       [&] { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); });
}
