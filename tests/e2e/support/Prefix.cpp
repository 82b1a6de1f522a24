// The prefix: its boot, its server and its teardown.
#include "WineHarness.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "HarnessInternal.h"

namespace wine {

using namespace detail;

namespace {


// True once this process has booted the prefix. A server that was already running when the tests
// began is left running at exit.
bool g_bootedHere = false;

void TeardownAtExit()
{
    if (g_bootedHere) {
        Prefix::Teardown();
    }
}

}  // namespace

// ---- The prefix -----------------------------------------------------------------------------

bool Prefix::IsUp()
{
    // The server's folder is named after the device and inode of the prefix folder, in hex: device
    // 0x801 and inode 0x2a give "/server-801-2a".
    struct stat st;
    if (stat(Paths::Prefix().c_str(), &st) != 0) {
        return false;
    }
    // The longest name takes 42 bytes: 8 for "/server-", two numbers of up to 16 digits, a dash
    // and the NUL.
    char serverDir[64];
    std::snprintf(serverDir, sizeof(serverDir), "/server-%llx-%llx",
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));

    // The server's socket: as Debian's Wine does it, under the folder that <prefix>/wineserver
    // names inside the TMPDIR of the Wine commands; or, as upstream Wine does, under
    // /tmp/.wine-<uid>.
    std::vector<std::string> roots = {"/tmp/.wine-" + std::to_string(getuid())};
    std::string named = ServerFolderName();
    if (!named.empty()) {
        // Put in front of the /tmp folder, so the place that the prefix itself names is tried
        // first.
        roots.insert(roots.begin(), Paths::Temp() + "/" + named);
    }
    for (const std::string& root : roots) {
        std::string socketPath = root + serverDir + "/socket";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Equal length is refused too, because strcpy below also writes the terminating NUL.
        if (socketPath.size() >= sizeof(addr.sun_path)) {
            continue;
        }
        std::strcpy(addr.sun_path, socketPath.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            continue;
        }
        // A socket file can outlive its server, so only a connection that is taken proves that one
        // is listening.
        bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(fd);
        if (connected) {
            return true;
        }
    }
    return false;
}

// Reads the folder name with all white space removed, its line end included. A missing file gives
// an empty name, and IsUp then tries the /tmp folder alone.
std::string Prefix::ServerFolderName()
{
    std::string named = ReadFile(Paths::Prefix() + "/wineserver");
    named.erase(
        std::remove_if(named.begin(), named.end(), [](unsigned char c) { return std::isspace(c); }),
        named.end());
    // A name with a slash could lead out of the TMPDIR it is appended to, so it is treated as no
    // name.
    return named.find('/') == std::string::npos ? named : std::string();
}

namespace {

::testing::AssertionResult RunPrefixScript(const std::string& wineDir, const char* command)
{
    // The folders are checked before the script starts, for a boot as well as a remove, so neither
    // acts on a folder outside wineDir.
    for (const WineSetting& setting : WineSettingsIn(wineDir)) {
        const bool place =
            setting.name == "WINEPREFIX" || setting.name == "HOME" || setting.name == "TMPDIR";
        const std::string inside = wineDir + "/";
        // The slash at the end of inside matters: for /b/wine the folder /b/wine/home passes and
        // /b/wine2/home does not. "/.." is refused because such a path could climb out again.
        if (place && (setting.value.compare(0, inside.size(), inside) != 0 ||
                      setting.value.find("/..") != std::string::npos)) {
            return ::testing::AssertionFailure()
                   << TOVRIN_WINE_ENV << " sets " << setting.name << " to \"" << setting.value
                   << "\", not to a folder inside " << wineDir;
        }
    }
    std::error_code ec;
    fs::create_directories(wineDir, ec);
    RunOptions options;
    options.timeout = 300s;
    // Sets the folder for this one command, so a prefix other than the harness's own can be booted
    // or removed.
    options.wineDir = wineDir;
    options.env = {"WP_DIR=" + wineDir, "WP_TOOLS=" + Paths::ToolsDir()};
    ProcessResult run =
        RunUnix({"bash", std::string(TOVRIN_WINE_LAYER_DIR) + "/prefix.sh", command}, options);
    if (!run.Succeeded()) {
        return ::testing::AssertionFailure() << "tools/wine/prefix.sh " << command << ": "
                                             << run.Describe() << "\n"
                                             << ReadFile(wineDir + "/boot.log");
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// Through tools/wine/prefix.sh, the one boot of every prefix (see WineHarness.h).
::testing::AssertionResult Prefix::Boot()
{
    return BootIn(Paths::StateDir());
}

::testing::AssertionResult Prefix::BootIn(const std::string& wineDir)
{
    return RunPrefixScript(wineDir, "boot");
}

::testing::AssertionResult Prefix::RemoveIn(const std::string& wineDir)
{
    return RunPrefixScript(wineDir, "remove");
}

::testing::AssertionResult Prefix::Teardown()
{
    // With no prefix folder there is no server to stop, and running wineserver could not help.
    if (!fs::exists(Paths::Prefix())) {
        return ::testing::AssertionSuccess();
    }
    ProcessResult killed = RunUnix({"wineserver", "-k"});
    // Success is judged by the socket no longer answering, not by the command's exit code, which
    // only goes into the message.
    if (!WaitUntil([] { return !IsUp(); }, 30s)) {
        return ::testing::AssertionFailure()
               << "the wineserver is still up after wineserver -k: " << killed.Describe();
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Prefix::EnsureUp()
{
    if (IsUp()) {
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult booted = Boot();
    // The handler is registered after the first boot that succeeds and not again when a later call
    // has to boot once more.
    if (booted && !g_bootedHere) {
        g_bootedHere = true;
        std::atexit(TeardownAtExit);
    }
    return booted;
}

}  // namespace wine
