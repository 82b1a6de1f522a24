// The simulated machine: its state, the record of calls, the failure plan and the scheduler.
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
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Internal.h"

#ifndef TOVRIN_MESSAGE_TABLE
#define TOVRIN_MESSAGE_TABLE ""
#endif

namespace sim {
namespace detail {

thread_local ThreadRec* t_thread = nullptr;
thread_local int t_threadId = 0;
thread_local ProcessRun* t_run = nullptr;
thread_local DWORD t_lastError = 0;

namespace {
thread_local char t_token;
World* g_world = nullptr;

// How long Settle lets one product thread run without blocking before it gives up.
constexpr auto kSettleLimit = std::chrono::seconds(30);
// How long the end of a test waits for the product's threads to end.
constexpr auto kEndLimit = std::chrono::seconds(5);
}  // namespace

const void* ThreadToken()
{
    return &t_token;
}

void Fatal(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::fputs("win32sim: ", stderr);
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    va_end(ap);
    std::abort();
}

World::Impl& W()
{
    if (g_world == nullptr) {
        Fatal("a platform function was called with no World");
    }
    return g_world->impl();
}

Locked::Locked() : w(W())
{
    HideBegin();
    m_hidden = true;
    m_lock = Lock(w.mu);
}

Locked::~Locked()
{
    Unlock();
}

void Locked::Unlock()
{
    if (m_lock.owns_lock()) {
        m_lock.unlock();
    }
    if (m_hidden) {
        HideEnd();
        m_hidden = false;
    }
}

void Locked::Relock()
{
    if (!m_hidden) {
        HideBegin();
        m_hidden = true;
    }
    if (!m_lock.owns_lock()) {
        m_lock.lock();
    }
}

ApiCall::ApiCall(const char* fn) : w(W()), m_fn(fn) {}

void ApiCall::Begin(std::vector<std::string> args)
{
    Call call;
    call.fn = m_fn;
    call.args = std::move(args);
    call.thread = t_threadId;
    call.time = w.now;
    m_index = w.calls.size();
    w.calls.push_back(std::move(call));
    if (t_thread != nullptr) {
        t_thread->lastCall = m_fn;
    }
    w.Breakpoints(lock(), m_index, false);
}

void ApiCall::Arg(size_t i, std::string text)
{
    w.calls[m_index].args.at(i) = std::move(text);
}

void ApiCall::Result(std::string text)
{
    w.calls[m_index].result = std::move(text);
}

bool ApiCall::Planned(DWORD* error)
{
    return w.Planned(m_fn, error);
}

BOOL ApiCall::ReturnBool(DWORD error)
{
    Result(error == 0 ? "1" : "0");
    Leave();
    if (error != 0) {
        t_lastError = error;
    }
    After();
    return error == 0 ? TRUE : FALSE;
}

void ApiCall::After()
{
    Relock();
    w.Breakpoints(lock(), m_index, true);
    Unlock();
}

std::optional<std::string> ReadString(const char* p)
{
    if (p == nullptr) {
        return std::nullopt;
    }
    return std::string(p);
}

std::string Quote(const std::optional<std::string>& s)
{
    return s ? "\"" + *s + "\"" : "NULL";
}

std::string Num(uint64_t v)
{
    return std::to_string(v);
}

std::string SNum(int64_t v)
{
    return std::to_string(v);
}

std::string Ptr(const void* p)
{
    return p == nullptr ? "NULL" : "&";
}

std::string Lower(const std::string& s)
{
    std::string r = s;
    for (char& c : r) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return r;
}

bool EqualNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && Lower(a) == Lower(b);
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

void ServiceBody(World::Impl* w, ThreadRec* t, ProcessRun* run)
{
    t_thread = t;
    t_threadId = 2;
    t_run = run;
    try {
        run->serviceMain(1, run->serviceArgv);
    } catch (const ThreadEnd&) {
    }
    bool registered;
    {
        Locked l;
        registered = run->handler != nullptr;
    }
    // Without a handler the dispatcher returns when ServiceMain does: order that return
    // after everything ServiceMain did.
    if (!registered) {
        run->edge.store(1, std::memory_order_release);
    }
    Locked l;
    run->serviceMainReturned = true;
    t->state = ThreadState::Ended;
    if (!registered && run->dispatcherWaiting) {
        run->dispatcherWaiting = false;
        w->Wake(run->main);
    }
    w->cv.notify_all();
    w->cv.wait(l.lock(), [&] { return w->shutdown; });
}

}  // namespace detail

using namespace detail;

// ---- Impl ---------------------------------------------------------------------------------

void* World::Impl::NewHandle(const std::string& kind, const std::string& what)
{
    HandleRec rec;
    rec.n = nextHandle++;
    rec.kind = kind;
    rec.what = what;
    const uintptr_t value = 0x10000u + static_cast<uintptr_t>(rec.n) * 8u;
    handles[value] = rec;
    return reinterpret_cast<void*>(value);
}

HandleRec* World::Impl::FindHandle(const void* h, const char* kind)
{
    auto it = handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == handles.end() || !it->second.open) {
        return nullptr;
    }
    if (kind != nullptr && it->second.kind != kind) {
        return nullptr;
    }
    return &it->second;
}

std::string World::Impl::RenderHandle(const void* h) const
{
    if (h == nullptr) {
        return "NULL";
    }
    if (const char* root = PredefinedKeyName(h)) {
        return root;
    }
    auto it = handles.find(reinterpret_cast<uintptr_t>(h));
    if (it != handles.end()) {
        return "h" + std::to_string(it->second.n);
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
    return buf;
}

bool World::Impl::Planned(const std::string& fn, DWORD* error)
{
    bool hit = false;
    for (PlannedFailure& planned : failures) {
        if (planned.failure.fn != fn) {
            continue;
        }
        planned.count++;
        if (!hit && (planned.failure.nth == 0 || planned.count == planned.failure.nth)) {
            hit = true;
            *error = planned.failure.error;
        }
    }
    return hit;
}

void World::Impl::Wake(ThreadRec* t)
{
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
        cv.wait(lock, [&] { return run->service->state == ThreadState::Ended; });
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
                        t->id == 1 ? "main" : "service", t->lastCall.c_str());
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

// ---- Records -------------------------------------------------------------------------------

std::string Call::Text() const
{
    std::string text = fn + "(";
    for (size_t i = 0; i < args.size(); i++) {
        text += (i == 0 ? "" : ", ") + args[i];
    }
    text += ")";
    if (!result.empty()) {
        text += " = " + result;
    }
    return text;
}

// ---- World ---------------------------------------------------------------------------------

World::World(Mode mode)
{
    if (g_world != nullptr) {
        Fatal("a second World was made while one exists: one World at a time");
    }
    m_impl = std::make_unique<Impl>();
    m_impl->mode = mode;
    for (const char* name : {"HKLM", "HKCU", "HKCR", "HKU"}) {
        auto root = std::make_unique<Key>();
        root->name = name;
        m_impl->roots.push_back(std::move(root));
    }
    std::ifstream table(TOVRIN_MESSAGE_TABLE, std::ios::binary);
    m_impl->messageTable.assign(std::istreambuf_iterator<char>(table),
                                std::istreambuf_iterator<char>());
    g_world = this;
    if (mode == Mode::FreeRunning) {
        m_impl->checker = std::thread([impl = m_impl.get()] {
            Locked l;
            while (!impl->shutdown) {
                impl->RunChecks(l.lock());
                impl->cv.wait(l.lock(), [&] { return impl->shutdown || !impl->checks.empty(); });
            }
        });
    }
}

World::~World()
{
    Impl& w = *m_impl;
    std::vector<std::thread> joins;
    {
        Locked l;
        w.shutdown = true;
        w.cv.notify_all();
        const auto start = std::chrono::steady_clock::now();
        auto ended = [&] {
            for (const auto& t : w.threads) {
                if (t->state != ThreadState::Ended) {
                    return false;
                }
            }
            return true;
        };
        while (!ended()) {
            w.cv.wait_for(l.lock(), std::chrono::milliseconds(20));
            if (std::chrono::steady_clock::now() - start > kEndLimit) {
                for (const auto& t : w.threads) {
                    if (t->state != ThreadState::Ended) {
                        Fatal(
                            "the %s thread did not end when the test ended (%s; its last "
                            "platform call: %s)",
                            t->id == 1 ? "main" : "service",
                            t->where.empty() ? "running" : t->where.c_str(), t->lastCall.c_str());
                    }
                }
            }
        }
        for (const auto& t : w.threads) {
            if (t->thread.joinable()) {
                joins.push_back(std::move(t->thread));
            }
        }
    }
    for (std::thread& t : joins) {
        t.join();
    }
    if (w.checker.joinable()) {
        w.checker.join();
    }
    g_world = nullptr;
}

World& World::Current()
{
    if (g_world == nullptr) {
        Fatal("World::Current() with no World");
    }
    return *g_world;
}

Mode World::GetMode() const
{
    return m_impl->mode;
}

void World::Fail(const Failure& failure)
{
    Locked l;
    l.w.failures.push_back({failure, 0});
}

void World::Fail(const std::string& fn, int nth, DWORD error)
{
    Fail(Failure{fn, nth, error});
}

namespace {

// Starts a process whose main runs on a thread of its own, and settles. `scm`: the control
// manager started it, so that the controls the test sends go to it.
void StartMain(World::Impl* impl, World::MainFn main, const std::vector<std::string>& args,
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
    std::thread thread(MainBody, impl, t, run, main);
    Locked l;
    t->thread = std::move(thread);
    l.w.Settle(l.lock());
}

}  // namespace

void World::LaunchService(MainFn main, const std::vector<std::string>& args)
{
    StartMain(m_impl.get(), main, args, true);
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
    ProcessRun* saved = t_run;
    t_run = run;
    const int rc = main(static_cast<int>(run->args.size()), run->argv.data());
    t_run = saved;
    Locked l;
    run->mainEnded = true;
    run->mainReturned = true;
    run->exitCode = rc;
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

void World::SendControl(DWORD control)
{
    Locked l;
    ProcessRun* run = l.w.lastScmRun;
    if (run == nullptr || run->mainEnded || run->serviceRunEnded) {
        return;
    }
    run->controls.push_back(control);
    if (run->handler != nullptr && run->dispatcherWaiting) {
        run->dispatcherWaiting = false;
        l.w.Wake(run->main);
    }
    l.w.Settle(l.lock());
}

void World::AdvanceClock(DWORD ms)
{
    Locked l;
    l.w.Advance(l.lock(), ms);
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

uint64_t World::Now() const
{
    Locked l;
    return l.w.now;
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

std::vector<Call> World::Calls() const
{
    Locked l;
    return l.w.calls;
}

std::vector<Call> World::Calls(const std::string& fn) const
{
    Locked l;
    std::vector<Call> calls;
    for (const Call& call : l.w.calls) {
        if (call.fn == fn) {
            calls.push_back(call);
        }
    }
    return calls;
}

std::vector<std::string> World::CallNames() const
{
    Locked l;
    std::vector<std::string> names;
    for (const Call& call : l.w.calls) {
        names.push_back(call.fn);
    }
    return names;
}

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

std::vector<OpenHandle> World::OpenHandles() const
{
    Locked l;
    std::vector<OpenHandle> open;
    for (const auto& entry : l.w.handles) {
        if (entry.second.open) {
            open.push_back(
                {"h" + std::to_string(entry.second.n), entry.second.kind, entry.second.what});
        }
    }
    return open;
}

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
