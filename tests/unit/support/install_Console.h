// The product run as a console program, with what it printed and the code it returned, for
// the tests of its command-line switches.
#ifndef TOVRIN_TESTS_INSTALL_CONSOLE_H
#define TOVRIN_TESTS_INSTALL_CONSOLE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "World.h"

int ProductMain(int, char**);

namespace installtest {

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the product's main on the test thread with `args` after the program name.
inline RunResult RunProduct(sim::World& world, const std::vector<std::string>& args)
{
    RunResult r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.exitCode = world.RunConsole(ProductMain, args);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

}  // namespace installtest

#endif  // TOVRIN_TESTS_INSTALL_CONSOLE_H
