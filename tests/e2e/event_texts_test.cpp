// The event texts as Event Viewer renders them from the executable's own message table.
#include <gtest/gtest.h>

#include <string>

#include "WineHarness.h"

namespace {

using namespace wine;

class EventTexts : public WineTest {
protected:
    static ProcessResult Render(uint32_t id, const std::string& insertion)
    {
        std::vector<std::string> args = {ProductExe(), std::to_string(id)};
        if (!insertion.empty()) {
            args.push_back(insertion);
        }
        return RunTool("evtmsg", args);
    }
};

TEST_F(EventTexts, EachIdRendersItsTextWithTheInsertionInPlace)
{
    const std::string name = kServiceName;
    struct Case {
        uint32_t id;
        std::string insertion;  // empty: the text has no insertion mark
        std::string expected;
    };
    const Case cases[] = {
        {100, name, "The Tovrin Content Manager service was installed.\r\n"},
        {101, name, "The Tovrin Content Manager service was removed.\r\n"},
        {102, name, "The Tovrin Content Manager service could not be removed.\r\n"},
        {103, "", "The control handler could not be installed.\r\n"},
        {104, "", "The initialization process failed.\r\n"},
        {105, "", "The service was started.\r\n"},
        {106, "", "The service received an unsupported request.\r\n"},
        {107, "checkpoint 7", "Debug: checkpoint 7\r\n"},
        {108, "", "The service was stopped.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("event " + std::to_string(c.id));
        ProcessResult run = Render(c.id, c.insertion);
        EXPECT_TRUE(run.Succeeded()) << run.Describe();
        EXPECT_EQ(run.out, c.expected);
    }
}

// The table holds exactly the ids 100 to 108: its neighbours are not found.
TEST_F(EventTexts, IdsOutsideTheTableAreNotFound)
{
    for (uint32_t id : {0u, 99u, 109u, 0x40000064u}) {
        SCOPED_TRACE("event " + std::to_string(id));
        ProcessResult run = Render(id, "");
        EXPECT_FALSE(run.Succeeded()) << run.Describe();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "ERROR 317\r\n");  // ERROR_MR_MID_NOT_FOUND
    }
}

}  // namespace
