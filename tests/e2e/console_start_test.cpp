// Started from a console instead of by the control manager, the executable finds no dispatcher
// to connect to: it says so on standard error and exits with the dispatcher's error, 1063.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "WineHarness.h"

namespace {

using namespace wine;

class ConsoleStart : public WineTest {
protected:
    static ProcessResult RunFromConsole(const std::vector<std::string>& args)
    {
        RunOptions options;
        options.timeout = 90s;  // the dispatcher may wait about 10 s for a busy control pipe
        options.cwd = InstallDirUnix();
        return RunWine(ProductExe(), args, options);
    }
};

// No argument, or one that is not a switch: the process goes to the dispatcher, which fails.
// Each run may take the dispatcher's 10 s, so the command lines run side by side.
TEST_F(ConsoleStart, WithoutASwitchItSaysItWasNotStartedAsAServiceAndFails)
{
    const std::vector<std::vector<std::string>> commandLines = {{},      {"-x"}, {"/v"},
                                                                {"-vv"}, {"i"},  {""}};
    std::vector<std::future<ProcessResult>> runs;
    for (const std::vector<std::string>& args : commandLines) {
        runs.push_back(std::async(std::launch::async, RunFromConsole, args));
    }
    for (size_t i = 0; i < commandLines.size(); i++) {
        const std::vector<std::string>& args = commandLines[i];
        SCOPED_TRACE(args.empty() ? std::string("no argument") : "argument \"" + args[0] + "\"");
        ProcessResult run = runs[i].get();
        EXPECT_EQ(run.exitCode, 1063) << run.Describe();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, product::DispatcherLine(1063) + "\r\n");
    }
}

// The console instance must not disturb the instance that the control manager runs.
TEST_F(ConsoleStart, ASecondInstanceLeavesTheRunningServiceAlone)
{
    ASSERT_TRUE(CreateService(kServiceName, Quoted(ProductExe())).ok);
    ASSERT_TRUE(svcctl::Start(kServiceName).ok);
    SvcResult running = svcctl::Wait(kServiceName, kRunning, 30s);
    ASSERT_TRUE(running.ok && running.status) << running.Describe();
    EventTrace::Mark mark = EventTrace::Now();

    ProcessResult run = RunFromConsole({});
    EXPECT_EQ(run.exitCode, 1063) << run.Describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, product::DispatcherLine(1063) + "\r\n");

    SvcResult after = svcctl::Query(kServiceName);
    ASSERT_TRUE(after.status) << after.Describe();
    EXPECT_EQ(after.status->state, kRunning);
    EXPECT_EQ(after.status->pid, running.status->pid);
    std::vector<TracedEvent> events = EventTrace::Since(mark);
    EXPECT_TRUE(events.empty()) << Describe(events);
}

}  // namespace
