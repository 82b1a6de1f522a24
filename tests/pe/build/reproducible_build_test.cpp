// Two builds of the same sources in two fresh folders give the same bytes: nothing of the time
// or of the build folder's path reaches the executable or the library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<char> Bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Tail(const fs::path& path, size_t count)
{
    std::vector<char> bytes = Bytes(path);
    size_t from = bytes.size() > count ? bytes.size() - count : 0;
    return std::string(bytes.begin() + from, bytes.end());
}

std::string Quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

// Configures and builds the Windows product in `dir`; its output goes to `dir`.log, and the
// temporary files of the toolchain (dlltool leaves empty ones behind) into `tmp`.
::testing::AssertionResult BuildProduct(const fs::path& dir, const fs::path& tmp)
{
    const std::string source = TOVRIN_SOURCE_DIR;
    fs::path log = dir.string() + ".log";
    std::error_code ec;
    fs::create_directories(tmp, ec);
    std::string command = "export TMPDIR=" + Quoted(tmp) + " && cmake -S " + Quoted(source) +
                          " -B " + Quoted(dir) +
                          " -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=" +
                          Quoted(source + "/cmake/mingw-i686.cmake") + " > " + Quoted(log) +
                          " 2>&1 && cmake --build " + Quoted(dir) +
                          " -j4 --target TovrinContentManager >> " + Quoted(log) + " 2>&1";
    if (std::system(command.c_str()) != 0) {
        return ::testing::AssertionFailure()
               << "the build in " << dir << " failed; the end of its log:\n"
               << Tail(log, 4000);
    }
    return ::testing::AssertionSuccess();
}

class ReproducibleBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        // In the build tree, whatever the test program's TMPDIR.
        const fs::path parent = fs::path(TOVRIN_BUILD_DIR) / "repro";
        std::error_code ec;
        fs::create_directories(parent, ec);
        std::string pattern = (parent / "XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        m_root = name.data();
    }

    void TearDown() override
    {
        // A failed comparison keeps both builds for a look at the differing files.
        if (!HasFailure()) {
            std::error_code ignored;
            fs::remove_all(m_root, ignored);
        }
    }

    fs::path m_root;
};

TEST_F(ReproducibleBuild, TwoFreshBuildsGiveIdenticalExecutableAndLibrary)
{
    const fs::path first = m_root / "first";
    const fs::path second = m_root / "second-build";  // a different path length as well
    ASSERT_TRUE(BuildProduct(first, m_root / "tmp"));
    ASSERT_TRUE(BuildProduct(second, m_root / "tmp"));

    for (const char* file : {"TovrinContentManager.exe", "kverror/KVERROR.dll"}) {
        SCOPED_TRACE(file);
        std::vector<char> a = Bytes(first / file);
        std::vector<char> b = Bytes(second / file);
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a.size(), b.size());
        EXPECT_TRUE(a == b) << "the two builds differ; both are kept in " << m_root;
    }
}

}  // namespace
