// kernel32: job objects and attribute lists. A job holds the processes assigned to it or created
// in it and the processes those start; one set to kill on close ends them all when its handle
// closes, by CloseHandle or with the end of the process that holds it; TerminateJobObject ends
// them (after the termination delay). Jobs nest (Windows 8 on, and Wine): a process already in a
// job may be put in another that has never held a process, which then nests inside its own, and
// in no other (ERROR_ACCESS_DENIED). An attribute list carries a job list into CreateProcessA
// (Windows 10 on; see World::SetJobList).
#include <algorithm>
#include <cstring>

#include "Internal.h"

using namespace sim::detail;

namespace sim {

void World::Impl::CloseJob(int n)
{
    JobRec& job = jobs.at(static_cast<size_t>(n - 1));
    job.open = false;
    if (!(job.limitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)) {
        return;
    }
    for (Process& p : processes) {
        for (int in : p.jobs) {
            if (in == n && p.alive) {
                p.alive = false;
                p.endedByJob = true;
                p.exitCode = 0;
            }
        }
    }
}

void World::Impl::AddToJob(Process& p, int n)
{
    if (std::find(p.jobs.begin(), p.jobs.end(), n) == p.jobs.end()) {
        p.jobs.push_back(n);
        jobs.at(static_cast<size_t>(n - 1)).total++;
    }
}

DWORD World::Impl::ActiveIn(int n) const
{
    DWORD active = 0;
    for (const Process& p : processes) {
        if (p.alive && std::find(p.jobs.begin(), p.jobs.end(), n) != p.jobs.end()) {
            active++;
        }
    }
    return active;
}

namespace detail {

AttributeList ReadAttributeList(const void* list)
{
    AttributeList a;
    std::memcpy(&a, list, sizeof a);
    a.valid = a.magic == kAttributeListMagic;
    return a;
}

}  // namespace detail
}  // namespace sim

HANDLE WINAPI CreateJobObjectA(LPSECURITY_ATTRIBUTES lpJobAttributes, LPCSTR lpName)
{
    const std::optional<std::string> name = ReadString(lpName);
    ApiCall call("CreateJobObjectA");
    sim::World::Impl& w = call.w;
    call.Begin({Ptr(lpJobAttributes), Quote(name)});
    call.Result("NULL");
    DWORD error = 0;
    if (call.Planned(&error)) {
        return call.Fail(error, static_cast<HANDLE>(nullptr));
    }
    JobRec job;
    job.n = static_cast<int>(w.jobs.size()) + 1;
    w.jobs.push_back(job);
    void* h = w.NewHandle("job", "job " + Num(static_cast<uint64_t>(job.n)));
    w.FindHandle(h, "job")->job = job.n;
    call.Result(w.RenderHandle(h));
    call.Leave();
    call.After();
    return h;
}

// Only the two limit classes; each refuses the flags that are not its own, as the basic class
// refuses the kill on close, and a size that is not its structure's.
BOOL WINAPI SetInformationJobObject(HANDLE hJob, JOBOBJECTINFOCLASS JobObjectInformationClass,
                                    LPVOID lpJobObjectInformation,
                                    DWORD cbJobObjectInformationLength)
{
    DWORD flags = 0;
    const bool extended = JobObjectInformationClass == JobObjectExtendedLimitInformation;
    const DWORD size = extended ? sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)
                                : sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION);
    const bool limits = extended || JobObjectInformationClass == JobObjectBasicLimitInformation;
    if (limits && lpJobObjectInformation != nullptr && cbJobObjectInformationLength == size) {
        JOBOBJECT_BASIC_LIMIT_INFORMATION basic;
        std::memcpy(&basic, lpJobObjectInformation, sizeof basic);
        flags = basic.LimitFlags;
    }
    ApiCall call("SetInformationJobObject");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hJob), Num(static_cast<DWORD>(JobObjectInformationClass)),
                "{flags " + Num(flags) + "}", Num(cbJobObjectInformationLength)});
    DWORD error = 0;
    HandleRec* h = w.FindHandle(hJob, "job");
    if (call.Planned(&error)) {
    } else if (h == nullptr) {
        error = ERROR_INVALID_HANDLE;
    } else if (!limits || lpJobObjectInformation == nullptr ||
               cbJobObjectInformationLength != size) {
        error = ERROR_INVALID_PARAMETER;
    } else if (flags & ~static_cast<DWORD>(extended ? JOB_OBJECT_EXTENDED_LIMIT_VALID_FLAGS
                                                    : JOB_OBJECT_BASIC_LIMIT_VALID_FLAGS)) {
        error = ERROR_INVALID_PARAMETER;
    } else {
        w.jobs.at(static_cast<size_t>(h->job - 1)).limitFlags = flags;
    }
    return call.ReturnBool(error);
}

namespace {

bool IsCurrentProcess(HANDLE h)
{
    return h == reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

// Whether a process in `in` may go into job `n` too: only one that has never held a process.
bool MayJoin(const sim::World::Impl& w, const std::vector<int>& in, int n)
{
    return in.empty() || w.jobs.at(static_cast<size_t>(n - 1)).total == 0;
}

}  // namespace

HANDLE WINAPI GetCurrentProcess(void)
{
    ApiCall call("GetCurrentProcess");
    call.Begin({});
    call.Result("-1");
    call.Leave();
    call.After();
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

// A process that has ended cannot be assigned (ERROR_ACCESS_DENIED), nor one in a job already
// to a job that has held a process and is not one of its own. GetCurrentProcess's handle puts
// the calling process itself into the job: the children it creates from then on are in it too.
BOOL WINAPI AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess)
{
    ApiCall call("AssignProcessToJobObject");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hJob), w.RenderHandle(hProcess)});
    DWORD error = 0;
    HandleRec* job = w.FindHandle(hJob, "job");
    HandleRec* process = w.FindHandle(hProcess, "process");
    sim::Process* p = process != nullptr ? w.FindProcess(process->pid) : nullptr;
    ProcessRun* self = IsCurrentProcess(hProcess) ? t_run : nullptr;
    if (call.Planned(&error)) {
    } else if (self != nullptr && job != nullptr) {
        if (std::find(self->jobs.begin(), self->jobs.end(), job->job) == self->jobs.end()) {
            if (!MayJoin(w, self->jobs, job->job)) {
                error = ERROR_ACCESS_DENIED;
            } else {
                self->jobs.push_back(job->job);
                w.jobs.at(static_cast<size_t>(job->job - 1)).total++;
            }
        }
    } else if (job == nullptr || p == nullptr) {
        error = ERROR_INVALID_HANDLE;
    } else if (!p->alive) {
        error = ERROR_ACCESS_DENIED;
    } else if (std::find(p->jobs.begin(), p->jobs.end(), job->job) == p->jobs.end()) {
        if (!MayJoin(w, p->jobs, job->job)) {
            error = ERROR_ACCESS_DENIED;
        } else {
            w.AddToJob(*p, job->job);
        }
    }
    return call.ReturnBool(error);
}

BOOL WINAPI TerminateJobObject(HANDLE hJob, UINT uExitCode)
{
    ApiCall call("TerminateJobObject");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hJob), Num(uExitCode)});
    DWORD error = 0;
    HandleRec* job = w.FindHandle(hJob, "job");
    if (call.Planned(&error)) {
    } else if (job == nullptr) {
        error = ERROR_INVALID_HANDLE;
    } else {
        for (sim::Process& p : w.processes) {
            if (p.alive && std::find(p.jobs.begin(), p.jobs.end(), job->job) != p.jobs.end()) {
                p.endedByJob = true;
                w.EndTerminated(p, uExitCode);
            }
        }
    }
    return call.ReturnBool(error);
}

// Only the basic accounting class, with the number of live processes and of all it has held.
BOOL WINAPI QueryInformationJobObject(HANDLE hJob, JOBOBJECTINFOCLASS JobObjectInformationClass,
                                      LPVOID lpJobObjectInformation,
                                      DWORD cbJobObjectInformationLength, LPDWORD lpReturnLength)
{
    ApiCall call("QueryInformationJobObject");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hJob), Num(static_cast<DWORD>(JobObjectInformationClass)), "&",
                Num(cbJobObjectInformationLength), Ptr(lpReturnLength)});
    DWORD error = 0;
    HandleRec* job = w.FindHandle(hJob, "job");
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (call.Planned(&error)) {
    } else if (job == nullptr) {
        error = ERROR_INVALID_HANDLE;
    } else if (JobObjectInformationClass != JobObjectBasicAccountingInformation ||
               lpJobObjectInformation == nullptr) {
        error = ERROR_INVALID_PARAMETER;
    } else if (cbJobObjectInformationLength != sizeof info) {
        error = ERROR_BAD_LENGTH;
    } else {
        info.ActiveProcesses = w.ActiveIn(job->job);
        info.TotalProcesses = static_cast<DWORD>(w.jobs.at(static_cast<size_t>(job->job - 1)).total);
        call.Arg(2, "{active " + Num(info.ActiveProcesses) + ", total " +
                        Num(info.TotalProcesses) + "}");
    }
    call.Result(error == 0 ? "1" : "0");
    call.Leave();
    if (error != 0) {
        t_lastError = error;
    } else {
        std::memcpy(lpJobObjectInformation, &info, sizeof info);
        if (lpReturnLength != nullptr) {
            *lpReturnLength = sizeof info;
        }
    }
    call.After();
    return error == 0 ? TRUE : FALSE;
}

// JobHandle NULL: whether the process is in any job.
BOOL WINAPI IsProcessInJob(HANDLE ProcessHandle, HANDLE JobHandle, PBOOL Result)
{
    ApiCall call("IsProcessInJob");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(ProcessHandle), w.RenderHandle(JobHandle), "&"});
    DWORD error = 0;
    HandleRec* process = w.FindHandle(ProcessHandle, "process");
    HandleRec* job = JobHandle != nullptr ? w.FindHandle(JobHandle, "job") : nullptr;
    const sim::Process* p = process != nullptr ? w.FindProcess(process->pid) : nullptr;
    BOOL in = FALSE;
    if (call.Planned(&error)) {
    } else if (p == nullptr || (JobHandle != nullptr && job == nullptr)) {
        error = ERROR_INVALID_HANDLE;
    } else {
        in = job == nullptr ? !p->jobs.empty()
                            : std::find(p->jobs.begin(), p->jobs.end(), job->job) != p->jobs.end();
        call.Arg(2, "&" + Num(static_cast<DWORD>(in)));
    }
    call.Result(error == 0 ? "1" : "0");
    call.Leave();
    if (error != 0) {
        t_lastError = error;
    } else {
        *Result = in;
    }
    call.After();
    return error == 0 ? TRUE : FALSE;
}

// Room for `count` attributes; a list too small (or none) gets the size it needs and
// ERROR_INSUFFICIENT_BUFFER.
BOOL WINAPI InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList,
                                              DWORD dwAttributeCount, DWORD dwFlags,
                                              PSIZE_T lpSize)
{
    const SIZE_T given = lpSize != nullptr ? *lpSize : 0;
    ApiCall call("InitializeProcThreadAttributeList");
    call.Begin({Ptr(lpAttributeList), Num(dwAttributeCount), Num(dwFlags), "&" + Num(given)});
    const SIZE_T needed = sizeof(AttributeList) * (dwAttributeCount == 0 ? 1 : dwAttributeCount);
    DWORD error = 0;
    bool sized = false;
    if (call.Planned(&error)) {
    } else if (lpSize == nullptr || dwFlags != 0 || dwAttributeCount != 1) {
        error = ERROR_INVALID_PARAMETER;
    } else if (lpAttributeList == nullptr || given < needed) {
        error = ERROR_INSUFFICIENT_BUFFER;
        sized = true;
    } else {
        sized = true;
    }
    if (sized) {
        call.Arg(3, "&" + Num(needed));
    }
    call.Result(error == 0 ? "1" : "0");
    call.Leave();
    if (sized) {
        *lpSize = needed;
    }
    if (error == 0) {
        AttributeList a;
        a.magic = kAttributeListMagic;
        a.count = dwAttributeCount;
        std::memcpy(lpAttributeList, &a, sizeof a);
    } else {
        t_lastError = error;
    }
    call.After();
    return error == 0 ? TRUE : FALSE;
}

// Only the job list: a whole number of handles, read by CreateProcessA. Before Windows 10 the
// attribute is refused.
BOOL WINAPI UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList, DWORD dwFlags,
                                      DWORD_PTR Attribute, PVOID lpValue, SIZE_T cbSize,
                                      PVOID lpPreviousValue, PSIZE_T lpReturnSize)
{
    AttributeList a;
    if (lpAttributeList != nullptr) {
        a = ReadAttributeList(lpAttributeList);
    }
    ApiCall call("UpdateProcThreadAttribute");
    sim::World::Impl& w = call.w;
    std::string value = Ptr(lpValue);
    if (lpValue != nullptr && cbSize % sizeof(HANDLE) == 0 && cbSize != 0 &&
        Attribute == PROC_THREAD_ATTRIBUTE_JOB_LIST) {
        value = "{";
        for (SIZE_T i = 0; i < cbSize / sizeof(HANDLE); i++) {
            value += (i == 0 ? "" : ", ") + w.RenderHandle(static_cast<const HANDLE*>(lpValue)[i]);
        }
        value += "}";
    }
    call.Begin({Ptr(lpAttributeList), Num(dwFlags), Num(Attribute), value, Num(cbSize),
                Ptr(lpPreviousValue), Ptr(lpReturnSize)});
    DWORD error = 0;
    if (call.Planned(&error)) {
    } else if (lpAttributeList == nullptr || !a.valid || dwFlags != 0 || a.used >= a.count) {
        error = ERROR_INVALID_PARAMETER;
    } else if (Attribute != PROC_THREAD_ATTRIBUTE_JOB_LIST ||
               w.jobList != sim::World::JobList::Supported) {
        error = ERROR_NOT_SUPPORTED;
    } else if (cbSize == 0 || cbSize % sizeof(HANDLE) != 0) {
        error = ERROR_BAD_LENGTH;
    }
    call.Result(error == 0 ? "1" : "0");
    call.Leave();
    if (error == 0) {
        a.used++;
        a.attribute = Attribute;
        a.value = lpValue;
        a.size = cbSize;
        std::memcpy(lpAttributeList, &a, sizeof a);
    } else {
        t_lastError = error;
    }
    call.After();
    return error == 0 ? TRUE : FALSE;
}

void WINAPI DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList)
{
    ApiCall call("DeleteProcThreadAttributeList");
    call.Begin({Ptr(lpAttributeList)});
    call.Leave();
    if (lpAttributeList != nullptr) {
        AttributeList a = ReadAttributeList(lpAttributeList);
        a.magic = 0;
        std::memcpy(lpAttributeList, &a, sizeof a);
    }
    call.After();
}
