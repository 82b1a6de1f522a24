// The simulated registry behaves as Windows does where a product can trip over it: the
// query overwrites the size, a value that does not fit leaves garbage, a text stored without
// its NUL reads back with one when there is room, names ignore case, write rights can be
// refused, and the calls never touch the last error.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "World.h"

namespace {

// One key in two spellings: the world's own methods take the path with its HKLM root, while the
// API calls get the root as a handle and only the rest as text. Change both together, or a test
// fills one key and opens another.
const std::string kKey = "HKLM\\SOFTWARE\\Tovrin Systems\\Probe";
const char kSub[] = "SOFTWARE\\Tovrin Systems\\Probe";

// Each test gets a new fixture and with it a new world, so keys, handles and planned failures do
// not carry over from one test to the next.
class Registry : public testing::Test {
protected:
    // The defaults open the probe key for reading values; a test that writes has to ask for
    // KEY_SET_VALUE. The caller closes the handle. A failed open is recorded as a test failure but
    // does not stop the test, because ASSERT_EQ cannot be used in a function that returns a value.
    HKEY Open(REGSAM sam = KEY_QUERY_VALUE, const char* sub = kSub)
    {
        HKEY h = NULL;
        EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub, 0, sam, &h));
        return h;
    }

    sim::World world;
};

TEST_F(Registry, QueryOverwritesTheSizeWithTheValueSizeWhetherItFitsOrNot)
{
    world.SetString(kKey, "Text", "abcdef");  // 7 bytes with the terminator
    HKEY h = Open();
    struct Case {
        DWORD given;
        LONG result;
    };
    // The cases lie on both sides of the 7 bytes: 64 leaves room, 7 fits exactly and 6 is one
    // short. With 0 there is still a buffer pointer, so it counts as a buffer too small and not as
    // a question for the size.
    for (const Case& c : {Case{64, ERROR_SUCCESS}, Case{7, ERROR_SUCCESS}, Case{6, ERROR_MORE_DATA},
                          Case{0, ERROR_MORE_DATA}}) {
        BYTE buffer[64];
        // Set anew for each case, since the call before has overwritten it with 7.
        DWORD size = c.given;
        EXPECT_EQ(c.result, RegQueryValueExA(h, "Text", NULL, NULL, buffer, &size))
            << "buffer of " << c.given;
        EXPECT_EQ(7u, size) << "buffer of " << c.given;
    }
    // A size of 1 is less than 7, yet the query succeeds: without a buffer the size given is not
    // compared with anything. Both start values differ from the expected ones, so a call that
    // wrote nothing would show.
    DWORD size = 1;
    DWORD type = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(h, "Text", NULL, &type, NULL, &size))
        << "no buffer: only the size is asked";
    EXPECT_EQ(7u, size);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    RegCloseKey(h);
}

TEST_F(Registry, ValueThatDoesNotFitLeavesTheBufferUnterminatedGarbage)
{
    // Twenty characters and the terminator make 21 bytes, well over the 8 offered below.
    world.SetString(kKey, "InstallPath", std::string(20, 'x'));
    HKEY h = Open();
    char buffer[16];
    // The array has 16 bytes but the call is told of 8. A write too far thus lands inside the
    // array, where it shows as a byte that is no longer zero.
    std::memset(buffer, 0, sizeof buffer);
    DWORD size = 8;
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(h, "InstallPath", NULL, NULL,
                                                reinterpret_cast<BYTE*>(buffer), &size));
    for (int i = 0; i < 8; i++) {
        // The cast matters where char is signed: buffer[i] then holds -51, which would never equal
        // the int 0xCD, 205.
        EXPECT_EQ(static_cast<char>(0xCD), buffer[i]) << "byte " << i;
    }
    EXPECT_EQ(0, buffer[8]) << "nothing is written past the size given";
    RegCloseKey(h);
}

TEST_F(Registry, QueryReportsTheStoredTypeWhateverTheCallerExpects)
{
    world.SetDword(kKey, "Start", 2);
    world.SetString(kKey, "Bin", "C:\\Perl\\bin", REG_EXPAND_SZ);
    world.SetValue(kKey, "Raw", REG_BINARY, {1, 2, 3});
    // The false keeps the terminator out of the stored data, which is three bytes long, as the
    // table below expects.
    world.SetString(kKey, "Open", "abc", REG_SZ, false);
    HKEY h = Open();
    struct Case {
        const char* name;
        DWORD type;
        std::vector<BYTE> data;
    };
    // The data is compared byte by byte: the number 2 is stored low byte first as 2, 0, 0, 0, and
    // the path takes 12 bytes, 11 characters and the NUL.
    for (const Case& c :
         {Case{"Start", REG_DWORD, {2, 0, 0, 0}},
          Case{"Bin", REG_EXPAND_SZ, {'C', ':', '\\', 'P', 'e', 'r', 'l', '\\', 'b', 'i', 'n', 0}},
          Case{"Raw", REG_BINARY, {1, 2, 3}}, Case{"Open", REG_SZ, {'a', 'b', 'c'}}}) {
        BYTE buffer[32];
        // The filler differs from 0, so the byte after the data tells whether a NUL was added
        // there (0) or nothing was written (0xEE).
        std::memset(buffer, 0xEE, sizeof buffer);
        DWORD type = REG_NONE;
        DWORD size = sizeof buffer;
        // This has to stop the test on failure, because size is used below to build the range and
        // to index the buffer.
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(h, c.name, NULL, &type, buffer, &size)) << c.name;
        EXPECT_EQ(c.type, type) << c.name;
        EXPECT_EQ(std::vector<BYTE>(buffer, buffer + size), c.data) << c.name;
        // A text stored without its NUL gets one after it, uncounted, when there is room.
        EXPECT_EQ(std::string(c.name) == "Open" ? 0 : 0xEE, buffer[size]) << c.name;
    }
    // Into a buffer of exactly its size it fits, and nothing follows.
    BYTE exact[4];
    // One byte more than the call is told of, so that exact[3] can be looked at afterwards. With
    // all 3 bytes taken by "abc" there is no room for the extra NUL, and the query still succeeds
    // rather than asking for more.
    std::memset(exact, 0xEE, sizeof exact);
    DWORD size = 3;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(h, "Open", NULL, NULL, exact, &size));
    EXPECT_EQ(3u, size);
    EXPECT_EQ(0xEE, exact[3]);
    RegCloseKey(h);
}

TEST_F(Registry, KeyAndValueNamesIgnoreCase)
{
    world.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tovrin", "Start", 3);
    // Three spellings of the path with three of the name give nine lookups of the one value.
    for (const char* path : {"SYSTEM\\CurrentControlSet\\Services\\Tovrin",
                             "system\\currentcontrolset\\services\\TOVRIN",
                             "System\\CurrentControlSet\\Services\\tovrin"}) {
        HKEY h = Open(KEY_QUERY_VALUE, path);
        for (const char* name : {"Start", "START", "start"}) {
            // Declared inside the loop so that a 3 left by the lookup before cannot pass for a
            // result.
            DWORD value = 0;
            DWORD size = sizeof value;
            EXPECT_EQ(ERROR_SUCCESS,
                      RegQueryValueExA(h, name, NULL, NULL, reinterpret_cast<BYTE*>(&value), &size))
                << path << " " << name;
            EXPECT_EQ(3u, value);
        }
        RegCloseKey(h);
    }
    // Setting a value under another case replaces it rather than adding a second one.
    HKEY h = Open(KEY_SET_VALUE, "SYSTEM\\CURRENTCONTROLSET\\SERVICES\\TOVRIN");
    const DWORD four = 4;
    EXPECT_EQ(ERROR_SUCCESS,
              RegSetValueExA(h, "sTaRt", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&four), 4));
    RegCloseKey(h);
    // The value keeps the name it was first given: written as "sTaRt", it is still listed as
    // "Start", and only once.
    EXPECT_EQ(std::vector<std::string>{"Start"},
              world.ValueNames("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tovrin"));
    // Reads through the world rather than a handle, which shows that its own lookups ignore case
    // as well.
    EXPECT_EQ(
        4u, world.GetValue("HKLM\\system\\CurrentControlSet\\services\\tovrin", "START")->Dword());
}

TEST_F(Registry, MissingKeysAndValuesAreNotFound)
{
    // Starts as something other than NULL, so that the NULL expected below can only come from the
    // failed call.
    HKEY h = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSub, 0, KEY_READ, &h));
    EXPECT_EQ(NULL, h) << "a key that did not open leaves no handle";
    world.CreateKey(kKey);
    h = Open();
    // The type starts as REG_DWORD so that the change to REG_NONE is visible. The size, in
    // contrast, must still be 4: a missing value is the one outcome here that sets one output and
    // leaves the other.
    DWORD size = 4;
    DWORD value = 0;
    DWORD type = REG_DWORD;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegQueryValueExA(h, "Inc", NULL, &type, reinterpret_cast<BYTE*>(&value), &size));
    EXPECT_EQ(4u, size) << "a missing value leaves the size alone";
    EXPECT_EQ(static_cast<DWORD>(REG_NONE), type) << "and sets the type to REG_NONE";
    RegCloseKey(h);
}

TEST_F(Registry, CreateMakesTheIntermediateKeysAndTellsNewFromExisting)
{
    HKEY h = NULL;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\B\\C", 0, const_cast<char*>(""),
                              REG_OPTION_NON_VOLATILE, KEY_WRITE, NULL, &h, &disposition));
    EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
    // "A" was named only as part of the longer path, so its presence shows that the keys on the
    // way were made too.
    EXPECT_TRUE(world.KeyExists("HKLM\\SOFTWARE\\A"));
    EXPECT_TRUE(world.KeyExists("HKLM\\SOFTWARE\\A\\B\\C"));
    RegCloseKey(h);
    // The same path in lower case must find the key made above. The disposition still holds
    // REG_CREATED_NEW_KEY from the first call, so the other value has to come from this one.
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\a\\b\\c", 0, const_cast<char*>(""),
                              REG_OPTION_NON_VOLATILE, KEY_WRITE, NULL, &h, &disposition));
    EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);
    RegCloseKey(h);
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X\\Y", &h));
    EXPECT_TRUE(world.KeyExists("HKLM\\SOFTWARE\\X\\Y"));
    RegCloseKey(h);
}

TEST_F(Registry, DeniedWritesAreRefusedWithAccessDenied)
{
    // The value is stored before writing is denied, so that there is something to read and to try
    // to overwrite.
    world.SetDword(kKey, "Current", 1);
    world.DenyRegistryWrite(kKey);
    HKEY h = NULL;
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSub, 0, KEY_WRITE, &h));
    // The denial is set on the parent, and it also stops a new key from being made beneath it. The
    // check after this one makes sure that the refused call left no key behind.
    EXPECT_EQ(
        ERROR_ACCESS_DENIED,
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tovrin Systems\\Probe\\Status", 0,
                        const_cast<char*>(""), REG_OPTION_NON_VOLATILE, KEY_WRITE, NULL, &h, NULL));
    EXPECT_FALSE(world.KeyExists(kKey + "\\Status"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyA(HKEY_LOCAL_MACHINE,
                                                 "SOFTWARE\\Tovrin "
                                                 "Systems\\Probe\\Status",
                                                 &h));
    // Reading is still allowed; an existing key opened by RegCreateKeyA is read-only.
    h = Open(KEY_QUERY_VALUE);
    RegCloseKey(h);
    // Creating a key that already exists succeeds even here; the refusal comes later, when the
    // value is set. A caller that looks only at this result would not notice that it cannot write.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, kSub, &h));
    const DWORD two = 2;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegSetValueExA(h, "Current", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), 4));
    RegCloseKey(h);
    // Still 1 and not 2: the refused write changed nothing.
    EXPECT_EQ(1u, world.GetValue(kKey, "Current")->Dword());
    // A handle opened for reading cannot write either, denied or not.
    world.SetDword("HKLM\\SOFTWARE\\Free", "Current", 1);
    // No denial is set on this key. The write fails only because the handle was opened with
    // KEY_QUERY_VALUE, so rights are checked per handle as well as per key.
    h = Open(KEY_QUERY_VALUE, "SOFTWARE\\Free");
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegSetValueExA(h, "Current", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), 4));
    RegCloseKey(h);
}

TEST_F(Registry, SetCopiesExactlyTheBytesGiven)
{
    world.CreateKey(kKey);
    HKEY h = Open(KEY_SET_VALUE);
    const char text[] = "C:\\Program Files\\Tovrin\\x.exe";
    // The first 5 bytes are "C:\Pr" and the next one is an 'o', not a NUL. Nothing is added, and
    // the value is stored without a terminator.
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(h, "Short", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text), 5));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(h, "Whole", 0, REG_EXPAND_SZ,
                                            reinterpret_cast<const BYTE*>(text), sizeof text));
    RegCloseKey(h);
    EXPECT_EQ(std::vector<BYTE>(text, text + 5), world.GetValue(kKey, "Short")->data);
    EXPECT_EQ(std::vector<BYTE>(text, text + sizeof text), world.GetValue(kKey, "Whole")->data);
    // A text whose count leaves out the NUL right after it is stored with that NUL.
    h = Open(KEY_SET_VALUE);
    // The text has 29 characters and sizeof gives 30. The count passed is 29, the byte after it is
    // the NUL, and so 30 bytes are stored. The call therefore reads one byte past the count, which
    // "Short" above shows is not always kept.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(h, "Counted", 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(text), sizeof text - 1));
    RegCloseKey(h);
    EXPECT_EQ(std::vector<BYTE>(text, text + sizeof text), world.GetValue(kKey, "Counted")->data);
    EXPECT_EQ(static_cast<DWORD>(REG_EXPAND_SZ), world.GetValue(kKey, "Whole")->type);
}

TEST_F(Registry, ClosedAndUnknownHandlesAreInvalid)
{
    world.SetDword(kKey, "Start", 2);
    HKEY h = Open();
    ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(h));
    DWORD value = 0;
    DWORD size = 4;
    EXPECT_EQ(ERROR_INVALID_HANDLE,
              RegQueryValueExA(h, "Start", NULL, NULL, reinterpret_cast<BYTE*>(&value), &size));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(h));
    // A value that was never handed out as a handle gives the same error as one that has been
    // closed.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(reinterpret_cast<HKEY>(0x4242)));
    HKEY sub = NULL;
    // A closed handle is refused as the root of an open too, even with an empty subkey.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyExA(h, "", 0, KEY_READ, &sub));
    EXPECT_TRUE(world.OpenHandles().empty());
}

TEST_F(Registry, CallsNeverTouchTheLastErrorEvenWhenTheyFail)
{
    world.SetDword(kKey, "Start", 2);
    // The planned failure hits the first query alone; the same query made again below succeeds, so
    // both outcomes are checked against the last error.
    world.Fail("RegQueryValueExA", 1, ERROR_ACCESS_DENIED);
    // An arbitrary mark, different from every error code expected below, so that a call which
    // stored its result in the last error would be noticed.
    SetLastError(1234);
    HKEY h = NULL;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\None", 0, KEY_READ, &h));
    EXPECT_EQ(1234u, GetLastError());
    h = Open();
    DWORD value = 0;
    DWORD size = 4;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegQueryValueExA(h, "Start", NULL, NULL, reinterpret_cast<BYTE*>(&value), &size))
        << "the planned failure";
    EXPECT_EQ(1234u, GetLastError());
    EXPECT_EQ(ERROR_SUCCESS,
              RegQueryValueExA(h, "Start", NULL, NULL, reinterpret_cast<BYTE*>(&value), &size));
    EXPECT_EQ(1234u, GetLastError());
    RegCloseKey(h);
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(h));
    EXPECT_EQ(1234u, GetLastError());
}

TEST_F(Registry, CallsAreRecordedWithTheirArgumentsAndResult)
{
    world.SetDword(kKey, "Start", 2);
    HKEY h = Open();
    DWORD value = 0;
    DWORD size = 4;
    RegQueryValueExA(h, "Start", NULL, NULL, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(h);
    std::vector<std::string> texts;
    // Setting the value through the world leaves no record: three API calls are made, and three
    // texts are expected.
    for (const sim::Call& call : world.Calls()) {
        texts.push_back(call.Text());
    }
    // Handles appear as h1 instead of their numeric value, which keeps the text the same from run
    // to run, and KEY_QUERY_VALUE appears as 1. The size is 4 both before and after the query, so
    // &4 does not tell which of the two is recorded.
    const std::vector<std::string> expected = {
        "RegOpenKeyExA(HKLM, \"SOFTWARE\\Tovrin Systems\\Probe\", 0, 1, h1) = 0",
        "RegQueryValueExA(h1, \"Start\", NULL, NULL, &, &4) = 0",
        "RegCloseKey(h1) = 0",
    };
    EXPECT_EQ(expected, texts);
}

}  // namespace
