// The harness's reading of KVERROR.log: a line is well formed only with its time, the reporting
// process's id, the source, the three numbers and the message, and its CR LF.
#include <gtest/gtest.h>

#include "WineHarness.h"

namespace {

TEST(KVErrorLogParse, TakesTheFieldsAndFlagsEveryLineOfAnotherForm)
{
    // clang-format off
    const struct {
        const char* name;
        std::string line;
        bool wellFormed;
    } cases[] = {
        {"WholeLine",          "2027-01-01 09:30:02.125\t1412\tsrc\t777\t1000\t1\tm e s\r\n", true},
        {"WithoutTime",        "1412\tsrc\t777\t1000\t1\tmessage\r\n",                        false},
        {"TimeWithoutMillis",  "2027-01-01 09:30:02\t1412\tsrc\t777\t1000\t1\tmessage\r\n",   false},
        {"TimeOfAnotherForm",  "2027/01/01 09:30:02.125\t1412\tsrc\t777\t1000\t1\tmessage\r\n", false},
        {"ProcessIdNotANumber","2027-01-01 09:30:02.125\tx\tsrc\t777\t1000\t1\tmessage\r\n",  false},
        {"WithoutCarriageReturn", "2027-01-01 09:30:02.125\t1412\tsrc\t777\t1000\t1\tmessage\n", false},
    };
    // clang-format on
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<wine::KVErrorReport> reports = wine::ParseKVErrorLog(tc.line);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].wellFormed, tc.wellFormed);
    }

    std::vector<wine::KVErrorReport> reports = wine::ParseKVErrorLog(
        std::string(cases[0].line) + "2027-01-01 09:30:04.000\t1412\tsrc\t777\t1000\t1\tpart");
    ASSERT_EQ(reports.size(), 1u) << "a line still being written is left out";
    EXPECT_EQ(reports[0].time, "2027-01-01 09:30:02.125");
    EXPECT_EQ(reports[0].pid, 1412u);
    EXPECT_EQ(reports[0].source, "src");
    EXPECT_EQ(reports[0].code, 777);
    EXPECT_EQ(reports[0].level, 1000);
    EXPECT_EQ(reports[0].count, 1);
    EXPECT_EQ(reports[0].message, "m e s");
}

}  // namespace
