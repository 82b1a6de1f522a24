// Wine's environment, from tools/wine/wine.env, and the places in the build tree it makes.
#include "WineHarness.h"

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

// The settings of a wine.env text: NAME=value lines, "#" comment lines and empty lines.
// ${WINE_DIR} in a value becomes `wineDir`. An error names the first line that is none of these.
std::vector<WineSetting> ParseWineEnv(const std::string& text, const std::string& wineDir,
                                      std::string* error)
{
    const std::string placeholder = "${WINE_DIR}";
    std::vector<WineSetting> settings;
    int number = 0;
    for (const std::string& line : Lines(text)) {
        number++;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        size_t equals = line.find('=');
        WineSetting setting;
        setting.name = line.substr(0, equals);
        // The name is the whole line when there is no "=", so that case is tested first. A blank
        // before the "=" also fails the test, while an empty value passes.
        bool named = equals != std::string::npos && !setting.name.empty() &&
                     std::all_of(setting.name.begin(), setting.name.end(),
                                 [](unsigned char c) { return std::isalnum(c) || c == '_'; });
        if (!named) {
            *error = "line " + std::to_string(number) + " is not NAME=value: " + line;
            return {};
        }
        setting.value = line.substr(equals + 1);
        // The search goes on behind the inserted directory, so a directory that itself contains
        // the placeholder is not expanded again and cannot loop forever.
        for (size_t at = setting.value.find(placeholder); at != std::string::npos;
             at = setting.value.find(placeholder, at + wineDir.size())) {
            setting.value.replace(at, placeholder.size(), wineDir);
        }
        settings.push_back(setting);
    }
    return settings;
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
    const std::string path = TOVRIN_WINE_ENV;
    std::ifstream in(path, std::ios::binary);
    // The error is set beforehand and cleared only once the file is open, so the one check below
    // covers both an unreadable file and a malformed line.
    std::string error = "cannot be read";
    std::vector<WineSetting> read;
    if (in) {
        error.clear();
        read = ParseWineEnv(
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            wineDir, &error);
    }
    if (!error.empty()) {
        // No Wine command could run in the build tree: stop before any does.
        std::fprintf(stderr, "Wine's settings %s: %s\n", path.c_str(), error.c_str());
        std::exit(2);
    }
    return read;
}

const std::vector<WineSetting>& WineSettings()
{
    // Filled at the first call and kept until the process ends: later edits of the file go unseen,
    // and the returned reference stays valid.
    static const std::vector<WineSetting> settings = WineSettingsIn(Paths::StateDir());
    return settings;
}

std::vector<std::string> WineEnvironment(const std::vector<std::string>& extra)
{
    return WineEnvironmentIn(Paths::StateDir(), extra);
}

std::vector<std::string> WineEnvironmentIn(const std::string& wineDir,
                                           const std::vector<std::string>& extra)
{
    // Only the default directory uses the shared settings; any other one reads the file again at
    // each call, since its path is written into the values.
    const std::vector<WineSetting> settings =
        wineDir == Paths::StateDir() ? WineSettings() : WineSettingsIn(wineDir);
    // Each name once, where it first appears; a later entry replaces an earlier one, and an
    // empty optional removes the name.
    std::vector<std::string> order;
    std::map<std::string, std::optional<std::string>> entries;
    auto put = [&](const std::string& name, const std::optional<std::string>& entry) {
        if (entries.count(name) == 0) {
            order.push_back(name);
        }
        // A replaced or removed name keeps its place in the order, so a later layer that sets it
        // again brings it back there.
        entries[name] = entry;
    };
    for (char** p = environ; *p != nullptr; ++p) {
        put(NameOf(*p), std::string(*p));
    }
    for (const WineSetting& setting : settings) {
        // An empty setting takes the variable away even if this process has it; an extra entry can
        // still restore it.
        put(setting.name, setting.value.empty()
                              ? std::nullopt
                              : std::optional<std::string>(setting.name + "=" + setting.value));
    }
    for (const std::string& entry : extra) {
        // Unlike an empty setting, an extra "NAME=" does not remove the name but passes it on with
        // an empty value.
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
    // WINEDEBUG goes in ahead of the command's own entries, so a WINEDEBUG among those wins. Left
    // empty, the value from the earlier layers stays.
    std::vector<std::string> extra;
    if (!options.winedebug.empty()) {
        extra.push_back("WINEDEBUG=" + options.winedebug);
    }
    extra.insert(extra.end(), options.env.begin(), options.env.end());
    return WineEnvironmentIn(options.wineDir.empty() ? Paths::StateDir() : options.wineDir, extra);
}

// ---- Places ---------------------------------------------------------------------------------

std::string Paths::StateDir()
{
    // Fixed at build time and not looked up in the settings, because WineSettings() needs this
    // directory before it can parse them.
    return TOVRIN_WINE_DIR;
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
    return StateDir() + "/events.log";
}

std::string Paths::BootLog()
{
    return StateDir() + "/boot.log";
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
