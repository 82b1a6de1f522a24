// What the harness's own files share: small text and file helpers, and the calls one concern
// makes of another's inner workings. Not for the tests.
#ifndef TOVRIN_TESTS_E2E_HARNESSINTERNAL_H
#define TOVRIN_TESTS_E2E_HARNESSINTERNAL_H

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "WineHarness.h"

namespace wine {
namespace detail {

namespace fs = std::filesystem;

// The first process of the traced session runs with this; services.exe and every service
// inherit it (see WineHarness.h).
inline constexpr char kTracedDebug[] = "-all,fixme+advapi,+eventlog,+pid";

inline std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

inline uint32_t Number(const std::string& text, int base = 10)
{
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, base));
}

// A fresh file for a command's captured output, in the Wine commands' own TMPDIR: in the build
// tree whatever the test program's TMPDIR.
std::string TempFile(const char* tag);

// The environment of one command: the Wine one, with the command's WINEDEBUG and extras.
std::vector<std::string> Environment(const RunOptions& options);

}  // namespace detail
}  // namespace wine

#endif  // TOVRIN_TESTS_E2E_HARNESSINTERNAL_H
