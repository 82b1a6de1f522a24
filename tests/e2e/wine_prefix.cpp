// wine_prefix boot | teardown: the ctest fixtures that make every worker's Wine prefix for the
// run and remove them afterwards.
#include <cstdio>
#include <cstring>

#include "WineHarness.h"

int main(int argc, char** argv)
{
    const bool boot = argc == 2 && std::strcmp(argv[1], "boot") == 0;
    const bool teardown = argc == 2 && std::strcmp(argv[1], "teardown") == 0;
    if (!boot && !teardown) {
        std::fprintf(stderr, "usage: wine_prefix boot|teardown\n");
        return 2;
    }
    ::testing::AssertionResult done =
        boot ? wine::Prefix::BootWorkers() : wine::Prefix::RemoveWorkers();
    std::printf("%s: %d prefix(es) under %s\n",
                boot ? (done ? "booted" : "boot failed") : (done ? "removed" : "removal failed"),
                wine::Paths::WorkerCount(), wine::Paths::StateDir().c_str());
    if (!done) {
        std::printf("%s\n", done.message());
    }
    return done ? 0 : 1;
}
