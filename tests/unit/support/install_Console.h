// The product run as a console program, with what it printed and the code it returned, for
// the tests of its command-line switches.
#ifndef TOVRIN_TESTS_INSTALL_CONSOLE_H
#define TOVRIN_TESTS_INSTALL_CONSOLE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "World.h"
#include "output_Capture.h"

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
    capture::Output output;
    r.exitCode = world.RunConsole(ProductMain, args);
    const capture::Output::Text text = output.Take();
    r.out = text.out;
    r.err = text.err;
    return r;
}

}  // namespace installtest

#endif  // TOVRIN_TESTS_INSTALL_CONSOLE_H
