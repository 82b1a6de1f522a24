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
    // Each id of the message source, with an insertion where its text has a mark.
    // clang-format off
    const struct {
        uint32_t id;
        std::string insertion;  // empty: the text has no insertion mark
    } cases[] = {
        {100, kServiceName},
        {101, kServiceName},
        {102, kServiceName},
        {103, ""},
        {104, ""},
        {105, ""},
        {106, ""},
        {107, "checkpoint 7"},
        {108, ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE("event " + std::to_string(c.id));
        ProcessResult run = Render(c.id, c.insertion);
        EXPECT_TRUE(run.Succeeded()) << run.Describe();
        EXPECT_EQ(run.out, product::EventText(c.id, {c.insertion}));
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
