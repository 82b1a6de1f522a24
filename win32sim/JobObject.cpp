// kernel32: job objects. A job holds the processes assigned to it and the processes those start;
// one set to kill on close ends them all when its handle closes, by CloseHandle or with the end
// of the process that holds it. Jobs nest (Windows 8 on, and Wine): a process already in a job
// may be put in another.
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

// A process that has ended cannot be assigned (ERROR_ACCESS_DENIED).
BOOL WINAPI AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess)
{
    ApiCall call("AssignProcessToJobObject");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hJob), w.RenderHandle(hProcess)});
    DWORD error = 0;
    HandleRec* job = w.FindHandle(hJob, "job");
    HandleRec* process = w.FindHandle(hProcess, "process");
    sim::Process* p = process != nullptr ? w.FindProcess(process->pid) : nullptr;
    if (call.Planned(&error)) {
    } else if (job == nullptr || p == nullptr) {
        error = ERROR_INVALID_HANDLE;
    } else if (!p->alive) {
        error = ERROR_ACCESS_DENIED;
    } else if (std::find(p->jobs.begin(), p->jobs.end(), job->job) == p->jobs.end()) {
        p->jobs.push_back(job->job);
    }
    return call.ReturnBool(error);
}
