// Job objects: their limit classes, a suspended child put into one, the kill on close, a child's
// own child, and the end of the process that holds one.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Cases.h"

namespace contract {
namespace {

// The cases drive job objects through Win32 calls and return what they saw as text, to be matched
// exactly with the table at the end. A child is mostly created suspended, assigned to a job and
// only then resumed, so that it runs no code outside the job. Several cases then close the job's
// handle, or end the process that holds it, and wait to see which processes end with it. A
// kill-on-close job acts when its last handle goes, so the place of each CloseHandle is part of
// the test.
std::string Ret(BOOL ok)
{
    // The last error is read only after a failure, because a successful call need not reset it.
    return "ret=" + Num(ok) + " err=" + (ok ? std::string("0") : Err());
}

Launch StartSuspended(Fixture& fx, const char* mode)
{
    std::vector<char> line;
    const std::string text = Child(fx, mode);
    // CreateProcessA takes a non-const command line, so the text is copied into a writable buffer.
    // The copied range has no terminator, hence the zero added after it.
    line.assign(text.begin(), text.end());
    line.push_back('\0');
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    Launch l;
    // The child inherits no handles, so it cannot keep a job of this process open. Its first
    // thread waits for ResumeThread.
    l.ok = CreateProcessA(NULL, line.data(), NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL, &si,
                          &l.pi);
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
    std::memset(&basic, 0, sizeof basic);
    // The basic class is expected to refuse this flag with error 87, ERROR_INVALID_PARAMETER. The
    // same structure with no flags is then accepted, which shows that the flag is the cause and
    // not the class or the size.
    basic.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetLastError(0);
    const std::string basicKill =
        Ret(SetInformationJobObject(job, JobObjectBasicLimitInformation, &basic, sizeof basic));
    basic.LimitFlags = 0;
    SetLastError(0);
    const std::string basicNone =
        Ret(SetInformationJobObject(job, JobObjectBasicLimitInformation, &basic, sizeof basic));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION extended;
    std::memset(&extended, 0, sizeof extended);
    // The same flag as in the first call, now inside the extended structure, where it is accepted.
    extended.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetLastError(0);
    const std::string extendedKill = Ret(SetInformationJobObject(
        job, JobObjectExtendedLimitInformation, &extended, sizeof extended));
    CloseHandle(job);
    return "basic, kill on close: " + basicKill + "; basic, no limit: " + basicNone +
           "; extended, kill on close: " + extendedKill;
}

std::string SuspendedChildAssignedAndResumed(Fixture& fx)
{
    HANDLE job = MakeKillOnCloseJob();
    const Launch l = StartSuspended(fx, "exit");
    if (job == NULL || !l.ok) {
        if (job != NULL) {
            CloseHandle(job);
        }
        return "setup: job or child missing, " + Done(l);
    }
    SetLastError(0);
    const std::string assign = Ret(AssignProcessToJobObject(job, l.pi.hProcess));
    // Half a second in which the child must show no sign of having run, though it is already in
    // the job.
    const bool ranBefore = fx.ChildHasRun(l.pi, 500);
    // ResumeThread returns the previous suspend count, so 1 means that the thread was suspended
    // once and now runs.
    const DWORD resumed = ResumeThread(l.pi.hThread);
    const bool ran = fx.ChildHasRun(l.pi, 10000);
    // The wait comes before the job is closed; otherwise the kill on close could end the child and
    // hide whether it ended by itself.
    const bool ended = fx.WaitChildEnd(l.pi);
    Close(l);
    CloseHandle(job);
    return "assign: " + assign + "; before the resume: ran=" + Num(ranBefore) +
           "; resume: ret=" + Num(resumed) + "; then: ran=" + Num(ran) + " ended=" + Num(ended);
}

// A child in the job, let run; NULL job when it could not be made.
Launch Contained(Fixture& fx, HANDLE job, const char* mode)
{
    Launch l = StartSuspended(fx, mode);
    if (l.ok) {
        // Assigned before the resume: a process that the child starts later then belongs to the
        // job too, which GrandchildInItsParentsJob relies on.
        AssignProcessToJobObject(job, l.pi.hProcess);
        ResumeThread(l.pi.hThread);
    }
    return l;
}

std::string KillOnClose(Fixture& fx)
{
    HANDLE killing = MakeKillOnCloseJob();
    // The control: a job without the limit, whose child must survive the closing of its handle.
    HANDLE plain = CreateJobObjectA(NULL, NULL);
    if (killing == NULL || plain == NULL) {
        return "setup: no job";
    }
    const Launch inKilling = Contained(fx, killing, "stay");
    const Launch inPlain = Contained(fx, plain, "stay");
    CloseHandle(killing);
    CloseHandle(plain);
    const bool killed = inKilling.ok && fx.WaitChildEnd(inKilling.pi);
    // This wait is expected to run out, so it is kept to one second.
    const bool plainEnded = inPlain.ok && fx.WaitChildEnd(inPlain.pi, 1000);
    if (inPlain.ok) {
        // Closing the plain job did not end this child, and in "stay" mode it would otherwise
        // linger after the case.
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
    // The pid must be fetched while the job is still open, since closing it ends the parent that
    // reports it. Zero stands for no grandchild.
    const DWORD grandchild = parent.ok ? fx.GrandchildOf(parent.pi) : 0;
    CloseHandle(job);
    const bool parentEnded = parent.ok && fx.WaitChildEnd(parent.pi);
    // Only the pid is known here, as the grandchild's handles belong to its parent.
    const bool grandchildEnded = grandchild != 0 && fx.WaitPidEnd(grandchild, 10000);
    Close(parent);
    return "grandchild started=" + Num(grandchild != 0) + "; the job closed: parent ended=" +
           Num(parentEnded) + " grandchild ended=" + Num(grandchildEnded);
}

std::string JobEndsWithItsHolder(Fixture& fx)
{
    // The helper creates the job in its own process, so this process has no handle that could keep
    // the job alive.
    if (!fx.StartHelper("holder")) {
        fx.EndHelper();
        return "setup: the holder did not put its child into its job";
    }
    // A missing value reads as empty text, which strtoul turns into 0; both results below are then
    // 0.
    const DWORD child = std::strtoul(ReadText(kProbeChildKey, "grandchild").c_str(), NULL, 10);
    // A wait of 200 ms that runs out counts as alive. It has to precede EndHelper, or a child that
    // was already gone would look like one ended by the job.
    const bool aliveBefore = child != 0 && !fx.WaitPidEnd(child, 200);
    // When the helper's process ends, the system closes its handles, the job's last one among
    // them.
    fx.EndHelper();
    const bool ended = child != 0 && fx.WaitPidEnd(child, 10000);
    return "its child alive while it runs=" + Num(aliveBefore) +
           "; the holder ended: its child ended=" + Num(ended);
}

std::string AssignEnded(Fixture& fx)
{
    HANDLE job = MakeKillOnCloseJob();
    const Launch l = Start(Child(fx, "exit"), NULL);
    // The tests run in order, so the wait is reached only with a job and a started child. The
    // child must have ended before the assignment is tried.
    if (job == NULL || !l.ok || !fx.WaitChildEnd(l.pi)) {
        if (job != NULL) {
            CloseHandle(job);
        }
        Close(l);
        return "setup: " + Done(l);
    }
    SetLastError(0);
    // The open process handle stays valid after the process has ended, so the expected error is 5,
    // ERROR_ACCESS_DENIED, and not one for a bad handle.
    const std::string out = Ret(AssignProcessToJobObject(job, l.pi.hProcess));
    Close(l);
    CloseHandle(job);
    return out;
}

}  // namespace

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
        {"closing a job's last handle", Mark::None, KillOnClose,
         "kill on close: ended=1; without the limit: ended=0", nullptr, ""},
        {"a child's own child in its job", Mark::None, GrandchildInItsParentsJob,
         "grandchild started=1; the job closed: parent ended=1 grandchild ended=1", nullptr, ""},
        {"a job whose holder's process ends", Mark::None, JobEndsWithItsHolder,
         "its child alive while it runs=1; the holder ended: its child ended=1", nullptr, ""},
        {"AssignProcessToJobObject on a process that has ended", Mark::None, AssignEnded,
         "ret=0 err=5", nullptr, ""},
    };
}

}  // namespace contract
