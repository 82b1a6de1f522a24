// Wine's environment, as tools/wine/prefix.sh reads it from wine.env, and the places in the
// build tree it makes.
#include "WineHarness.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

// Builds the environment that Wine commands run with and translates paths between Windows and Unix
// form. Three layers are merged in order: this process's environment, the settings file, then the
// extras of one command, with the later layer winning. The settings for the default state
// directory are parsed once and shared, and the prefix, temp and home folders are looked up in
// them. A settings file that cannot be read or parsed ends the whole process at its first use.
extern char** environ;

#include "HarnessInternal.h"

namespace wine {

using namespace detail;

namespace {

std::string NameOf(const std::string& entry)
{
    return entry.substr(0, entry.find('='));
}

// What `prefix.sh env` prints for a folder, read through a pipe: the script is the one reader
// of wine.env. Its environment is this process's own with WP_DIR; nothing of Wine's yet.
bool ReadSettingsFromScript(const std::string& wineDir, std::string* out, std::string* error)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *error = std::string("no pipe: ") + std::strerror(errno);
        return false;
    }
    const std::string script = std::string(TOVRIN_WINE_LAYER_DIR) + "/prefix.sh";
    std::vector<std::string> env = {"WP_DIR=" + wineDir};
    for (char** p = environ; *p != nullptr; ++p) {
        if (NameOf(*p) != "WP_DIR") {
            env.push_back(*p);
        }
    }
    std::vector<char*> envp;
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    char bash[] = "bash";
    char command[] = "env";
    char* argv[] = {bash, const_cast<char*>(script.c_str()), command, nullptr};
    pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        *error = std::string("fork failed: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(pipeFds[1], 1) < 0) {
            _exit(126);
        }
        execvpe(bash, argv, envp.data());
        _exit(127);
    }
    close(pipeFds[1]);
    char buffer[4096];
    for (;;) {
        ssize_t got = read(pipeFds[0], buffer, sizeof(buffer));
        if (got > 0) {
            out->append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "tools/wine/prefix.sh env failed (its message is above)";
        return false;
    }
    return true;
}

// The value wine.env gives a variable; empty when it removes it or says nothing of it.
std::string SettingOf(const std::string& name)
{
    for (const WineSetting& setting : WineSettings()) {
        if (setting.name == name) {
            return setting.value;
        }
    }
    return std::string();
}

}  // namespace

// ---- Wine's environment ---------------------------------------------------------------------

std::vector<WineSetting> WineSettingsIn(const std::string& wineDir)
{
    static std::mutex lock;
    static std::map<std::string, std::vector<WineSetting>> known;
    std::lock_guard<std::mutex> hold(lock);
    auto found = known.find(wineDir);
    if (found != known.end()) {
        return found->second;
    }
    std::string out;
    std::string error;
    if (!ReadSettingsFromScript(wineDir, &out, &error)) {
        // No Wine command could run in the build tree: stop before any does.
        std::fprintf(stderr, "Wine's settings %s: %s\n", TOVRIN_WINE_ENV, error.c_str());
        std::exit(2);
    }
    std::vector<WineSetting> settings;
    for (const std::string& line : Lines(out)) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            settings.push_back({line.substr(0, equals), line.substr(equals + 1)});
        }
    }
    known[wineDir] = settings;
    return settings;
}

const std::vector<WineSetting>& WineSettings()
{
    static const std::vector<WineSetting> settings = WineSettingsIn(Paths::WorkerDir());
    return settings;
}

std::vector<std::string> WineEnvironment(const std::vector<std::string>& extra)
{
    return WineEnvironmentIn(Paths::WorkerDir(), extra);
}

std::vector<std::string> WineEnvironmentIn(const std::string& wineDir,
                                           const std::vector<std::string>& extra)
{
    const std::vector<WineSetting> settings =
        wineDir == Paths::WorkerDir() ? WineSettings() : WineSettingsIn(wineDir);
    // Each name once, where it first appears; a later entry replaces an earlier one, and an
    // empty optional removes the name.
    std::vector<std::string> order;
    std::map<std::string, std::optional<std::string>> entries;
    auto put = [&](const std::string& name, const std::optional<std::string>& entry) {
        if (entries.count(name) == 0) {
            order.push_back(name);
        }
        entries[name] = entry;
    };
    for (char** p = environ; *p != nullptr; ++p) {
        put(NameOf(*p), std::string(*p));
    }
    for (const WineSetting& setting : settings) {
        put(setting.name, setting.value.empty()
                              ? std::nullopt
                              : std::optional<std::string>(setting.name + "=" + setting.value));
    }
    for (const std::string& entry : extra) {
        put(NameOf(entry), entry);
    }
    std::vector<std::string> env;
    for (const std::string& name : order) {
        if (entries[name]) {
            env.push_back(*entries[name]);
        }
    }
    return env;
}

// The environment of one command: the Wine one, with the command's WINEDEBUG and extras.
std::vector<std::string> detail::Environment(const RunOptions& options)
{
    std::vector<std::string> extra;
    if (!options.winedebug.empty()) {
        extra.push_back("WINEDEBUG=" + options.winedebug);
    }
    extra.insert(extra.end(), options.env.begin(), options.env.end());
    return WineEnvironmentIn(options.wineDir.empty() ? Paths::WorkerDir() : options.wineDir, extra);
}

// ---- Places ---------------------------------------------------------------------------------

std::string Paths::StateDir()
{
    // Fixed at build time and not looked up in the settings, because WineSettings() needs this
    // directory before it can parse them.
    return TOVRIN_WINE_DIR;
}

int Paths::WorkerCount()
{
    const char* given = std::getenv("TOVRIN_WINE_WORKERS");
    const int count = given != nullptr ? std::atoi(given) : 1;
    return count < 1 ? 1 : count;
}

std::string Paths::WorkerDirOf(int worker)
{
    return StateDir() + "/worker-" + std::to_string(worker);
}

int Paths::Worker()
{
    // ctest hands each test the slot it holds as "id:<worker>,slots:1" (see tests/CMakeLists.txt).
    static const int worker = [] {
        const char* slot = std::getenv("CTEST_RESOURCE_GROUP_0_WINEPREFIX");
        if (slot != nullptr && std::strncmp(slot, "id:", 3) == 0 && std::atoi(slot + 3) > 0) {
            return std::atoi(slot + 3);
        }
        return 1;
    }();
    return worker;
}

std::string Paths::WorkerDir()
{
    static const std::string dir = [] {
        const std::string folder = WorkerDirOf(Worker());
        // Without a slot of ctest's (a ctest run without the stage's list of prefixes, or a test
        // program run by hand), two programs may pick the same prefix: the second waits here
        // until the first has exited. The lock goes with the process.
        if (std::getenv("CTEST_RESOURCE_GROUP_0_WINEPREFIX") == nullptr) {
            std::error_code ec;
            fs::create_directories(folder, ec);
            const int fd = open((folder + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) {
                while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
                }
            }
        }
        return folder;
    }();
    return dir;
}

std::string Paths::Prefix()
{
    // Taken from the default settings, even for a command that runs with another wineDir.
    return SettingOf("WINEPREFIX");
}

std::string Paths::Temp()
{
    return SettingOf("TMPDIR");
}

std::string Paths::Home()
{
    return SettingOf("HOME");
}

std::string Paths::EventsLog()
{
    return WorkerDir() + "/events.log";
}

std::string Paths::BootLog()
{
    return WorkerDir() + "/boot.log";
}

std::string Paths::DriveC()
{
    return Prefix() + "/drive_c";
}

std::string Paths::DistDir()
{
    return TOVRIN_DIST_DIR;
}

std::string Paths::ToolsDir()
{
    return TOVRIN_WIN_TOOLS_DIR;
}

std::string Paths::Tool(const std::string& name)
{
    return ToolsDir() + "/" + name + ".exe";
}

std::string Paths::UnixPathOf(const std::string& winPath)
{
    // Only drive C is mapped, in either case of the letter; any other path gives an empty string,
    // which callers must not take for a place.
    if (winPath.size() < 2 || std::tolower(static_cast<unsigned char>(winPath[0])) != 'c' ||
        winPath[1] != ':') {
        return std::string();
    }
    std::string rest = winPath.substr(2);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    // "C:" and "C:dir" have no leading slash and are taken from the root of the drive.
    if (rest.empty() || rest[0] != '/') {
        rest = "/" + rest;
    }
    return DriveC() + rest;
}

std::string Paths::WinPathOf(const std::string& unixPath)
{
    std::string driveC = DriveC() + "/";
    std::string path;
    // The slash at the end of driveC keeps a sibling such as "drive_c2" from matching. With the
    // prefix /w, "/w/drive_c/a/b" becomes "C:\a\b" and "/tmp/x" becomes "Z:\tmp\x", Z: being
    // Wine's usual drive for the Unix root.
    if (unixPath.rfind(driveC, 0) == 0) {
        path = "C:\\" + unixPath.substr(driveC.size());
    } else {
        path = "Z:" + unixPath;
    }
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

}  // namespace wine
