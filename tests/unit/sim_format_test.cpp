// wsprintfA: printf's conversions for the types it knows, 32-bit numbers whatever the length
// letter, and an output that stops at 1024 bytes with its terminator; it returns the number of
// characters stored (Wine: 1024 for an output that fills the buffer).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "World.h"

namespace {

class Format : public testing::Test {
protected:
    sim::World world;
};

TEST_F(Format, ConvertsLikePrintfWithThirtyTwoBitNumbers)
{
    char out[1100];
    struct Case {
        std::string expected;
        int result;
    };
    const std::vector<Case> cases = {
        {"4294967295", wsprintfA(out, "%lu", static_cast<DWORD>(0xFFFFFFFFu))},
        {"-1 -2", wsprintfA(out, "%ld %d", static_cast<LONG>(-1), -2)},
        {"000000FF", wsprintfA(out, "%8.8lX", static_cast<DWORD>(255))},
        {"ff 0xff", wsprintfA(out, "%lx %#x", static_cast<DWORD>(255), 255u)},
        {"[7    ][00042]", wsprintfA(out, "[%-5i][%05d]", 7, 42)},
        {"C:\\Perl\\bin\\perl.exe", wsprintfA(out, "%s\\%s", "C:\\Perl\\bin", "perl.exe")},
        {"abc|  abc|(null)",
         wsprintfA(out, "%.3s|%5.3s|%s", "abcdef", "abcdef", static_cast<const char*>(NULL))},
        {"x 100%", wsprintfA(out, "%c %u%%", 'x', 100u)},
    };
    // Each call above wrote `out`; check them one by one.
    const std::vector<sim::Call> calls = world.Calls("wsprintfA");
    ASSERT_EQ(cases.size(), calls.size());
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ("\"" + cases[i].expected + "\"", calls[i].args[0]) << calls[i].args[1];
        EXPECT_EQ(static_cast<int>(cases[i].expected.size()), cases[i].result) << calls[i].args[1];
    }
    EXPECT_STREQ("x 100%", out);
}

TEST_F(Format, OutputStopsAtTenTwentyThreeCharactersAndItsTerminator)
{
    struct Case {
        size_t length;  // of the text formatted
        size_t stored;
    };
    for (const Case& c : {Case{1022, 1022}, Case{1023, 1023}, Case{1024, 1023}, Case{4000, 1023}}) {
        const std::string text(c.length - 4, 'p');
        std::vector<char> out(4100, '#');
        const int result = wsprintfA(out.data(), "\"%s\\%s", text.c_str(), "ab");
        EXPECT_EQ(static_cast<int>(c.stored), result) << c.length;
        EXPECT_EQ(c.stored, std::strlen(out.data())) << c.length;
        EXPECT_EQ('#', out[c.stored + 1]) << c.length << ": nothing is written past the limit";
        EXPECT_EQ(('"' + text + "\\ab").substr(0, c.stored), std::string(out.data()));
    }
    // Wine writes the same, and answers 1024 for an output that fills the buffer.
    world.BehaveAsWine();
    for (const Case& c : {Case{1022, 1022}, Case{1023, 1024}, Case{4000, 1024}}) {
        std::vector<char> out(4100, '#');
        const std::string text(c.length, 'p');
        EXPECT_EQ(static_cast<int>(c.stored), wsprintfA(out.data(), "%s", text.c_str()))
            << c.length;
        EXPECT_EQ(std::min<size_t>(c.length, 1023), std::strlen(out.data())) << c.length;
    }
}

}  // namespace
