// Job objects: their limit classes, a suspended child put into one, a child created inside one
// through its attribute list, the kill on close, a child's own child, a second job, and the end of
// the process that holds one. The children are created with handle inheritance on, as the product
// creates its scripts, where a case says so.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Cases.h"

namespace contract {
namespace {

// Shows the error only for a failed call, because a successful one need not reset the last error.
// Success is always "ret=1 err=0" for TRUE, and a refusal reads like "ret=0 err=5". It must be
// called right after the call it describes, before anything else can change the last error.
std::string Ret(BOOL ok)
{
    return "ret=" + Num(ok) + " err=" + (ok ? std::string("0") : Err());
}

// Creates a child whose first thread does not run until ResumeThread, so that a case can put it
// into a job before any of its code runs. The caller has to resume or terminate it and to close
// its handles.
Launch StartSuspended(Fixture& fx, const char* mode, BOOL inherit = FALSE)
{
    // CreateProcessA takes a pointer to non-const characters, hence the copy; assign leaves out
    // the terminating NUL, so it is added by hand.
    std::vector<char> line;
    const std::string text = Child(fx, mode);
    line.assign(text.begin(), text.end());
    line.push_back('\0');
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    Launch l;
    l.ok = CreateProcessA(NULL, line.data(), NULL, NULL, inherit, CREATE_SUSPENDED, NULL, NULL, &si,
                          &l.pi);
    // Taken straight after the creation, before another call can replace it, and kept for callers
    // that report the failure later.
    l.error = l.ok ? 0 : GetLastError();
    return l;
}

std::string LimitClasses(Fixture&)
{
    HANDLE job = CreateJobObjectA(NULL, NULL);
    if (job == NULL) {
        return "setup: CreateJobObjectA err=" + Err();
    }
    JOBOBJECT_BASIC_LIMIT_INFORMATION basic;
    // Zeroed so that LimitFlags alone decides what is asked for and no stray value stands in the
    // other limits.
    std::memset(&basic, 0, sizeof basic);
    basic.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetLastError(0);
    const std::string basicKill =
        Ret(SetInformationJobObject(job, JobObjectBasicLimitInformation, &basic, sizeof basic));
    // The same structure and class without the flag. Its success shows that the 87,
    // ERROR_INVALID_PARAMETER, above is about the flag and not about the class or the size.
    basic.LimitFlags = 0;
    SetLastError(0);
    const std::string basicNone =
        Ret(SetInformationJobObject(job, JobObjectBasicLimitInformation, &basic, sizeof basic));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION extended;
    std::memset(&extended, 0, sizeof extended);
    // The same flag again, this time in the basic part nested in the extended structure, where it
    // is accepted.
    extended.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetLastError(0);
    const std::string extendedKill = Ret(SetInformationJobObject(
        job, JobObjectExtendedLimitInformation, &extended, sizeof extended));
    CloseHandle(job);
    return "basic, kill on close: " + basicKill + "; basic, no limit: " + basicNone +
           "; extended, kill on close: " + extendedKill;
}

std::string SuspendedChildAssigned(Fixture& fx, BOOL inherit)
{
    HANDLE job = MakeKillOnCloseJob();
    const Launch l = StartSuspended(fx, "exit", inherit);
    if (job == NULL || !l.ok) {
        if (job != NULL) {
            CloseHandle(job);
        }
        return "setup: job or child missing, " + Done(l);
    }
    SetLastError(0);
    const std::string assign = Ret(AssignProcessToJobObject(job, l.pi.hProcess));
    // The half second is there to catch a child that runs although it is suspended or because it
    // was assigned; the expected answer is 0.
    const bool ranBefore = fx.ChildHasRun(l.pi, 500);
    // ResumeThread returns the suspend count from before the call. The expected 1 means that only
    // the creation had suspended the thread and that it runs now; 0 would mean it was not
    // suspended at all.
    const DWORD resumed = ResumeThread(l.pi.hThread);
    const bool ran = fx.ChildHasRun(l.pi, 10000);
    // The child must end by itself here, so the job's handle is closed only after this wait;
    // closing it earlier would kill the child and make ended=1 say nothing.
    const bool ended = fx.WaitChildEnd(l.pi);
    Close(l);
    CloseHandle(job);
    return "assign: " + assign + "; before the resume: ran=" + Num(ranBefore) +
           "; resume: ret=" + Num(resumed) + "; then: ran=" + Num(ran) + " ended=" + Num(ended);
}

std::string SuspendedChildAssignedAndResumed(Fixture& fx)
{
    return SuspendedChildAssigned(fx, FALSE);
}

std::string SuspendedInheritingChildAssignedAndResumed(Fixture& fx)
{
    return SuspendedChildAssigned(fx, TRUE);
}

// A child created inside `job` through a job list, with handle inheritance on and not suspended,
// as the product creates its scripts; `update` gets UpdateProcThreadAttribute's outcome.
Launch StartInJob(Fixture& fx, HANDLE job, const char* mode, std::string* update)
{
    Launch l;
    // Room for the opaque attribute list. ULONG_PTR elements give it pointer alignment, and 32 of
    // them make 256 bytes in a 64-bit build and 128 in a 32-bit one; the size is checked below
    // before the buffer is used.
    ULONG_PTR buffer[32];
    LPPROC_THREAD_ATTRIBUTE_LIST list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer);
    SIZE_T size = 0;
    // With a NULL list this call is meant to fail; it only stores the size needed for one
    // attribute. If it stores nothing, size stays 0 and the check below catches it.
    InitializeProcThreadAttributeList(NULL, 1, 0, &size);
    if (size == 0 || size > sizeof buffer ||
        !InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        *update = "setup: no attribute list, size " + Num(size);
        return l;
    }
    // The list keeps a pointer to this array and not a copy, so the array has to live until the
    // process is created and the list is deleted.
    HANDLE jobs[1] = {job};
    SetLastError(0);
    const BOOL updated = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs,
                                                   sizeof jobs, NULL, NULL);
    *update = Ret(updated);
    // When the attribute is refused, no child is created, and the outcome in `update` is all that
    // the caller can report.
    if (updated) {
        std::string text = Child(fx, mode);
        std::vector<char> line(text.begin(), text.end());
        line.push_back('\0');
        STARTUPINFOEXA si;
        std::memset(&si, 0, sizeof si);
        // The size must be that of the extended structure, as EXTENDED_STARTUPINFO_PRESENT tells
        // CreateProcessA to read the attribute list behind the plain part.
        si.StartupInfo.cb = sizeof si;
        si.lpAttributeList = list;
        SetLastError(0);
        l.ok = CreateProcessA(NULL, line.data(), NULL, NULL, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                              NULL, NULL, &si.StartupInfo, &l.pi);
        // Read before the list is deleted, since that call could change the last error.
        l.error = l.ok ? 0 : GetLastError();
    }
    DeleteProcThreadAttributeList(list);
    return l;
}

std::string CreatedInsideTheJob(Fixture& fx)
{
    HANDLE job = MakeKillOnCloseJob();
    if (job == NULL) {
        return "setup: no job";
    }
    std::string update;
    // The child stays alive by itself, so its end can only be put down to the job.
    const Launch l = StartInJob(fx, job, "stay", &update);
    BOOL in = FALSE;
    // Asks about this very job and not about any job, and before the wait for the child to run,
    // since membership must hold from the creation on. If the child or the answer is missing, the
    // result says "unknown".
    const BOOL asked = l.ok && IsProcessInJob(l.pi.hProcess, job, &in);
    const bool ranBefore = l.ok && fx.ChildHasRun(l.pi, 10000);
    // This has to be the job's last handle for the kill to happen. The child was created with
    // inheritance on, so an inheritable job handle would be copied into it and keep the job open.
    CloseHandle(job);
    const bool ended = l.ok && fx.WaitChildEnd(l.pi);
    Close(l);
    return "update: " + update + "; create: " + Done(l) + "; in the job at once: " +
           (asked ? Num(in) : "unknown") + "; running: " + Num(ranBefore) +
           "; the job closed: ended=" + Num(ended);
}

// Before Windows 10 the attribute is refused (the simulator's setting; Wine 8 has it).
std::string JobListRefused(Fixture& fx)
{
    // Must come before StartInJob, whose attribute update is the call to be refused. The expected
    // 50 is ERROR_NOT_SUPPORTED.
    fx.RefuseJobList();
    HANDLE job = MakeKillOnCloseJob();
    if (job == NULL) {
        return "setup: no job";
    }
    std::string update;
    const Launch l = StartInJob(fx, job, "exit", &update);
    Close(l);
    CloseHandle(job);
    return "update: " + update;
}

// A process in a job goes into a second one only if that one has never held a process; a job
// that has, even one whose process has ended since, refuses it.
std::string SecondJob(Fixture& fx)
{
    HANDLE first = MakeKillOnCloseJob();
    HANDLE second = MakeKillOnCloseJob();
    HANDLE fresh = MakeKillOnCloseJob();
    // Both children stay suspended throughout: the case needs processes to assign, not code that
    // runs. They go away only through TerminateProcess or their jobs.
    const Launch p = StartSuspended(fx, "stay");
    const Launch q = StartSuspended(fx, "stay");
    // The last two conditions also do the work: p goes into `first` and q into `second`, and only
    // if all jobs and children exist.
    if (first == NULL || second == NULL || fresh == NULL || !p.ok || !q.ok ||
        !AssignProcessToJobObject(first, p.pi.hProcess) ||
        !AssignProcessToJobObject(second, q.pi.hProcess)) {
        for (HANDLE h : {first, second, fresh}) {
            if (h != NULL) {
                CloseHandle(h);
            }
        }
        Close(p);
        Close(q);
        return "setup: jobs or children missing";
    }
    SetLastError(0);
    // `second` holds q at this point, so p is refused with 5, ERROR_ACCESS_DENIED.
    const std::string held = Ret(AssignProcessToJobObject(second, p.pi.hProcess));
    SetLastError(0);
    // This one succeeds, so from here on p is in `first` and in `fresh` at once.
    const std::string empty = Ret(AssignProcessToJobObject(fresh, p.pi.hProcess));
    TerminateProcess(q.pi.hProcess, 0);
    // TerminateProcess returns before the process is gone. Without the wait, the next attempt
    // could meet a job that still has a live process and would only repeat the first one.
    fx.WaitChildEnd(q.pi);
    SetLastError(0);
    const std::string ended = Ret(AssignProcessToJobObject(second, p.pi.hProcess));
    TerminateProcess(p.pi.hProcess, 0);
    fx.WaitChildEnd(p.pi);
    Close(p);
    Close(q);
    for (HANDLE h : {first, second, fresh}) {
        CloseHandle(h);
    }
    return "to a job with a process: " + held + "; to a job never used: " + empty +
           "; to a job whose process ended: " + ended;
}

// A child in the job, let run; NULL job when it could not be made.
Launch Contained(Fixture& fx, HANDLE job, const char* mode)
{
    Launch l = StartSuspended(fx, mode);
    if (l.ok) {
        // The assignment comes before the resume, so that whatever the child starts is created
        // inside the job; the grandchild case depends on it. The result is not checked: a child
        // left outside shows later by not ending with the job.
        AssignProcessToJobObject(job, l.pi.hProcess);
        ResumeThread(l.pi.hThread);
    }
    return l;
}

std::string KillOnClose(Fixture& fx)
{
    HANDLE killing = MakeKillOnCloseJob();
    HANDLE plain = CreateJobObjectA(NULL, NULL);
    if (killing == NULL || plain == NULL) {
        return "setup: no job";
    }
    const Launch inKilling = Contained(fx, killing, "stay");
    const Launch inPlain = Contained(fx, plain, "stay");
    // Each close drops the last handle of its job, and the limit is the only difference between
    // the two, so only the first child may end.
    CloseHandle(killing);
    CloseHandle(plain);
    const bool killed = inKilling.ok && fx.WaitChildEnd(inKilling.pi);
    // One second is enough here, as the child is expected to live on and each run waits the whole
    // time.
    const bool plainEnded = inPlain.ok && fx.WaitChildEnd(inPlain.pi, 1000);
    // Nothing else ends this child once its job is closed, so it is terminated here, or it would
    // outlast the case.
    if (inPlain.ok) {
        TerminateProcess(inPlain.pi.hProcess, 1);
        fx.WaitChildEnd(inPlain.pi);
    }
    Close(inKilling);
    Close(inPlain);
    return "kill on close: ended=" + Num(killed) + "; without the limit: ended=" + Num(plainEnded);
}

std::string GrandchildInItsParentsJob(Fixture& fx)
{
    HANDLE job = MakeKillOnCloseJob();
    if (job == NULL) {
        return "setup: no job";
    }
    const Launch parent = Contained(fx, job, "parent");
    // The grandchild's process id has to be known before the job is closed, because the close
    // kills the parent that started it. 0 stands for no grandchild and makes both grandchild
    // values in the result 0.
    const DWORD grandchild = parent.ok ? fx.GrandchildOf(parent.pi) : 0;
    CloseHandle(job);
    const bool parentEnded = parent.ok && fx.WaitChildEnd(parent.pi);
    const bool grandchildEnded = grandchild != 0 && fx.WaitPidEnd(grandchild, 10000);
    Close(parent);
    return "grandchild started=" + Num(grandchild != 0) + "; the job closed: parent ended=" +
           Num(parentEnded) + " grandchild ended=" + Num(grandchildEnded);
}

std::string JobEndsWithItsHolder(Fixture& fx)
{
    // The helper holds the job in a process of its own, so that the job's handle can be closed by
    // the end of a process instead of by CloseHandle.
    if (!fx.StartHelper("holder")) {
        fx.EndHelper();
        return "setup: the holder did not put its child into its job";
    }
    // The id arrives as text. A missing or unreadable one becomes 0, which is kept away from both
    // waits and gives 0 for both answers.
    const DWORD child = std::strtoul(ReadText(kProbeChildKey, "grandchild").c_str(), NULL, 10);
    // Checked before the helper is ended: a child that was already gone would make the later
    // ended=1 worthless. Not ending within 200 ms counts as alive.
    const bool aliveBefore = child != 0 && !fx.WaitPidEnd(child, 200);
    // When the holder ends, the system closes its handles, the job's last one among them, and the
    // kill on close reaches the child.
    fx.EndHelper();
    const bool ended = child != 0 && fx.WaitPidEnd(child, 10000);
    return "its child alive while it runs=" + Num(aliveBefore) +
           "; the holder ended: its child ended=" + Num(ended);
}

// The children of a process in a job: one asking to break away from a job that does not allow it
// is refused, one created plainly is in the job.
std::string ChildrenOfAProcessInAJob(Fixture& fx)
{
    // A process cannot leave a job again, so a helper joins one and not the test's own process,
    // whose later children would be affected.
    if (!fx.StartHelper("jobparent")) {
        fx.EndHelper();
        return "setup: the helper did not put itself into a job";
    }
    const std::string out = "breakaway without BREAKAWAY_OK: " +
                            ReadText(kProbeChildKey, "breakaway") +
                            "; a plain child in its job: " + ReadText(kProbeChildKey, "inherited");
    fx.EndHelper();
    return out;
}

std::string AssignEnded(Fixture& fx)
{
    HANDLE job = MakeKillOnCloseJob();
    const Launch l = Start(Child(fx, "exit"), NULL);
    // Waits until the child has ended, while its handle in l.pi stays valid. The refusal is
    // therefore about the ended process and gives 5, not the 6 of an invalid handle.
    if (job == NULL || !l.ok || !fx.WaitChildEnd(l.pi)) {
        if (job != NULL) {
            CloseHandle(job);
        }
        Close(l);
        return "setup: " + Done(l);
    }
    SetLastError(0);
    const std::string out = Ret(AssignProcessToJobObject(job, l.pi.hProcess));
    Close(l);
    CloseHandle(job);
    return out;
}

}  // namespace

// The rows have the same fields as the dispatcher's. None here is marked WineDifference, so the
// field for Wine's own text is nullptr throughout and one expected text serves for both.
std::vector<Case> JobObjectCases()
{
    return {
        {"SetInformationJobObject with the basic and the extended limit class",
         Mark::Undocumented, LimitClasses,
         "basic, kill on close: ret=0 err=87; basic, no limit: ret=1 err=0; extended, kill on "
         "close: ret=1 err=0",
         nullptr,
         "JOBOBJECT_BASIC_LIMIT_INFORMATION's page: the kill on close needs the extended "
         "structure; it names no error"},
        {"a child created suspended, put into a job and resumed", Mark::None,
         SuspendedChildAssignedAndResumed,
         "assign: ret=1 err=0; before the resume: ran=0; resume: ret=1; then: ran=1 ended=1",
         nullptr, ""},
        {"a child created suspended with handle inheritance, put into a job and resumed",
         Mark::None, SuspendedInheritingChildAssignedAndResumed,
         "assign: ret=1 err=0; before the resume: ran=0; resume: ret=1; then: ran=1 ended=1",
         nullptr, ""},
        {"a child created inside a job through its attribute list, with handle inheritance",
         Mark::None, CreatedInsideTheJob,
         "update: ret=1 err=0; create: ret=1 err=0; in the job at once: 1; running: 1; the job "
         "closed: ended=1",
         nullptr, ""},
        {"a job list before Windows 10", Mark::NotObservable, JobListRefused,
         "update: ret=0 err=50", nullptr,
         "UpdateProcThreadAttribute's page: the job list is supported from Windows 10 and Server "
         "2016; Wine's conformance test takes ERROR_NOT_SUPPORTED as the older systems' answer"},
        {"a process in a job put into a second job", Mark::None, SecondJob,
         "to a job with a process: ret=0 err=5; to a job never used: ret=1 err=0; to a job whose "
         "process ended: ret=0 err=5",
         nullptr, ""},
        {"closing a job's last handle", Mark::None, KillOnClose,
         "kill on close: ended=1; without the limit: ended=0", nullptr, ""},
        {"a child's own child in its job", Mark::None, GrandchildInItsParentsJob,
         "grandchild started=1; the job closed: parent ended=1 grandchild ended=1", nullptr, ""},
        {"the children of a process in a job", Mark::None, ChildrenOfAProcessInAJob,
         "breakaway without BREAKAWAY_OK: ret=0 err=5; a plain child in its job: 1", nullptr,
         ""},
        {"a job whose holder's process ends", Mark::None, JobEndsWithItsHolder,
         "its child alive while it runs=1; the holder ended: its child ended=1", nullptr, ""},
        {"AssignProcessToJobObject on a process that has ended", Mark::None, AssignEnded,
         "ret=0 err=5", nullptr, ""},
    };
}

}  // namespace contract
