// One platform call: recorded with its arguments at entry and its result at exit, parked
// where a breakpoint asks, failed where the failure plan says; and the test's side of the
// record and of the plan.
#include "Internal.h"

namespace sim {
namespace detail {

ApiCall::ApiCall(const char* fn) : w(W()), m_fn(fn) {}

void ApiCall::Begin(std::vector<std::string> args)
{
    // A thread whose process was ended from outside makes no more calls.
    if (t_thread != nullptr && t_thread->run != nullptr && t_thread->run->killed) {
        w.Block(lock(), t_thread, "its process was ended from outside");
        w.EndIfDying(lock());
    }
    w.Reap();  // the processes whose end has come since the last call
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
    // Replaces text given to Begin; at() throws when i is not one of those arguments.
    w.calls[m_index].args.at(i) = std::move(text);
}

void ApiCall::Result(std::string text)
{
    w.calls[m_index].result = std::move(text);
}

// Asking counts as a call against the plan even when the answer is false. The error is written
// only on a hit.
bool ApiCall::Planned(DWORD* error)
{
    const bool planned = w.Planned(m_fn, error);
    w.calls[m_index].injected = planned;
    return planned;
}

BOOL ApiCall::ReturnBool(DWORD error)
{
    Result(error == 0 ? "1" : "0");
    Leave();
    if (error != 0) {
        // Set before After, so a thread parked at its exit breakpoint already has its error code.
        // Success leaves the previous code untouched.
        t_lastError = error;
    }
    After();
    return error == 0 ? TRUE : FALSE;
}

void ApiCall::After()
{
    // Takes the lock again for the exit breakpoints, so Leave has to come first.
    Relock();
    w.Breakpoints(lock(), m_index, true);
    Unlock();
}

// The rendering of arguments.
std::optional<std::string> ReadString(const char* p)
{
    // Null stays distinct from an empty string: Quote renders one as NULL, the other as a pair of
    // quotes.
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
    // The address is left out, so the text does not vary between runs.
    return p == nullptr ? "NULL" : "&";
}

}  // namespace detail

using namespace detail;

// ---- The failure plan ----------------------------------------------------------------------

bool World::Impl::Planned(const std::string& fn, DWORD* error)
{
    bool hit = false;
    for (PlannedFailure& planned : failures) {
        if (planned.failure.fn != fn) {
            continue;
        }
        // Every entry for the function counts, even after a hit. With entries for nth 1 and nth 2,
        // the first call brings both to 1 and the second call hits the second entry; stopping at
        // the hit would delay that to the third call.
        planned.count++;
        const int nth = planned.failure.nth;
        // An nth of 0 hits each call; 3 hits the third alone, or the third and later with onward.
        // The earliest matching entry supplies the error.
        if (!hit &&
            (nth == 0 || planned.count == nth || (planned.failure.onward && planned.count > nth))) {
            hit = true;
            *error = planned.failure.error;
        }
    }
    return hit;
}

void World::Fail(const Failure& failure)
{
    Locked l;
    // The count starts at 0 here, so nth is relative to this moment, not to the start of the
    // record.
    l.w.failures.push_back({failure, 0});
}

void World::Fail(const std::string& fn, int nth, DWORD error)
{
    Fail(Failure{fn, nth, error});
}

// ---- The record ----------------------------------------------------------------------------

std::string Call::Text() const
{
    std::string text = fn + "(";
    for (size_t i = 0; i < args.size(); i++) {
        text += (i == 0 ? "" : ", ") + args[i];
    }
    text += ")";
    // A call without a result, such as Sleep, shows no equals sign: Sleep(100), but GetTickCount()
    // = 100.
    if (!result.empty()) {
        text += " = " + result;
    }
    return text;
}

std::vector<Call> World::Calls() const
{
    Locked l;
    // A copy made under the lock, so later calls do not alter it.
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
    // Names come in order of entry, not of completion.
    for (const Call& call : l.w.calls) {
        names.push_back(call.fn);
    }
    return names;
}

}  // namespace sim
