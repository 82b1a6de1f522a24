// The harness's reading of Wine's debug trace, on lines as Wine 8 writes them: events are
// attributed to their process and source, and insertion strings to the event they belong to
// even when another thread's lines come in between.
#include <gtest/gtest.h>

#include "WineHarness.h"

namespace {

TEST(EventTraceParse, AttributesEventsAndStringsToTheirProcessAndThread)
{
    const std::string trace =
        "0030:0034:trace:eventlog:ServiceMain starting Event Log Service\n"
        "0338:033c:fixme:advapi:RegisterEventSourceA ((null),\"Tovrin Content Manager\"): stub\n"
        "0338:033c:fixme:advapi:RegisterEventSourceW (L\"\",L\"Tovrin Content Manager\"): stub\n"
        "0338:033c:fixme:advapi:ReportEventA (CAFE4242,0x0004,0x0000,0x00000064,00000000,"
        "0x0002,0x00000000,0061FE70,00000000): stub\n"
        "0338:033c:fixme:advapi:ReportEventW (CAFE4242,0x0004,0x0000,0x00000064,00000000,"
        "0x0002,0x00000000,00146EF8,00000000): stub\n"
        "0338:033c:trace:eventlog:ReportEventW L\"Tovrin Content Manager\"\n"
        "0338:0340:fixme:advapi:ReportEventA (CAFE4242,0x0001,0x0000,0x0000006a,00000000,"
        "0x0000,0x00000000,0154FDD4,00000000): stub\n"
        "0338:033c:trace:eventlog:ReportEventW L\"a \\\"q\\\" \\\\ b\\r\\nc\"\n"
        "0400:0404:fixme:advapi:ReportEventA (CAFE4242,0x0001,0x0000,0x00000066,00000000,"
        "0x0001,0x00000000,0061FE70,00000000): stub\n"
        "0400:0404:err:eventlog:ReportEventW L\"Other\"\n"
        "0338:033c:fixme:advapi:ReportEventA (CAFE4242,0x0004,0x0000,0x0000006c,00000000,"
        "0x0000,0x00000000,0154FDD4,00000000): st";  // a line still being written

    std::vector<wine::TracedEvent> events = wine::ParseEventTrace(trace);
    ASSERT_EQ(wine::Ids(events), (std::vector<uint32_t>{100, 106, 102})) << wine::Describe(events);

    EXPECT_EQ(events[0].pid, 0x338u);
    EXPECT_EQ(events[0].source, "Tovrin Content Manager");
    EXPECT_EQ(events[0].type, wine::kInformationType);
    EXPECT_EQ(events[0].stringCount, 2);
    EXPECT_EQ(events[0].strings,
              (std::vector<std::string>{"Tovrin Content Manager", "a \"q\" \\ b\r\nc"}));

    EXPECT_EQ(events[1].tid, 0x340u);
    EXPECT_EQ(events[1].type, wine::kErrorType);
    EXPECT_TRUE(events[1].strings.empty());

    EXPECT_EQ(events[2].pid, 0x400u);
    EXPECT_EQ(events[2].source, "");  // this process registered no source in the trace
    EXPECT_EQ(events[2].strings, (std::vector<std::string>{"Other"}));
    EXPECT_LT(events[0].offset, events[1].offset);
}

}  // namespace
