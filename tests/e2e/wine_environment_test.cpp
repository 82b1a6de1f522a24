// Wine's environment (tools/wine/wine.env through the harness) keeps everything Wine writes inside
// the build tree, whatever HOME, TMPDIR and the desktop variables of the caller are.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "WineHarness.h"

namespace {

using namespace wine;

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
    std::snprintf(server, sizeof(server), "server-%llx-%llx",
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    const std::string socket = Paths::Temp() + "/" + named + "/" + server + "/socket";
    EXPECT_TRUE(std::filesystem::exists(socket)) << socket;
}

}  // namespace
