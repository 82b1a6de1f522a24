// The fixture on the simulated platform: a fresh World per case, and the only place in the
// suite that uses the World's setup and accessors. The cases' own Win32 calls go to the
// simulator as the product's do; what a console would do beyond them maps like this:
//   - StartServiceA: the probe's entry's binary path gives the arguments of LaunchService, and
//     its answer is StartServiceA's;
//   - ControlService: SendControl, whose answer is ControlService's error;
//   - QueryServiceStatus: ServiceState;
//   - WaitForSingleObject on a child: a child started as "probe-child exit" ends by itself
//     (ExitChild), one started to stay never does;
//   - the child's GetStartupInfoA title: the lpTitle the process table recorded;
//   - letting time pass: the simulated clock, in steps of 50 ms.
#include <thread>

#include "Contract.h"
#include "World.h"

namespace contract {

bool OnWine(std::string*)
{
    return false;
}

namespace {

constexpr char kExe[] = "C:\\Contract\\contract.exe";
const std::string kProbeServicePath = std::string("HKLM\\") + kProbeServiceKey;

int ServiceProcess(int argc, char** argv)
{
    return ProbeServiceMain(argc, argv);
}

int HelperProcess(int argc, char** argv)
{
    return ProbeChildMain(argc, argv);
}

const std::string kProbeChildPath = std::string("HKLM\\") + kProbeChildKey;

class SimFixture final : public Fixture {
public:
    explicit SimFixture(bool wine)
    {
        world.SetModulePath(kExe);
        world.AddDirectory(Folder());
        world.BehaveAsWine(wine);
    }

    std::string ExePath() override { return kExe; }

    bool MakeFolder(const std::string& path) override
    {
        world.AddDirectory(path);
        return true;
    }

    bool CopyExe(const std::string& to) override
    {
        world.AddFile(to);
        return true;
    }

    DWORD StartNamed(const std::string& name) override
    {
        const std::optional<sim::ServiceEntry> entry = world.GetService(name);
        if (!entry) {
            return ERROR_SERVICE_DOES_NOT_EXIST;
        }
        // "<program>" arg arg...: the arguments after the quoted program.
        std::vector<std::string> args;
        const std::string& path = entry->binaryPath;
        size_t at = path.find('"', 1);
        at = at == std::string::npos ? path.size() : at + 1;
        while (at < path.size()) {
            const size_t end = path.find(' ', at);
            const std::string arg = path.substr(at, end - at);
            if (!arg.empty()) {
                args.push_back(arg);
            }
            at = end == std::string::npos ? path.size() : end + 1;
        }
        return world.LaunchService(ServiceProcess, args);
    }

    DWORD Control(const std::string&, DWORD code) override { return world.SendControl(code); }

    // The second control comes while the handler still sleeps in the first: it is queued.
    void ControlTwiceAtOnce(const std::string& name, DWORD code) override
    {
        Control(name, code);
        Control(name, code);
    }

    DWORD State(const std::string&) override { return world.ServiceState(); }

    bool WaitState(const std::string&, DWORD state, DWORD ms) override
    {
        return Until([&] { return world.ServiceState() == state; }, ms);
    }

    bool WaitProbeValue(const char* value, DWORD ms) override
    {
        return Until([&] { return world.GetValue(kProbeServicePath, value).has_value(); }, ms);
    }

    void Pass(DWORD ms) override { world.AdvanceClock(ms); }

    void EndService(const std::string& name) override
    {
        if (world.ServiceState() != SERVICE_STOPPED && Control(name, SERVICE_CONTROL_STOP) == 0) {
            world.RunUntilMainReturns(10000, 50);
        }
        // A service that cannot be stopped is ended with the World, as its process would be.
    }

    std::string ChildTitle(const PROCESS_INFORMATION& pi) override
    {
        for (const sim::Process& p : world.Processes()) {
            if (p.pid == pi.dwProcessId) {
                return p.titleNull ? "NULL" : Quoted(p.title);
            }
        }
        return "none";
    }

    bool ChildHasRun(const PROCESS_INFORMATION& pi, DWORD) override
    {
        const sim::Process* p = Find(pi.dwProcessId);
        return p != nullptr && !p->suspended;
    }

    // A "probe-child parent" that runs starts its "stay" child as soon as the case asks.
    DWORD GrandchildOf(const PROCESS_INFORMATION& pi) override
    {
        const sim::Process* p = Find(pi.dwProcessId);
        if (p == nullptr || !p->alive || p->suspended ||
            p->commandLine.find("probe-child parent") == std::string::npos) {
            return 0;
        }
        return world.StartGrandchild(p->pid, "\"" + std::string(kExe) + "\" probe-child stay");
    }

    bool WaitPidEnd(DWORD pid, DWORD) override { return !Alive(pid); }

    DWORD ExitCode(const PROCESS_INFORMATION& pi) override
    {
        const sim::Process* p = Find(pi.dwProcessId);
        return p != nullptr ? p->exitCode : 0xFFFFFFFF;
    }

    bool StartHelper(const char* mode) override
    {
        world.RunMainThread(HelperProcess, {"probe-child", mode});
        const std::optional<sim::RegValue> held = world.GetValue(kProbeChildPath, "held");
        return held && held->Text() == "1";
    }

    void EndHelper() override { world.KillLastProcess(); }

    bool WaitChildEnd(const PROCESS_INFORMATION& pi, DWORD) override
    {
        for (const sim::Process& p : world.Processes()) {
            if (p.pid != pi.dwProcessId) {
                continue;
            }
            if (p.alive && p.commandLine.find("probe-child exit") != std::string::npos) {
                world.ExitChild(p.pid, 0);
            }
            return !world.Processes().empty() && !Alive(p.pid);
        }
        return false;
    }

    void OnOtherThread(const std::function<void()>& fn) override
    {
        std::thread t(fn);
        t.join();
    }

    // A table of one block holding `text` as the ANSI entry of id 1.
    std::string RenderMessage(const std::string& text,
                              const std::vector<std::string>& strings) override
    {
        std::vector<BYTE> table;
        auto u16 = [&](size_t v) {
            table.push_back(static_cast<BYTE>(v));
            table.push_back(static_cast<BYTE>(v >> 8));
        };
        auto u32 = [&](size_t v) {
            u16(v & 0xFFFF);
            u16(v >> 16);
        };
        std::string padded = text + '\0';
        while (padded.size() % 4 != 0) {
            padded += '\0';
        }
        u32(1);          // one block
        u32(1), u32(1);  // of ids 1 to 1
        u32(16);         // whose entries start after it
        u16(padded.size() + 4);
        u16(0);  // ANSI
        table.insert(table.end(), padded.begin(), padded.end());
        world.SetMessageTable(table);
        sim::Event event;
        event.id = 1;
        event.strings = strings;
        return world.RenderEvent(event);
    }

    void DropAdministrator() override { world.SetAdministrator(false); }

    void RefuseJobList() override { world.SetJobList(sim::World::JobList::Refused); }

    void DenyRegistryWrite(const char* sub) override
    {
        world.DenyRegistryWrite(std::string("HKLM\\") + sub);
    }

    std::string ValueNames(const char* sub) override
    {
        std::string names;
        for (const std::string& name : world.ValueNames(std::string("HKLM\\") + sub)) {
            names += (names.empty() ? "" : ",") + name;
        }
        return names;
    }

private:
    bool Until(const std::function<bool()>& done, DWORD ms)
    {
        for (DWORD waited = 0;; waited += 50) {
            if (done()) {
                return true;
            }
            if (waited >= ms) {
                return false;
            }
            world.AdvanceClock(50);
        }
    }

    const sim::Process* Find(DWORD pid)
    {
        m_processes = world.Processes();
        for (const sim::Process& p : m_processes) {
            if (p.pid == pid) {
                return &p;
            }
        }
        return nullptr;
    }

    bool Alive(DWORD pid)
    {
        for (const sim::Process& p : world.LiveProcesses()) {
            if (p.pid == pid) {
                return true;
            }
        }
        return false;
    }

    sim::World world;
    std::vector<sim::Process> m_processes;
};

}  // namespace

std::unique_ptr<Fixture> MakeFixture(bool wineSetting)
{
    return std::make_unique<SimFixture>(wineSetting);
}

}  // namespace contract
