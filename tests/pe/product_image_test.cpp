// The built executable and library as Windows sees them: headers, resources, imports, exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DistFiles.h"
#include "PeImage.h"

namespace {

using pe::PeImage;

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The event texts as Event Viewer shows them, without their line end.
const std::vector<std::pair<uint32_t, std::string>> kEventTexts = {
    {100, "The %1 service was installed."},
    {101, "The %1 service was removed."},
    {102, "The %1 service could not be removed."},
    {103, "The control handler could not be installed."},
    {104, "The initialization process failed."},
    {105, "The service was started."},
    {106, "The service received an unsupported request."},
    {107, "Debug: %1"},
    {108, "The service was stopped."},
};

void PutU16(std::vector<uint8_t>* out, uint32_t value)
{
    out->push_back(static_cast<uint8_t>(value));
    out->push_back(static_cast<uint8_t>(value >> 8));
}

void PutU32(std::vector<uint8_t>* out, uint32_t value)
{
    PutU16(out, value & 0xFFFF);
    PutU16(out, value >> 16);
}

// A message table of one block of consecutive ids: the block header, then one entry per id
// (length of the whole entry, flags 0 for ANSI, the text with CR LF, NUL, padded to 4 bytes).
std::vector<uint8_t> MessageTable(const std::vector<std::pair<uint32_t, std::string>>& texts,
                                  std::vector<uint32_t>* entryLengths)
{
    std::vector<uint8_t> table;
    PutU32(&table, 1);
    PutU32(&table, texts.front().first);
    PutU32(&table, texts.back().first);
    PutU32(&table, 16);
    for (const auto& [id, text] : texts) {
        std::string body = text + "\r\n";
        body.push_back('\0');
        while (body.size() % 4 != 0) {
            body.push_back('\0');
        }
        uint32_t length = static_cast<uint32_t>(4 + body.size());
        entryLengths->push_back(length);
        PutU16(&table, length);
        PutU16(&table, 0);
        table.insert(table.end(), body.begin(), body.end());
    }
    return table;
}

std::string Printable(const std::vector<uint8_t>& bytes, size_t from, size_t count)
{
    std::string text;
    for (size_t i = from; i < bytes.size() && i < from + count; i++) {
        char buffer[8];
        unsigned char c = bytes[i];
        if (std::isprint(c)) {
            buffer[0] = static_cast<char>(c);
            buffer[1] = '\0';
        } else {
            std::snprintf(buffer, sizeof(buffer), "\\x%02x", c);
        }
        text += buffer;
    }
    return text;
}

// The bytes around the first difference, for a failure message that shows the entry at fault.
std::string FirstDifference(const std::vector<uint8_t>& expected,
                            const std::vector<uint8_t>& actual)
{
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) {
        at++;
    }
    size_t from = at < 16 ? 0 : at - 16;
    return "first difference at byte " + std::to_string(at) + ":\n  expected \"" +
           Printable(expected, from, 48) + "\"\n  actual   \"" + Printable(actual, from, 48) + "\"";
}

TEST(ProductImage, IsA32BitConsoleProgram)
{
    PeImage exe(pe::DistExe());
    EXPECT_EQ(exe.Machine(), pe::kMachineI386);
    EXPECT_EQ(exe.Magic(), pe::kMagicPe32);
    EXPECT_EQ(exe.Subsystem(), pe::kSubsystemConsole);
    EXPECT_EQ(exe.Characteristics() & pe::kFileDll, 0);
}

TEST(ProductImage, ExecutableAndLibraryCarryNoTimestampAndNoSymbols)
{
    for (const std::string& path : {pe::DistExe(), pe::DistDll()}) {
        SCOPED_TRACE(path);
        PeImage image(path);
        EXPECT_EQ(image.Machine(), pe::kMachineI386);
        EXPECT_EQ(image.TimeDateStamp(), 0u);
        EXPECT_EQ(image.PointerToSymbolTable(), 0u);
        EXPECT_EQ(image.NumberOfSymbols(), 0u);
    }
}

TEST(ProductResources, TheEnglishMessageTableIsTheOnlyResource)
{
    std::vector<pe::Resource> resources = PeImage(pe::DistExe()).Resources();
    ASSERT_EQ(resources.size(), 1u);
    const pe::Resource& table = resources[0];
    EXPECT_FALSE(table.named);
    EXPECT_EQ(table.type, 11u);  // RT_MESSAGETABLE
    EXPECT_EQ(table.id, 1u);
    EXPECT_EQ(table.language, 1033u);
    EXPECT_EQ(table.codePage, 0u);
}

TEST(ProductResources, MessageTableHoldsTheNineEventTextsInTheirPublishedLayout)
{
    std::vector<uint32_t> lengths;
    std::vector<uint8_t> expected = MessageTable(kEventTexts, &lengths);
    // The layout as published for these texts; a slip in the builder above shows here.
    ASSERT_EQ(lengths, (std::vector<uint32_t>{36, 36, 44, 52, 44, 32, 52, 16, 32}));
    ASSERT_EQ(expected.size(), 360u);

    std::vector<pe::Resource> resources = PeImage(pe::DistExe()).Resources();
    ASSERT_FALSE(resources.empty());
    const std::vector<uint8_t>& actual = resources[0].data;
    EXPECT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(actual == expected) << FirstDifference(expected, actual);
}

TEST(ProductImports, ComeOnlyFromTheSystemDllsAndKverror)
{
    const std::set<std::string> allowed = {"kernel32.dll", "advapi32.dll", "user32.dll",
                                           "msvcrt.dll", "kverror.dll"};
    PeImage exe(pe::DistExe());
    std::vector<pe::ImportedDll> imports = exe.Imports();
    EXPECT_FALSE(imports.empty());
    for (const pe::ImportedDll& dll : imports) {
        EXPECT_TRUE(allowed.count(Lower(dll.dll)) == 1) << "unexpected import of " << dll.dll;
    }
    for (const pe::ImportedDll& dll : exe.DelayImports()) {
        ADD_FAILURE() << "unexpected delay-load import of " << dll.dll;
    }
}

// The job calls and the attribute-list calls that create a script inside the job are looked up
// at run time, so that the executable still loads on a system that has none: none of them is in
// the import table, and the look-up's two calls are.
TEST(ProductImports, TheJobCallsAreLookedUpAtRunTime)
{
    PeImage exe(pe::DistExe());
    std::set<std::string> kernel32;
    for (const pe::ImportedDll& dll : exe.Imports()) {
        for (const pe::ImportedFunction& f : dll.functions) {
            EXPECT_EQ(std::string::npos, f.name.find("JobObject")) << f.name << " from " << dll.dll;
            EXPECT_EQ(std::string::npos, f.name.find("ProcThreadAttribute"))
                << f.name << " from " << dll.dll;
            if (Lower(dll.dll) == "kernel32.dll") {
                kernel32.insert(f.name);
            }
        }
    }
    for (const char* name : {"GetModuleHandleA", "GetProcAddress", "ResumeThread"}) {
        EXPECT_EQ(1u, kernel32.count(name)) << name;
    }
}

// The Unicode reads and the code-page conversions are on every NT, so they are bound at load
// time, each from the DLL that has it everywhere; so are the report's time and process id.
TEST(ProductImports, TheUnicodeAndTimeCallsComeFromTheDllsEveryNtHas)
{
    // clang-format off
    const struct {
        std::string image;
        const char* dll;
        const char* function;
    } cases[] = {
        {pe::DistExe(), "kernel32.dll", "GetModuleFileNameW"},
        {pe::DistExe(), "kernel32.dll", "GetACP"},
        {pe::DistExe(), "kernel32.dll", "WideCharToMultiByte"},
        {pe::DistExe(), "kernel32.dll", "MultiByteToWideChar"},
        {pe::DistExe(), "advapi32.dll", "RegQueryValueExW"},
        {pe::DistDll(), "kernel32.dll", "GetLocalTime"},
        {pe::DistDll(), "kernel32.dll", "GetCurrentProcessId"},
    };
    // clang-format on
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.function);
        PeImage image(tc.image);
        std::string from;
        for (const pe::ImportedDll& dll : image.Imports()) {
            for (const pe::ImportedFunction& f : dll.functions) {
                if (f.name == tc.function) {
                    from = Lower(dll.dll);
                }
            }
        }
        EXPECT_EQ(from, tc.dll);
    }
}

TEST(ProductImports, KverrorIsBoundAtLoadTimeByTheFunctionName)
{
    PeImage exe(pe::DistExe());
    std::vector<pe::ImportedDll> imports = exe.Imports();
    auto kverror = std::find_if(imports.begin(), imports.end(), [](const pe::ImportedDll& dll) {
        return Lower(dll.dll) == "kverror.dll";
    });
    ASSERT_TRUE(kverror != imports.end()) << "KVERROR.dll is not in the load-time import table";
    EXPECT_EQ(kverror->dll, "KVERROR.dll");
    ASSERT_EQ(kverror->functions.size(), 1u);
    EXPECT_FALSE(kverror->functions[0].byOrdinal);
    EXPECT_EQ(kverror->functions[0].name, "KVerror_OutputToFile");
}

TEST(KverrorLibrary, ExportsOnlyTheUndecoratedReportFunction)
{
    PeImage dll(pe::DistDll());
    EXPECT_NE(dll.Characteristics() & pe::kFileDll, 0);
    std::vector<pe::ExportedFunction> exports = dll.Exports();
    ASSERT_EQ(exports.size(), 1u);
    EXPECT_EQ(exports[0].name, "KVerror_OutputToFile");
}

// stdcall with five 32-bit arguments: the callee pops them with "ret 20" (C2 14 00). The
// function's bytes run from its entry to the next export or the end of its section.
TEST(KverrorLibrary, ReportFunctionPopsTwentyBytesOfArguments)
{
    PeImage dll(pe::DistDll());
    std::vector<pe::ExportedFunction> exports = dll.Exports();
    auto report = std::find_if(exports.begin(), exports.end(), [](const pe::ExportedFunction& e) {
        return e.name == "KVerror_OutputToFile";
    });
    ASSERT_TRUE(report != exports.end()) << "KVerror_OutputToFile is not exported";

    const pe::Section* section = dll.SectionOf(report->rva);
    ASSERT_NE(section, nullptr);
    uint32_t end = section->virtualAddress + std::min(section->virtualSize, section->rawSize);
    for (const pe::ExportedFunction& other : exports) {
        if (other.rva > report->rva && other.rva < end) {
            end = other.rva;
        }
    }
    ASSERT_GT(end, report->rva);
    std::vector<uint8_t> code = dll.ReadRva(report->rva, end - report->rva);
    const uint8_t ret20[] = {0xC2, 0x14, 0x00};
    EXPECT_NE(std::search(code.begin(), code.end(), std::begin(ret20), std::end(ret20)), code.end())
        << "no ret 20 in the " << code.size() << " bytes of KVerror_OutputToFile";
}

}  // namespace
