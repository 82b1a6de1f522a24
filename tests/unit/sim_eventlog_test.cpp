// The event log keeps each report as the product made it, and renders it with the texts of
// the product's message table as an event viewer shows them.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "World.h"

namespace {

// Checks a simulated event log from both ends. Hand-built events go straight to the renderer,
// which finds a text by event id and puts the strings into it, while the later tests call the
// Windows event functions and read back what the world recorded. Those calls take no reference to
// the world, yet their effects show up in the fixture's member. The test framework builds a new
// fixture for each test, so a replaced message table, a planned failure or a registration count
// does not carry over.
class EventLog : public testing::Test {
protected:
    sim::World world;
};

sim::Event EventOf(DWORD id, std::vector<std::string> strings = {})
{
    sim::Event e;
    e.id = id;
    e.strings = std::move(strings);
    return e;
}

TEST_F(EventLog, RendersTheProductsTextsWithTheirInsertionStrings)
{
    const std::string name = "Tovrin Content Manager";
    struct Case {
        sim::Event event;
        std::string text;
    };
    // Ids 99 and 109 sit just outside the texts for 100 to 108 and must give an empty string, not
    // a neighbour's text.
    const std::vector<Case> cases = {
        {EventOf(100, {name}), "The Tovrin Content Manager service was installed.\r\n"},
        {EventOf(101, {name}), "The Tovrin Content Manager service was removed.\r\n"},
        {EventOf(102, {name}), "The Tovrin Content Manager service could not be removed.\r\n"},
        {EventOf(103), "The control handler could not be installed.\r\n"},
        {EventOf(104), "The initialization process failed.\r\n"},
        {EventOf(105), "The service was started.\r\n"},
        {EventOf(106), "The service received an unsupported request.\r\n"},
        {EventOf(107, {"x"}), "Debug: x\r\n"},
        {EventOf(108), "The service was stopped.\r\n"},
        {EventOf(100), "The %1 service was installed.\r\n"},  // a missing string stays a mark
        {EventOf(99), ""},
        {EventOf(109), ""},
    };
    ASSERT_EQ(360u, world.MessageTable().size());
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, world.RenderEvent(c.event)) << c.event.id;
    }
}

TEST_F(EventLog, RendersFromEveryBlockAndEntryOfATable)
{
    // Two blocks; the second holds a UTF-16 entry after an ANSI one.
    auto u16 = [](std::vector<BYTE>& t, unsigned v) {
        t.push_back(static_cast<BYTE>(v));
        t.push_back(static_cast<BYTE>(v >> 8));
    };
    // Low half first, so the bytes come out little-endian: 28 is stored as 1C 00 00 00.
    auto u32 = [&](std::vector<BYTE>& t, unsigned v) {
        u16(t, v & 0xFFFF);
        u16(t, v >> 16);
    };
    std::vector<BYTE> t;
    u32(t, 2);
    // Each block is lowest id, highest id, offset. With the count in bytes 0 to 3, the offset
    // fields fall at bytes 12 and 24, and the header ends at 28.
    u32(t, 1), u32(t, 1), u32(t, 0);  // the offsets are filled in below
    u32(t, 7), u32(t, 8), u32(t, 0);
    // Stores the table's current size, so it must run right before the block's first entry is
    // appended: 28 for the first block, 44 for the second.
    auto offset = [&](size_t field) {
        const size_t at = t.size();
        for (int i = 0; i < 4; i++) {
            t[field + i] = static_cast<BYTE>(at >> (8 * i));
        }
    };
    // The entry's length counts its own 4-byte header and the padding: "one %1%n" is 9 bytes with
    // its terminator, padded to 12, so 16 is stored.
    auto ansi = [&](const std::string& text) {
        std::string padded = text + '\0';
        while (padded.size() % 4 != 0) {
            padded += '\0';
        }
        u16(t, static_cast<unsigned>(padded.size() + 4));
        u16(t, 0);
        t.insert(t.end(), padded.begin(), padded.end());
    };
    offset(12);
    ansi("one %1%n");
    offset(24);
    ansi("seven %2 %1 100%%");
    const std::string wide = "eight %1%0 not shown";
    // Two bytes per character, terminator included: 4 + 2 * 21 = 46. It goes unpadded because no
    // entry follows.
    u16(t, static_cast<unsigned>(4 + 2 * (wide.size() + 1)));
    u16(t, 1);
    for (char ch : wide + '\0') {
        u16(t, static_cast<unsigned char>(ch));
    }
    world.SetMessageTable(t);
    EXPECT_EQ("one a\r\n", world.RenderEvent(EventOf(1, {"a"})));
    EXPECT_EQ("seven b a 100%", world.RenderEvent(EventOf(7, {"a", "b"})));
    EXPECT_EQ("eight c", world.RenderEvent(EventOf(8, {"c"})));
    // Id 2 falls in the gap between the blocks 1 to 1 and 7 to 8.
    EXPECT_EQ("", world.RenderEvent(EventOf(2)));
}

TEST_F(EventLog, KeepsEachReportAsMadeThroughAnOpenSource)
{
    HANDLE h = RegisterEventSourceA(NULL, "Tovrin Content Manager");
    ASSERT_NE(nullptr, h);
    const char* strings[3] = {"Tovrin Content Manager", NULL, NULL};
    EXPECT_TRUE(ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 100, NULL, 1, 0, strings, NULL));
    EXPECT_TRUE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 104, NULL, 0, 0, strings, NULL));
    EXPECT_TRUE(DeregisterEventSource(h));
    // Cleared so that the error checked below can only come from the call on the closed handle.
    SetLastError(0);
    EXPECT_FALSE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 106, NULL, 0, 0, strings, NULL));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(DeregisterEventSource(h));

    const std::vector<sim::Event> events = world.Events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, events[0].type);
    EXPECT_EQ(100u, events[0].id);
    EXPECT_EQ("Tovrin Content Manager", events[0].source);
    EXPECT_EQ(std::vector<std::string>{"Tovrin Content Manager"}, events[0].strings);
    EXPECT_FALSE(events[0].hasSid || events[0].hasRawData);
    EXPECT_TRUE(events[1].strings.empty()) << "only as many strings as the count says";
    EXPECT_EQ("The Tovrin Content Manager service was installed.\r\n",
              world.RenderEvent(events[0]));
    // Counts registrations made, so closing the source does not lower it.
    EXPECT_EQ(1, world.EventSourceRegistrations());
    EXPECT_TRUE(world.OpenHandles().empty());
}

TEST_F(EventLog, FailedRegistrationGivesNoHandleAndIsNotCounted)
{
    world.Fail("RegisterEventSourceA", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(nullptr, RegisterEventSourceA(NULL, "Tovrin Content Manager"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    HANDLE h = RegisterEventSourceA(NULL, "Tovrin Content Manager");
    EXPECT_NE(nullptr, h);
    EXPECT_EQ(1, world.EventSourceRegistrations());
    DeregisterEventSource(h);
}

}  // namespace
