// Wine's environment (tools/wine/wine.env through the harness) keeps everything Wine writes inside
// the build tree, whatever HOME, TMPDIR and the desktop variables of the caller are.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "WineHarness.h"

namespace {

using namespace wine;

// The match is purely textual: adding the slash keeps a sibling such as "/b/wine2" from counting
// as inside "/b/wine", and the folder itself does not count either. Symbolic links and ".." are
// not resolved.
bool Inside(const std::string& path, const std::string& folder)
{
    return path.rfind(folder + "/", 0) == 0;
}

TEST(WineEnvironment, KeepsWineInTheBuildTreeWhateverTheCallersEnvironment)
{
    // What a developer's session may have; none of it may reach a Wine command.
    const char* outside[] = {
        "HOME",          "TMPDIR",         "DISPLAY",        "WAYLAND_DISPLAY", "XDG_CONFIG_HOME",
        "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "WINEPREFIX"};
    for (const char* name : outside) {
        setenv(name, "/outside/the/build/tree", 1);
    }
    setenv("TOVRIN_PASSED_THROUGH", "yes", 1);
    // A caller's locale would give Wine another ANSI code page than 1252.
    setenv("LANG", "ru_RU.KOI8-R", 1);
    setenv("LC_ALL", "ru_RU.KOI8-R", 1);

    std::map<std::string, std::vector<std::string>> env;
    for (const std::string& entry : WineEnvironment({"WINEDEBUG=+eventlog"})) {
        size_t equals = entry.find('=');
        env[entry.substr(0, equals)].push_back(entry.substr(equals + 1));
    }
    for (const auto& [name, values] : env) {
        EXPECT_EQ(values.size(), 1u) << name << " is set more than once";
    }

    EXPECT_TRUE(Inside(Paths::StateDir(), TOVRIN_BUILD_DIR)) << Paths::StateDir();
    for (const char* name : {"HOME", "TMPDIR", "WINEPREFIX"}) {
        ASSERT_EQ(env.count(name), 1u) << name;
        EXPECT_TRUE(Inside(env[name][0], Paths::StateDir())) << name << "=" << env[name][0];
    }
    EXPECT_EQ(env["HOME"][0], Paths::Home());
    EXPECT_EQ(env["TMPDIR"][0], Paths::Temp());
    EXPECT_EQ(env["WINEPREFIX"][0], Paths::Prefix());
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                             "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        EXPECT_EQ(env.count(name), 0u) << name << " reaches Wine";
    }
    for (const char* name : {"LANG", "LC_ALL"}) {
        EXPECT_EQ(env[name], std::vector<std::string>{"C.UTF-8"}) << name;
    }
    EXPECT_EQ(env["WINEDEBUG"], std::vector<std::string>{"+eventlog"}) << "the extra entry wins";
    EXPECT_EQ(env["TOVRIN_PASSED_THROUGH"], std::vector<std::string>{"yes"});
}

// tools/wine/prefix.sh is the one reader of Wine's settings: what it prints for a settings file
// is what the harness and the scripts run Wine with, and a line that is not a setting stops
// every Wine command, naming the line.
TEST(WineEnvironment, TheSettingsReaderTakesSettingsAndCommentsAndRefusesAnythingElse)
{
    struct Case {
        const char* text;
        int exitCode;
        std::string out;    // for a file it reads, with <dir> for the folder
        const char* error;  // for a file it refuses: what its message says
    };
    const Case cases[] = {
        {"A=1\r\n# a comment\r\n\r\nB=${WINE_DIR}/p\nC=\nD=x=y", 0,
         "A=1\nB=<dir>/p\nC=\nD=x=y\n", nullptr},
        {"A=1\nnot a setting\n", 2, "", "line 2 is not NAME=value: not a setting"},
        {"1A=x\n", 2, "", "line 1 is not NAME=value: 1A=x"},
        {"=x\n", 2, "", "line 1 is not NAME=value: =x"},
        {"A B=x\n", 2, "", "line 1 is not NAME=value: A B=x"},
    };
    const std::string folder = std::string(TOVRIN_BUILD_DIR) + "/tmp/wine-env-reader";
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/settings.env";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(file, std::ios::binary) << c.text;
        RunOptions options;
        options.env = {"WP_DIR=" + folder, "WP_ENV_FILE=" + file};
        ProcessResult run = RunUnix(
            {"bash", std::string(TOVRIN_SOURCE_DIR) + "/tools/wine/prefix.sh", "env"}, options);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Describe();
        std::string out = c.out;
        for (size_t at = out.find("<dir>"); at != std::string::npos; at = out.find("<dir>")) {
            out.replace(at, 5, folder);
        }
        EXPECT_EQ(run.out, out);
        if (c.error != nullptr) {
            EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        }
    }
    std::filesystem::remove_all(folder);
}

class WineFiles : public WineTest {};

TEST_F(WineFiles, TheServerSocketIsInTheBuildTree)
{
    ASSERT_TRUE(Prefix::IsUp());
    const std::string named = Prefix::ServerFolderName();
    if (named.empty()) {
        GTEST_SKIP() << "this Wine keeps its server folder under /tmp/.wine-" << getuid()
                     << ", not under TMPDIR as Debian's does";
    }
    struct stat st;
    ASSERT_EQ(stat(Paths::Prefix().c_str(), &st), 0);
    char server[64];
    // Wine names the server's folder after the prefix's device and inode in hexadecimal, so device
    // 0x801 and inode 0x1a2b give "server-801-1a2b". Two 64-bit numbers need at most 41 bytes with
    // the terminator.
    std::snprintf(server, sizeof(server), "server-%llx-%llx",
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    const std::string socket = Paths::Temp() + "/" + named + "/" + server + "/socket";
    EXPECT_TRUE(std::filesystem::exists(socket)) << socket;
}

}  // namespace
