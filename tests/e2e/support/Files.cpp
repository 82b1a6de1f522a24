// Files in the prefix, and waiting.
#include "WineHarness.h"

#include <chrono>
#include <thread>

#include "HarnessInternal.h"
#include "text_Lines.h"

namespace wine {

using namespace detail;

// ---- Files and waiting ----------------------------------------------------------------------

bool RemoveFromPrefix(const std::string& winPath)
{
    // An empty path here means winPath is not on the C: drive, and nothing is then touched.
    std::string path = Paths::UnixPathOf(winPath);
    if (path.empty()) {
        return false;
    }
    std::error_code ec;
    fs::remove(path, ec);
    // A file that never existed leaves ec clear, because remove reports absence through its return
    // value, so the answer is still true. A folder with entries left in it sets ec and gives
    // false.
    return !ec && !fs::exists(path, ec);
}

::testing::AssertionResult CopyIntoPrefix(const std::string& unixSource, const std::string& winDest)
{
    std::string dest = Paths::UnixPathOf(winDest);
    if (dest.empty()) {
        return ::testing::AssertionFailure() << winDest << " is not on the C: drive";
    }
    std::error_code ec;
    fs::create_directories(fs::path(dest).parent_path(), ec);
    // copy_file sets ec anew, so trouble in making the folders shows up only through the copy that
    // then fails.
    fs::copy_file(unixSource, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        return ::testing::AssertionFailure()
               << "cannot copy " << unixSource << " to " << dest << ": " << ec.message();
    }
    return ::testing::AssertionSuccess();
}

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

std::string Unquoted(const std::string& text)
{
    // The size test keeps a lone double quote from counting as both ends: it comes back as it is,
    // while a pair with nothing between gives an empty string.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

std::string ReadFile(const std::string& unixPath)
{
    std::ifstream in(unixPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text)
{
    return text::Lines(text);
}

bool WaitUntil(const std::function<bool()>& condition, Millis timeout, Millis interval)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is tested before the clock, so it runs at least once even with a zero
        // timeout, and once more after the last sleep. The wait can therefore overrun the timeout
        // by about one interval plus the time the condition takes.
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
}

}  // namespace wine
