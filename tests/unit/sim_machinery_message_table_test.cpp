// The simulator's reader of message tables, which stands for an event viewer: the product's own
// table, whose texts it renders with their insertion strings, and a table of every form the
// resource may take (several blocks, ANSI and UTF-16 entries). What the insertion and escape
// sequences give is the contract suite's (its event-log cases).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "World.h"

namespace {

class MessageTable : public testing::Test {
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

TEST_F(MessageTable, RendersTheProductsTextsWithTheirInsertionStrings)
{
    const std::string name = "Tovrin Content Manager";
    struct Case {
        sim::Event event;
        std::string text;
    };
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

TEST_F(MessageTable, RendersFromEveryBlockAndEntryOfATable)
{
    // Two blocks; the second holds a UTF-16 entry after an ANSI one.
    auto u16 = [](std::vector<BYTE>& t, unsigned v) {
        t.push_back(static_cast<BYTE>(v));
        t.push_back(static_cast<BYTE>(v >> 8));
    };
    auto u32 = [&](std::vector<BYTE>& t, unsigned v) {
        u16(t, v & 0xFFFF);
        u16(t, v >> 16);
    };
    std::vector<BYTE> t;
    u32(t, 2);
    u32(t, 1), u32(t, 1), u32(t, 0);  // the offsets are filled in below
    u32(t, 7), u32(t, 8), u32(t, 0);
    auto offset = [&](size_t field) {
        const size_t at = t.size();
        for (int i = 0; i < 4; i++) {
            t[field + i] = static_cast<BYTE>(at >> (8 * i));
        }
    };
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
    u16(t, static_cast<unsigned>(4 + 2 * (wide.size() + 1)));
    u16(t, 1);
    for (char ch : wide + '\0') {
        u16(t, static_cast<unsigned char>(ch));
    }
    world.SetMessageTable(t);
    EXPECT_EQ("one a\r\n", world.RenderEvent(EventOf(1, {"a"})));
    EXPECT_EQ("seven b a 100%", world.RenderEvent(EventOf(7, {"a", "b"})));
    EXPECT_EQ("eight c", world.RenderEvent(EventOf(8, {"c"})));
    EXPECT_EQ("", world.RenderEvent(EventOf(2)));
}

}  // namespace
