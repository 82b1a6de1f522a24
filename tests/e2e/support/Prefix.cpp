// The prefix: its boot, its server, its teardown and the interpreter's layout in it.
#include "WineHarness.h"

#include <thread>

#include "HarnessInternal.h"

namespace wine {

using namespace detail;

namespace {

// Set by EnsureUp alone, after a boot that succeeded. A prefix that was already up, such as one
// the ctest fixture booted, leaves it false and so is not ended by this program.
bool g_bootedHere = false;

void TeardownAtExit()
{
    if (g_bootedHere) {
        Prefix::Teardown();
    }
}

}  // namespace

// ---- The prefix ---------------------------------------------------------------------------

namespace {

// `prefix.sh <command>` for a Wine folder, with that folder's environment.
ProcessResult RunPrefixScript(const std::string& wineDir, const char* command)
{
    std::error_code ec;
    fs::create_directories(wineDir, ec);
    RunOptions options;
    // A boot may take far longer than the 60 s that RunOptions allows by default.
    options.timeout = 300s;
    options.wineDir = wineDir;
    options.env = {"WP_DIR=" + wineDir, "WP_TOOLS=" + Paths::ToolsDir()};
    return RunUnix({"bash", std::string(TOVRIN_WINE_LAYER_DIR) + "/prefix.sh", command}, options);
}

::testing::AssertionResult PrefixScript(const std::string& wineDir, const char* command)
{
    // The script acts on whatever folders the settings name, so they are checked before it runs.
    // With wineDir /b/worker-1, the value /b/worker-1/prefix passes; /b/worker-10/prefix fails
    // because of the slash added to the folder, and /b/worker-1/../x fails on the "/.." search. An
    // empty value fails too.
    for (const WineSetting& setting : WineSettingsIn(wineDir)) {
        const bool place =
            setting.name == "WINEPREFIX" || setting.name == "HOME" || setting.name == "TMPDIR";
        const std::string inside = wineDir + "/";
        if (place && (setting.value.compare(0, inside.size(), inside) != 0 ||
                      setting.value.find("/..") != std::string::npos)) {
            return ::testing::AssertionFailure()
                   << TOVRIN_WINE_ENV << " sets " << setting.name << " to \"" << setting.value
                   << "\", not to a folder inside " << wineDir;
        }
    }
    ProcessResult run = RunPrefixScript(wineDir, command);
    if (!run.Succeeded()) {
        // The script's own output may not hold the cause, so the boot log of the same folder is
        // added; it adds nothing when it cannot be read.
        return ::testing::AssertionFailure() << "tools/wine/prefix.sh " << command << ": "
                                             << run.Describe() << "\n"
                                             << ReadFile(wineDir + "/boot.log");
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

bool Prefix::IsUp()
{
    // Goes straight to the script, without the check of the settings in PrefixScript. Any failure,
    // a timeout included, counts as not up.
    ProcessResult up = RunPrefixScript(Paths::WorkerDir(), "up");
    return up.Succeeded();
}

std::string Prefix::ServerFolderName()
{
    std::string named = ReadFile(Paths::Prefix() + "/wineserver");
    // Takes out white space anywhere in the name, a final line end included. The lambda takes
    // unsigned char because isspace is undefined for negative values.
    named.erase(
        std::remove_if(named.begin(), named.end(), [](unsigned char c) { return std::isspace(c); }),
        named.end());
    // A value with a slash is a path rather than a folder name inside Temp(), so it gives the
    // empty answer, as a missing file does.
    return named.find('/') == std::string::npos ? named : std::string();
}

// Through tools/wine/prefix.sh, the one boot of every prefix (see WineHarness.h).
::testing::AssertionResult Prefix::Boot()
{
    return BootIn(Paths::WorkerDir());
}

::testing::AssertionResult Prefix::BootIn(const std::string& wineDir)
{
    return PrefixScript(wineDir, "boot");
}

::testing::AssertionResult Prefix::RemoveIn(const std::string& wineDir)
{
    return PrefixScript(wineDir, "remove");
}

::testing::AssertionResult Prefix::Teardown()
{
    return PrefixScript(Paths::WorkerDir(), "kill");
}

::testing::AssertionResult Prefix::BootWorkers()
{
    // A folder of a run with more workers than this one goes, prefix, logs and all.
    std::error_code ec;
    // Starts just past the last worker of this run and ends at the first number without a folder.
    // With two workers and folders 3 and 4 left over, both go; with 3 absent, the loop does not
    // look at 4.
    for (int extra = Paths::WorkerCount() + 1; fs::exists(Paths::WorkerDirOf(extra), ec);
         extra++) {
        ::testing::AssertionResult removed = RemoveIn(Paths::WorkerDirOf(extra));
        // Returning before remove_all keeps the folder and its logs when its processes could not
        // be ended.
        if (!removed) {
            return removed;
        }
        fs::remove_all(Paths::WorkerDirOf(extra), ec);
    }
    // Sized in full before any thread starts: each thread writes only its own element and the
    // vector never reallocates, so no lock is needed.
    std::vector<::testing::AssertionResult> booted(Paths::WorkerCount(),
                                                   ::testing::AssertionSuccess());
    std::vector<std::thread> boots;
    for (int worker = 1; worker <= Paths::WorkerCount(); worker++) {
        // The worker number is captured by value, since the loop goes on changing it while the
        // thread runs.
        boots.emplace_back([worker, &booted] {
            booted[worker - 1] = BootIn(Paths::WorkerDirOf(worker));
        });
    }
    // Every thread is joined before a result is read or the function returns. The threads refer to
    // the local vector, and destroying a joinable std::thread ends the program.
    for (std::thread& boot : boots) {
        boot.join();
    }
    for (int worker = 1; worker <= Paths::WorkerCount(); worker++) {
        // All boots have finished by now; the message names the failed worker with the lowest
        // number.
        if (!booted[worker - 1]) {
            return ::testing::AssertionFailure() << Paths::WorkerDirOf(worker) << ": "
                                                 << booted[worker - 1].message();
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Prefix::RemoveWorkers()
{
    // All at once, as they were booted.
    std::error_code ec;
    int count = 0;
    // Counts the folders on disk, not WorkerCount(), so the removal does not depend on the setting
    // being the same as at the boot. With no folder at all, no thread starts and the result is
    // success.
    while (fs::exists(Paths::WorkerDirOf(count + 1), ec)) {
        count++;
    }
    std::vector<::testing::AssertionResult> removed(count, ::testing::AssertionSuccess());
    std::vector<std::thread> removals;
    for (int worker = 1; worker <= count; worker++) {
        removals.emplace_back([worker, &removed] {
            removed[worker - 1] = RemoveIn(Paths::WorkerDirOf(worker));
        });
    }
    for (std::thread& removal : removals) {
        removal.join();
    }
    for (int worker = 1; worker <= count; worker++) {
        if (!removed[worker - 1]) {
            return ::testing::AssertionFailure() << Paths::WorkerDirOf(worker) << ": "
                                                 << removed[worker - 1].message();
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult LayOutInterpreter(const std::string& scriptDir,
                                             const std::string& perlBin, bool spawn)
{
    RunOptions options;
    // Lays out this worker's prefix only; the script learns of it through WP_DIR and gets spawn as
    // "1" or "0".
    options.env = {"WP_DIR=" + Paths::WorkerDir(), "WP_TOOLS=" + Paths::ToolsDir(),
                   std::string("WP_SPAWN=") + (spawn ? "1" : "0")};
    ProcessResult run = RunUnix(
        {"bash", std::string(TOVRIN_WINE_LAYER_DIR) + "/layout.sh", "interpreter", scriptDir,
         perlBin},
        options);
    if (!run.Succeeded()) {
        return ::testing::AssertionFailure() << "tools/wine/layout.sh interpreter: "
                                             << run.Describe();
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Prefix::EnsureUp()
{
    if (IsUp()) {
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult booted = Boot();
    // Only a successful boot registers the teardown, and the flag keeps a later boot in the same
    // program from registering it again.
    if (booted && !g_bootedHere) {
        g_bootedHere = true;
        std::atexit(TeardownAtExit);
    }
    return booted;
}

}  // namespace wine
