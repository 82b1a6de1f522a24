// wine_prefix boot | teardown: the ctest fixtures that make the shared Wine prefix for the run
// and end it.
#include <cstdio>
#include <cstring>

#include "WineHarness.h"

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "boot") == 0) {
        ::testing::AssertionResult booted = wine::Prefix::Boot();
        std::printf("%s: %s\n", booted ? "booted" : "boot failed", wine::Paths::Prefix().c_str());
        if (!booted) {
            std::printf("%s\n", booted.message());
        }
        return booted ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "teardown") == 0) {
        ::testing::AssertionResult down = wine::Prefix::Teardown();
        std::printf("%s: %s\n", down ? "torn down" : "teardown failed",
                    wine::Paths::Prefix().c_str());
        if (!down) {
            std::printf("%s\n", down.message());
        }
        return down ? 0 : 1;
    }
    std::fprintf(stderr, "usage: wine_prefix boot|teardown\n");
    return 2;
}
