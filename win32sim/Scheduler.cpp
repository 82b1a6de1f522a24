// The scheduler: which product thread may run when, the runs of main on its thread (the
// processes), the clock's steps, and the breakpoints. The service thread and Wine's control
// thread are the dispatcher's (Dispatcher.cpp); they block and wake through the same calls.
//
// How the scheduler keeps deterministic mode deterministic:
//   - A thread becomes "running" only by the hand of whoever wakes it (the test's driving call,
//     or a product thread that hands it a lock or a control), never by itself. So when Settle()
//     sees no running thread, nothing can start again until the next driving call.
//   - A queued control is delivered by waking the dispatcher on the main thread alone; the
//     service thread is not touched, so it stays asleep or parked where it was. SendControl
//     settles, so the handler has run to its end (or blocked) before SendControl returns.
//   - A clock step wakes one sleeper at a time, the earliest deadline first (ties in the order
//     the threads went to sleep), sets the clock to that deadline, and settles before waking
//     the next; the clock reaches the step's target only after the last of them has blocked.
//   - Breakpoint predicates are test code, so they never run on a product thread: in
//     deterministic mode the test thread runs them inside Settle, in free-running mode the
//     platform's checker thread does, while the product thread that made the call waits.
//   - When the world ends, every wait in the platform gives up: a product thread that would
//     block is unwound with ThreadEnd (main after the service thread, so that main's objects
//     outlive it), as the end of a process ends its threads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "Internal.h"

namespace sim {
namespace detail {

thread_local ThreadRec* t_thread = nullptr;
thread_local int t_threadId = 0;
thread_local ProcessRun* t_run = nullptr;

namespace {
thread_local char t_token;

// How long Settle lets one product thread run without blocking before it gives up.
constexpr auto kSettleLimit = std::chrono::seconds(30);
}  // namespace

const void* ThreadToken()
{
    return &t_token;
}

namespace {

void MainBody(World::Impl* w, ThreadRec* t, ProcessRun* run, World::MainFn fn)
{
    t_thread = t;
    t_threadId = 1;
    t_run = run;
    int rc = 0;
    bool returned = false;
    try {
        rc = fn(static_cast<int>(run->args.size()), run->argv.data());
        returned = true;
    } catch (const ThreadEnd&) {
    }
    Locked l;
    run->mainEnded = true;
    run->mainReturned = returned;
    run->exitCode = rc;
    w->EndProcess(run);
    // A service thread held in its final report goes on now that main is gone.
    if (run->serviceHeld) {
        run->serviceHeld = false;
        w->Wake(run->service);
    }
    t->state = ThreadState::Ended;
    w->cv.notify_all();
    // The thread (and its stack) lives on until the world ends, so that a use of main's
    // locals after main returned is reported as such.
    w->cv.wait(l.lock(), [&] { return w->shutdown; });
}

}  // namespace

}  // namespace detail

using namespace detail;

// ---- Impl ---------------------------------------------------------------------------------

void World::Impl::Wake(ThreadRec* t)
{
    if (t->run != nullptr && t->run->killed) {
        return;  // its process has ended: nothing runs it again
    }
    t->state = ThreadState::Running;
    t->where.clear();
    cv.notify_all();
}

bool World::Impl::Block(Lock& lock, ThreadRec* t, const std::string& where)
{
    t->state = ThreadState::Blocked;
    t->where = where;
    cv.notify_all();
    cv.wait(lock, [&] { return t->state == ThreadState::Running || shutdown; });
    if (t->state != ThreadState::Running) {
        t->state = ThreadState::Running;
        return false;
    }
    return true;
}

void World::Impl::EndIfDying(Lock& lock)
{
    ThreadRec* t = t_thread;
    if (!shutdown || t == nullptr || std::uncaught_exceptions() != 0) {
        return;
    }
    // Main unwinds only after the service thread has ended, so that the objects main owns
    // outlive every use the service thread makes of them.
    ProcessRun* run = t->run;
    if (run != nullptr && t == run->main && run->service != nullptr) {
        cv.wait(lock, [&] { return OtherThreadsEnded(run); });
        HideEnd();  // an ordering ThreadSanitizer is to see
        run->serviceEnded.load(std::memory_order_acquire);
        HideBegin();
    }
    throw ThreadEnd{};
}

bool World::Impl::AnyRunning() const
{
    for (const auto& t : threads) {
        if (t->state == ThreadState::Running) {
            return true;
        }
    }
    return false;
}

void World::Impl::Settle(Lock& lock)
{
    if (mode == Mode::FreeRunning) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        RunChecks(lock);
        if (!AnyRunning() && checks.empty()) {
            return;
        }
        cv.wait_for(lock, std::chrono::milliseconds(50));
        if (std::chrono::steady_clock::now() - start > kSettleLimit) {
            for (const auto& t : threads) {
                if (t->state == ThreadState::Running) {
                    Fatal(
                        "the %s thread has run for 30 s without blocking in the platform "
                        "(its last platform call: %s)",
                        t->id == 1 ? "main" : t->id == 2 ? "service" : "control",
                        t->lastCall.c_str());
                }
            }
            Fatal("breakpoint checks did not complete");
        }
    }
}

void World::Impl::Advance(Lock& lock, uint64_t ms)
{
    if (mode == Mode::FreeRunning) {
        now += ms;
        return;
    }
    const uint64_t target = now + ms;
    Settle(lock);
    for (;;) {
        auto next = sleepers.end();
        for (auto it = sleepers.begin(); it != sleepers.end(); ++it) {
            if (it->deadline <= target &&
                (next == sleepers.end() || it->deadline < next->deadline ||
                 (it->deadline == next->deadline && it->seq < next->seq))) {
                next = it;
            }
        }
        if (next == sleepers.end()) {
            break;
        }
        ThreadRec* t = next->thread;
        if (next->deadline > now) {
            now = next->deadline;
        }
        sleepers.erase(next);
        Wake(t);
        Settle(lock);
    }
    now = target;
}

void World::Impl::RunChecks(Lock& lock)
{
    while (!checks.empty()) {
        PendingCheck* check = checks.front();
        checks.pop_front();
        std::vector<std::pair<int, std::function<bool(const Call&)>>> candidates;
        for (const auto& bp : breakpoints) {
            if (!bp->fired && !bp->cancelled && bp->fn == check->call.fn &&
                bp->after == check->after) {
                candidates.emplace_back(bp->id, bp->match);
            }
        }
        const Call call = check->call;
        int matched = 0;
        lock.unlock();
        for (const auto& candidate : candidates) {
            if (!candidate.second || candidate.second(call)) {
                matched = candidate.first;
                break;
            }
        }
        lock.lock();
        Breakpoint* bp = matched != 0 ? breakpoints[matched - 1].get() : nullptr;
        if (bp != nullptr && !bp->fired && !bp->cancelled) {
            bp->fired = true;
            bp->parked = check->thread;
            check->thread->parkedAt = bp->id;
            check->thread->where = "parked at breakpoint " + std::to_string(bp->id);
        } else {
            Wake(check->thread);
        }
        check->done = true;
        cv.notify_all();
    }
}

void World::Impl::Park(Lock& lock, Breakpoint* bp)
{
    ThreadRec* t = t_thread;
    bp->fired = true;
    bp->parked = t;
    t->parkedAt = bp->id;
    Block(lock, t, "parked at breakpoint " + std::to_string(bp->id));
    t->parkedAt = 0;
    bp->parked = nullptr;
}

void World::Impl::Breakpoints(Lock& lock, size_t callIndex, bool after)
{
    ThreadRec* t = t_thread;
    if (t == nullptr || shutdown || breakpoints.empty()) {
        return;
    }
    const Call call = calls[callIndex];
    std::vector<Breakpoint*> candidates;
    bool predicates = false;
    for (const auto& bp : breakpoints) {
        if (!bp->fired && !bp->cancelled && bp->fn == call.fn && bp->after == after) {
            candidates.push_back(bp.get());
            predicates = predicates || static_cast<bool>(bp->match);
        }
    }
    if (candidates.empty()) {
        return;
    }
    if (!predicates) {
        Park(lock, candidates.front());
        return;
    }
    // Predicates are test code: they run on the test thread (in Settle) in deterministic
    // mode, on the platform's checker thread in free-running mode, while this thread waits.
    PendingCheck check;
    check.thread = t;
    check.call = call;
    check.after = after;
    checks.push_back(&check);
    t->state = ThreadState::Blocked;
    t->where = "waiting for a breakpoint check";
    cv.notify_all();
    cv.wait(lock, [&] { return check.done || shutdown; });
    if (!check.done) {
        checks.erase(std::find(checks.begin(), checks.end(), &check));
        t->state = ThreadState::Running;
        return;
    }
    if (t->parkedAt != 0) {
        Breakpoint* bp = breakpoints[t->parkedAt - 1].get();
        cv.wait(lock, [&] { return t->state == ThreadState::Running || shutdown; });
        t->state = ThreadState::Running;
        t->parkedAt = 0;
        bp->parked = nullptr;
    }
}

ProcessRun* World::Impl::NewRun(bool scm, const std::vector<std::string>& args)
{
    auto run = std::make_unique<ProcessRun>();
    run->scm = scm;
    run->args.push_back(modulePath);
    run->args.insert(run->args.end(), args.begin(), args.end());
    for (std::string& arg : run->args) {
        run->argv.push_back(arg.data());
    }
    run->argv.push_back(nullptr);
    runs.push_back(std::move(run));
    return runs.back().get();
}

ThreadRec* World::Impl::NewThread(int id, ProcessRun* run)
{
    auto t = std::make_unique<ThreadRec>();
    t->id = id;
    t->run = run;
    t->state = ThreadState::Running;
    threads.push_back(std::move(t));
    return threads.back().get();
}

// Starts a process whose main runs on a thread of its own, and settles. `scm`: the control
// manager started it, so that the controls the test sends go to it.
void detail::StartMain(World::Impl* impl, World::MainFn main, const std::vector<std::string>& args,
                       bool scm)
{
    ProcessRun* run;
    ThreadRec* t;
    {
        Locked l;
        run = l.w.NewRun(scm, args);
        t = l.w.NewThread(1, run);
        run->main = t;
        l.w.lastMainRun = run;
        if (scm) {
            l.w.lastScmRun = run;
        }
    }
    // After everything the earlier processes did (the thread's creation passes it on).
    impl->processEdge.load(std::memory_order_acquire);
    std::thread thread(MainBody, impl, t, run, main);
    Locked l;
    t->thread = std::move(thread);
    l.w.Settle(l.lock());
}

// ---- World ---------------------------------------------------------------------------------

void World::Impl::Kill(ProcessRun* run)
{
    if (run == nullptr || run->killed) {
        return;
    }
    run->killed = true;
    run->mainEnded = true;
    run->exitCode = 1;
    run->dispatching = false;
    run->serviceRunEnded = true;
    if (run->statusHandle != nullptr) {
        handles[reinterpret_cast<uintptr_t>(run->statusHandle)].open = false;
    }
    EndProcess(run);
    cv.notify_all();
}

void World::KillLastProcess()
{
    Locked l;
    l.w.Kill(l.w.lastMainRun);
    l.w.Settle(l.lock());
}

void World::RunMainThread(MainFn main, const std::vector<std::string>& args)
{
    StartMain(m_impl.get(), main, args, false);
}

int World::RunConsole(MainFn main, const std::vector<std::string>& args)
{
    ProcessRun* run;
    {
        Locked l;
        run = l.w.NewRun(false, args);
        l.w.lastMainRun = run;
    }
    m_impl->processEdge.load(std::memory_order_acquire);  // after the earlier processes
    ProcessRun* saved = t_run;
    t_run = run;
    const int rc = main(static_cast<int>(run->args.size()), run->argv.data());
    t_run = saved;
    Locked l;
    run->mainEnded = true;
    run->mainReturned = true;
    run->exitCode = rc;
    l.w.EndProcess(run);
    return rc;
}

bool World::MainReturned() const
{
    Locked l;
    return l.w.lastMainRun != nullptr && l.w.lastMainRun->mainReturned;
}

int World::MainExitCode() const
{
    Locked l;
    return l.w.lastMainRun != nullptr ? l.w.lastMainRun->exitCode : 0;
}

int World::WaitMainExit()
{
    Locked l;
    ProcessRun* run = l.w.lastMainRun;
    if (run == nullptr) {
        std::fprintf(stderr, "win32sim: WaitMainExit with no main started\n");
        return -1;
    }
    if (l.w.mode == Mode::Deterministic) {
        l.w.Settle(l.lock());
    } else {
        l.w.cv.wait_for(l.lock(), std::chrono::seconds(10), [&] { return run->mainEnded; });
    }
    if (!run->mainEnded) {
        std::fprintf(stderr, "win32sim: WaitMainExit: main has not returned (%s)\n",
                     run->main != nullptr && !run->main->where.empty() ? run->main->where.c_str()
                                                                       : "running");
        return -1;
    }
    return run->exitCode;
}

bool World::RunUntilMainReturns(DWORD maxMs, DWORD stepMs)
{
    if (GetMode() == Mode::FreeRunning) {
        return WaitUntil([this] { return MainReturned(); }, static_cast<int>(maxMs));
    }
    if (stepMs == 0) {
        stepMs = 1;
    }
    Settle();
    DWORD spent = 0;
    while (!MainReturned()) {
        if (spent >= maxMs) {
            return false;
        }
        const DWORD step = std::min(stepMs, maxMs - spent);
        AdvanceClock(step);
        spent += step;
    }
    return true;
}

void World::Settle()
{
    Locked l;
    l.w.Settle(l.lock());
}

bool World::WaitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    Locked l;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (l.w.mode == Mode::Deterministic) {
            l.w.RunChecks(l.lock());
        }
        if (pred()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        l.w.cv.wait_for(l.lock(), std::chrono::milliseconds(2));
    }
}

int World::BreakAt(const std::string& fn, std::function<bool(const Call&)> match, bool after)
{
    Locked l;
    auto bp = std::make_unique<Breakpoint>();
    bp->id = static_cast<int>(l.w.breakpoints.size()) + 1;
    bp->fn = fn;
    bp->match = std::move(match);
    bp->after = after;
    l.w.breakpoints.push_back(std::move(bp));
    return l.w.breakpoints.back()->id;
}

bool World::IsParked(int breakpoint) const
{
    Locked l;
    if (breakpoint < 1 || breakpoint > static_cast<int>(l.w.breakpoints.size())) {
        return false;
    }
    return l.w.breakpoints[breakpoint - 1]->parked != nullptr;
}

void World::Resume(int breakpoint)
{
    Locked l;
    if (breakpoint < 1 || breakpoint > static_cast<int>(l.w.breakpoints.size())) {
        return;
    }
    Breakpoint* bp = l.w.breakpoints[breakpoint - 1].get();
    if (!bp->fired) {
        bp->cancelled = true;  // resumed before it fired: it never will
    }
    if (bp->parked != nullptr) {
        l.w.Wake(bp->parked);
    }
    l.w.Settle(l.lock());
}

}  // namespace sim
