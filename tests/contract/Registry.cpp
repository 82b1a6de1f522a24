// The registry: queries into buffers of every size, texts with and without their NUL, the type
// stored, missing keys and values, creation under a missing parent, names in another letter
// case, the rights of a handle and of a user, closed handles, and the last error, which no
// registry call touches.
#include <cstring>
#include <string>
#include <vector>

#include "Cases.h"

namespace contract {
namespace {

// Opens the key if it exists and creates it otherwise, so values already stored in it stay. The
// return code is dropped; h starts as NULL so that a failed call does not hand back an
// uninitialised handle. The caller closes the key.
HKEY CreateKey(const std::string& sub)
{
    HKEY h = NULL;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, NULL, REG_OPTION_NON_VOLATILE,
                    KEY_ALL_ACCESS, NULL, &h, NULL);
    return h;
}

// The size is passed on as given, so for a text the caller decides whether the NUL is counted:
// "abcdef" with its NUL is 7. The result is the error code itself, as registry functions return it
// instead of setting the last error.
LONG SetBytes(HKEY h, const char* name, DWORD type, const void* data, DWORD size)
{
    return RegSetValueExA(h, name, 0, type, static_cast<const BYTE*>(data), size);
}

std::string QueryTooSmall(Fixture&)
{
    HKEY h = CreateKey(kHklmProbe);
    SetBytes(h, "Text", REG_SZ, "abcdef", 7);
    std::string out;
    // The stored text takes 7 bytes, so 0, 4 and 6 are too small, 7 fits exactly and 64 leaves
    // room. The array of 80 is larger than the largest size, which keeps the byte at buffer +
    // given readable.
    for (DWORD given : {0u, 4u, 6u, 7u, 64u}) {
        BYTE buffer[80];
        std::memset(buffer, 0xEE, sizeof buffer);
        // The call overwrites size with the length of the stored data, even when it answers 234,
        // ERROR_MORE_DATA. It must be set afresh for each round.
        DWORD size = given;
        DWORD type = 0;
        const LONG rc = RegQueryValueExA(h, "Text", NULL, &type, buffer, &size);
        out += "buffer " + Num(given) + ": ret=" + Num(rc) + " type=" + Num(type) +
               " size=" + Num(size);
        // The buffer is undefined after ERROR_MORE_DATA: only a fitting read shows its bytes,
        // and a failed one only that nothing was written past the size given.
        out += rc == ERROR_SUCCESS ? " data=" + Bytes(buffer, size) + "; "
                                   : " beyond=" + Bytes(buffer + given, 1) + "; ";
    }
    // Without a buffer the size passed in does not matter: although it is 1, the call is expected
    // to succeed and to report the 7 bytes needed.
    DWORD size = 1;
    DWORD type = 0;
    const LONG rc = RegQueryValueExA(h, "Text", NULL, &type, NULL, &size);
    RegCloseKey(h);
    return out + "no buffer: ret=" + Num(rc) + " type=" + Num(type) + " size=" + Num(size);
}

std::string TooSmallContents(Fixture&)
{
    HKEY h = CreateKey(kHklmProbe);
    const std::string text(20, 'x');
    // Twenty letters and the NUL make 21 bytes, far more than the 8 of the buffer, and 21 is the
    // size expected back along with 234.
    SetBytes(h, "Long", REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
    BYTE buffer[8];
    // Zeroed first, so that the 0xCD bytes in the expected text can only have been written by the
    // query.
    std::memset(buffer, 0, sizeof buffer);
    DWORD size = sizeof buffer;
    const LONG rc = RegQueryValueExA(h, "Long", NULL, NULL, buffer, &size);
    RegCloseKey(h);
    return "buffer 8: ret=" + Num(rc) + " size=" + Num(size) + " data=" + Bytes(buffer, 8);
}

// Shows that the byte behind the counted ones matters when a text is stored. With a NUL there,
// "abc" is stored as 4 bytes and no longer fits into 3. With an X there, 3 bytes are stored, and a
// query with room to spare adds a NUL behind them without counting it.
std::string QueryUnterminated(Fixture&)
{
    HKEY h = CreateKey(kHklmProbe);
    // "abc" with the count of its letters, once followed by its NUL and once by another byte.
    SetBytes(h, "Followed", REG_SZ, "abc", 3);
    SetBytes(h, "Open", REG_SZ, "abcX", 3);
    std::string out;
    for (const char* name : {"Followed", "Open"}) {
        for (DWORD given : {3u, 16u}) {
            BYTE buffer[16];
            std::memset(buffer, 0xEE, sizeof buffer);
            DWORD size = given;
            DWORD type = 0;
            const LONG rc = RegQueryValueExA(h, name, NULL, &type, buffer, &size);
            out += (out.empty() ? "" : "; ") + std::string(name) + " into " + Num(given) +
                   ": ret=" + Num(rc) + " size=" + Num(size);
            if (rc == ERROR_SUCCESS) {
                // The byte after the data tells whether the query wrote more than it reported:
                // 0xEE is the filling, while 0x00 is an added NUL. The largest size expected is 4,
                // so the index stays inside the 16 bytes.
                out += " data=" + Bytes(buffer, size) + " next=" + Bytes(buffer + size, 1);
            }
        }
    }
    RegCloseKey(h);
    return out;
}

std::string QueryMissing(Fixture&)
{
    HKEY h = CreateKey(kHklmProbe);
    DWORD value = 0;
    DWORD size = 4;
    // 99 is no type the query would report, so the 0 in the expected text shows that the failed
    // call overwrote it. In the same way size starts at 4, and the row expects it unchanged.
    DWORD type = 99;
    const LONG rc =
        RegQueryValueExA(h, "Missing", NULL, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(h);
    // Starts as a value other than NULL, so that handle=NULL in the result proves that the failed
    // open cleared it. The value 1 is never used as a key.
    HKEY missing = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(1));
    const LONG open = RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kHklmProbe + "\\Missing").c_str(), 0,
                                    KEY_QUERY_VALUE, &missing);
    return "value: ret=" + Num(rc) + " size=" + Num(size) + " type=" + Num(type) +
           "; key: ret=" + Num(open) + " handle=" + (missing == NULL ? "NULL" : "set");
}

std::string MissingParent(Fixture&)
{
    // Makes sure that the probe key itself exists, so that Missing is the first absent part of the
    // path.
    RegCloseKey(CreateKey(kHklmProbe));
    HKEY h = NULL;
    const std::string child = kHklmProbe + "\\Missing\\Child";
    // Has to come before the creation below, after which the same path would open. The expected 2
    // is ERROR_FILE_NOT_FOUND.
    const LONG open = RegOpenKeyExA(HKEY_LOCAL_MACHINE, child.c_str(), 0, KEY_READ, &h);
    DWORD disposition = 0;
    // One call is expected to create Missing and Child together. Disposition 1 means a new key and
    // 2 an existing one, so Child must not be left over from an earlier run.
    const LONG createEx =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, child.c_str(), 0, NULL, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE, NULL, &h, &disposition);
    if (createEx == ERROR_SUCCESS) {
        RegCloseKey(h);
    }
    HKEY parent = NULL;
    // Opens the parent by itself, to show that the key between was really made and is not just
    // part of a longer name.
    const LONG parentOpen =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kHklmProbe + "\\Missing").c_str(), 0, KEY_READ, &parent);
    if (parentOpen == ERROR_SUCCESS) {
        RegCloseKey(parent);
    }
    // The same key again, spelt in capitals: it opens.
    std::string upper = child;
    for (char& c : upper) {
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    DWORD again = 0;
    // Disposition 2 is the point here: a return of 0 alone would also fit a second key created
    // under the capital spelling.
    const LONG createAgain = RegCreateKeyExA(HKEY_LOCAL_MACHINE, upper.c_str(), 0, NULL,
                                             REG_OPTION_NON_VOLATILE, KEY_WRITE, NULL, &h, &again);
    if (createAgain == ERROR_SUCCESS) {
        RegCloseKey(h);
    }
    // Uses Other in place of Missing, because the parent Missing exists by now and would no longer
    // test whether RegCreateKeyA creates one. This function reports no disposition, so the parent
    // is opened afterwards as the proof.
    const LONG create =
        RegCreateKeyA(HKEY_LOCAL_MACHINE, (kHklmProbe + "\\Other\\Child").c_str(), &h);
    if (create == ERROR_SUCCESS) {
        RegCloseKey(h);
    }
    const LONG otherOpen =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kHklmProbe + "\\Other").c_str(), 0, KEY_READ, &parent);
    if (otherOpen == ERROR_SUCCESS) {
        RegCloseKey(parent);
    }
    return "open: ret=" + Num(open) + "; RegCreateKeyExA: ret=" + Num(createEx) +
           " disposition=" + Num(disposition) + " parent=" + Num(parentOpen) +
           "; again in capitals: ret=" + Num(createAgain) + " disposition=" + Num(again) +
           "; RegCreateKeyA: ret=" + Num(create) + " parent=" + Num(otherOpen);
}

std::string SetReadBack(Fixture&)
{
    HKEY h = CreateKey(kHklmProbe);
    const char path[] = "%SystemRoot%\\x.exe";
    const DWORD seven = 7;
    // sizeof counts the NUL: 18 characters and the NUL give the expected size of 19. The data
    // comes back with %SystemRoot% still in it, as the query does not expand the variable.
    const LONG a = SetBytes(h, "Expand", REG_EXPAND_SZ, path, sizeof path);
    // The bytes are stored as they lie in memory, lowest first, so 7 reads back as 07 00 00 00.
    const LONG b = SetBytes(h, "Number", REG_DWORD, &seven, sizeof seven);
    std::string out = "set: " + Num(a) + " " + Num(b);
    for (const char* name : {"Expand", "Number"}) {
        BYTE buffer[64];
        DWORD size = sizeof buffer;
        DWORD type = 0;
        const LONG rc = RegQueryValueExA(h, name, NULL, &type, buffer, &size);
        out += std::string("; ") + name + ": ret=" + Num(rc) + " type=" + Num(type) +
               " size=" + Num(size) + " data=" + Bytes(buffer, size);
    }
    RegCloseKey(h);
    return out;
}

std::string RegistryLastError(Fixture&)
{
    std::string changed;
    // Names the call that has just run if the last error is no longer the marker, then sets the
    // marker again, so that one change is not blamed on the calls after it. The marker is not 0,
    // because a call that clears the last error would then go unnoticed. GetLastError comes first,
    // before the string work can disturb it.
    auto check = [&](const char* what) {
        const DWORD e = GetLastError();
        if (e != 4321) {
            changed += std::string(changed.empty() ? "" : " ") + what + "=" + Num(e);
        }
        SetLastError(4321);
    };
    SetLastError(4321);
    HKEY h = NULL;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kHklmProbe + "\\Missing").c_str(), 0, KEY_READ, &h);
    check("RegOpenKeyExA(missing)");
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProbeKey, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &h, NULL);
    check("RegCreateKeyExA");
    const DWORD one = 1;
    SetBytes(h, "One", REG_DWORD, &one, 4);
    check("RegSetValueExA");
    // Two bytes are too few for the four of a REG_DWORD, so the query fails on purpose: failing
    // calls must leave the last error alone too.
    BYTE buffer[2];
    DWORD size = sizeof buffer;
    RegQueryValueExA(h, "One", NULL, NULL, buffer, &size);
    check("RegQueryValueExA(small)");
    // The failed query has replaced size with the length needed, so it is set back to that of the
    // buffer.
    size = sizeof buffer;
    RegQueryValueExA(h, "Missing", NULL, NULL, buffer, &size);
    check("RegQueryValueExA(missing)");
    RegCloseKey(h);
    check("RegCloseKey");
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProbeKey, 0, KEY_READ, &h);
    check("RegOpenKeyExA");
    // No check follows directly, so a change made by this close would be reported under
    // RegCreateKeyA.
    RegCloseKey(h);
    RegCreateKeyA(HKEY_LOCAL_MACHINE, kProbeKey, &h);
    check("RegCreateKeyA");
    RegCloseKey(h);
    check("RegCloseKey");
    // Closes the same handle a second time on purpose, to cover the failure on a stale handle. No
    // key may be opened in between, as it could be given the same value.
    RegCloseKey(h);
    check("RegCloseKey(closed)");
    return "changed: " + (changed.empty() ? std::string("none") : changed);
}

// Counterpart to QueryUnterminated: these values are stored with their full size, and the byte
// behind each is expected to stay 0xEE. No NUL is added to a text that already ends in one, nor to
// a number or raw bytes.
std::string TypesAndWhatFollows(Fixture&)
{
    HKEY h = CreateKey(kHklmProbe);
    const DWORD two = 2;
    const char path[] = "C:\\Perl\\bin";
    const BYTE raw[] = {1, 2, 3};
    SetBytes(h, "Start", REG_DWORD, &two, sizeof two);
    SetBytes(h, "Bin", REG_EXPAND_SZ, path, sizeof path);
    SetBytes(h, "Raw", REG_BINARY, raw, sizeof raw);
    std::string out;
    for (const char* name : {"Start", "Bin", "Raw"}) {
        // The longest value is the path with 11 characters and its NUL, 12 bytes, so there is room
        // for the byte after it.
        BYTE buffer[32];
        std::memset(buffer, 0xEE, sizeof buffer);
        DWORD size = sizeof buffer;
        DWORD type = REG_NONE;
        const LONG rc = RegQueryValueExA(h, name, NULL, &type, buffer, &size);
        out += (out.empty() ? "" : "; ") + std::string(name) + ": ret=" + Num(rc) +
               " type=" + Num(type) + " size=" + Num(size) + " data=" + Bytes(buffer, size) +
               " next=" + Bytes(buffer + size, 1);
    }
    RegCloseKey(h);
    return out;
}

std::string NamesInAnotherCase(Fixture&)
{
    HKEY h = CreateKey(kHklmProbe);
    const DWORD three = 3;
    SetBytes(h, "Start", REG_DWORD, &three, sizeof three);
    RegCloseKey(h);
    std::string out;
    // Both spellings must name the key that CreateKey has just filled and differ from it in letter
    // case alone. If the probe key is renamed, these literals and the one further down have to
    // follow.
    for (const char* sub : {"software\\tovrin contract probe", "SOFTWARE\\TOVRIN CONTRACT PROBE"}) {
        HKEY key = NULL;
        const LONG open = RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub, 0, KEY_QUERY_VALUE, &key);
        out += (out.empty() ? "" : "; ") + std::string(sub) + ": open=" + Num(open);
        for (const char* name : {"START", "start"}) {
            DWORD value = 0;
            DWORD size = sizeof value;
            const LONG rc =
                RegQueryValueExA(key, name, NULL, NULL, reinterpret_cast<BYTE*>(&value), &size);
            // A failed read prints its code after err, so that an error number cannot pass for the
            // stored value.
            out += " " + std::string(name) + "=" +
                   (rc == ERROR_SUCCESS ? Num(value) : "err " + Num(rc));
        }
        if (open == ERROR_SUCCESS) {
            RegCloseKey(key);
        }
    }
    // Set again under another spelling, then read under the first.
    h = CreateKey("SOFTWARE\\TOVRIN CONTRACT PROBE");
    const DWORD four = 4;
    // Writes 4 where 3 was stored. If the two spellings were separate values, reading Start would
    // still give 3; the expected 4 shows that they are one.
    const LONG set = SetBytes(h, "sTaRt", REG_DWORD, &four, sizeof four);
    DWORD value = 0;
    DWORD size = sizeof value;
    const LONG rc =
        RegQueryValueExA(h, "Start", NULL, NULL, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(h);
    return out + "; set as sTaRt: ret=" + Num(set) + ", then Start: ret=" + Num(rc) +
           " value=" + Num(value);
}

// The second write changes the number but not the name: the list is expected to hold Start alone,
// in the spelling first used. The key therefore has to be free of values from other cases when
// this one begins.
std::string NameKept(Fixture& fx)
{
    HKEY h = CreateKey(kHklmProbe);
    const DWORD three = 3, four = 4;
    SetBytes(h, "Start", REG_DWORD, &three, sizeof three);
    SetBytes(h, "sTaRt", REG_DWORD, &four, sizeof four);
    RegCloseKey(h);
    return "values: " + fx.ValueNames(kProbeKey);
}

std::string WriteThroughReadHandle(Fixture&)
{
    HKEY h = CreateKey(kHklmProbe);
    const DWORD one = 1, two = 2;
    SetBytes(h, "Current", REG_DWORD, &one, sizeof one);
    RegCloseKey(h);
    // Asks for the right to query and nothing more. The user may write the key, so the expected 5,
    // ERROR_ACCESS_DENIED, comes from the rights of the handle.
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProbeKey, 0, KEY_QUERY_VALUE, &h);
    const LONG set = SetBytes(h, "Current", REG_DWORD, &two, sizeof two);
    DWORD value = 0;
    DWORD size = sizeof value;
    // Reads through the same handle, which its right allows. The 1 shows that the refused write
    // changed nothing.
    RegQueryValueExA(h, "Current", NULL, NULL, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(h);
    return "set: ret=" + Num(set) + "; the value: " + Num(value);
}

// Here the user lacks the right to write, unlike in WriteThroughReadHandle, where only the handle
// does. Opening or creating with KEY_WRITE is expected to fail with 5, while reading goes on
// working.
std::string DeniedWrites(Fixture& fx)
{
    HKEY h = CreateKey(kHklmProbe);
    const DWORD one = 1, two = 2;
    SetBytes(h, "Current", REG_DWORD, &one, sizeof one);
    RegCloseKey(h);
    // The value has to be stored before this line, as the write would be refused afterwards.
    fx.DenyRegistryWrite(kProbeKey);
    h = NULL;
    const LONG openWrite = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProbeKey, 0, KEY_WRITE, &h);
    const std::string status = kHklmProbe + "\\Status";
    const LONG createEx = RegCreateKeyExA(HKEY_LOCAL_MACHINE, status.c_str(), 0, NULL,
                                          REG_OPTION_NON_VOLATILE, KEY_WRITE, NULL, &h, NULL);
    const LONG create = RegCreateKeyA(HKEY_LOCAL_MACHINE, status.c_str(), &h);
    HKEY read = NULL;
    // Looks for the subkey itself instead of relying on the two codes, so that a call which
    // reports 5 but creates the key would show.
    const LONG made = RegOpenKeyExA(HKEY_LOCAL_MACHINE, status.c_str(), 0, KEY_READ, &read);
    if (made == ERROR_SUCCESS) {
        RegCloseKey(read);
    }
    const LONG openRead = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProbeKey, 0, KEY_QUERY_VALUE, &read);
    if (openRead == ERROR_SUCCESS) {
        RegCloseKey(read);
    }
    // RegCreateKeyA of the key itself opens it, for reading only.
    HKEY existing = NULL;
    const LONG createExisting = RegCreateKeyA(HKEY_LOCAL_MACHINE, kProbeKey, &existing);
    // RegCreateKeyA takes no access rights, so its success says nothing about writing. This write
    // shows the limit: 5 is expected, and the query after it still finds 1.
    const LONG set = SetBytes(existing, "Current", REG_DWORD, &two, sizeof two);
    DWORD value = 0;
    DWORD size = sizeof value;
    RegQueryValueExA(existing, "Current", NULL, NULL, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(existing);
    return "open to write: ret=" + Num(openWrite) +
           "; RegCreateKeyExA of a subkey: ret=" + Num(createEx) +
           "; RegCreateKeyA of a subkey: ret=" + Num(create) +
           "; the subkey: " + (made == ERROR_SUCCESS ? "made" : "none") +
           "; open to read: ret=" + Num(openRead) +
           "; RegCreateKeyA of the key: ret=" + Num(createExisting) +
           ", set through it: ret=" + Num(set) + ", the value: " + Num(value);
}

std::string ClosedHandle(Fixture&)
{
    HKEY h = CreateKey(kHklmProbe);
    const DWORD one = 1;
    SetBytes(h, "Start", REG_DWORD, &one, sizeof one);
    // Closing does not change h, which keeps the old value. The three calls below use it as a
    // stale handle and are each expected to answer 6, ERROR_INVALID_HANDLE. No key may be opened
    // before them, or the value could become valid again.
    const LONG close = RegCloseKey(h);
    DWORD value = 0;
    DWORD size = sizeof value;
    const LONG query =
        RegQueryValueExA(h, "Start", NULL, NULL, reinterpret_cast<BYTE*>(&value), &size);
    const LONG again = RegCloseKey(h);
    HKEY sub = NULL;
    // With a live handle an empty subkey name opens the same key once more, so the name cannot be
    // the cause of the failure, only the handle.
    const LONG open = RegOpenKeyExA(h, "", 0, KEY_READ, &sub);
    return "close: ret=" + Num(close) + "; then query: ret=" + Num(query) +
           "; close again: ret=" + Num(again) + "; open under it: ret=" + Num(open);
}

}  // namespace

// The expected texts hold the codes as decimal numbers and the bytes as Bytes prints them, with
// backslashes and quotes escaped again for C++. Rows marked NotObservable say in their last field
// why the product or the suite does not meet the behaviour.
std::vector<Case> RegistryCases()
{
    return {
        {"RegQueryValueExA into a buffer too small", Mark::None, QueryTooSmall,
         "buffer 0: ret=234 type=1 size=7 beyond=\"\\xEE\"; buffer 4: ret=234 type=1 size=7 "
         "beyond=\"\\xEE\"; buffer 6: ret=234 type=1 size=7 beyond=\"\\xEE\"; buffer 7: ret=0 "
         "type=1 size=7 data=\"abcdef\\x00\"; buffer 64: ret=0 type=1 size=7 "
         "data=\"abcdef\\x00\"; no buffer: ret=0 type=1 size=7",
         nullptr, ""},
        {"what RegQueryValueExA leaves in a buffer too small", Mark::NotObservable,
         TooSmallContents,
         "buffer 8: ret=234 size=21 data=\"\\xCD\\xCD\\xCD\\xCD\\xCD\\xCD\\xCD\\xCD\"", nullptr,
         "the contents are undefined; the simulator fills the buffer with 0xCD, so that a product "
         "that reads them shows it"},
        {"RegQueryValueExA on a REG_SZ stored without its NUL", Mark::Undocumented,
         QueryUnterminated,
         "Followed into 3: ret=234 size=4; Followed into 16: ret=0 size=4 data=\"abc\\x00\" "
         "next=\"\\xEE\"; Open into 3: ret=0 size=3 data=\"abc\" next=\"\\xEE\"; Open into 16: "
         "ret=0 size=3 data=\"abc\" next=\"\\x00\"",
         nullptr,
         "RegSetValueExA and RegQueryValueExA document neither the NUL counted in nor the one "
         "added"},
        {"RegQueryValueExA on a missing value, RegOpenKeyExA on a missing key", Mark::Undocumented,
         QueryMissing, "value: ret=2 size=4 type=0; key: ret=2 handle=NULL", nullptr,
         "RegQueryValueExA does not say what a failed query leaves in lpType"},
        {"RegOpenKeyExA, RegCreateKeyExA and RegCreateKeyA under a missing parent", Mark::None,
         MissingParent,
         "open: ret=2; RegCreateKeyExA: ret=0 disposition=1 parent=0; again in capitals: ret=0 "
         "disposition=2; RegCreateKeyA: ret=0 parent=0",
         nullptr, ""},
        {"RegSetValueExA of REG_EXPAND_SZ and REG_DWORD read back", Mark::None, SetReadBack,
         "set: 0 0; Expand: ret=0 type=2 size=19 data=\"%SystemRoot%\\\\x.exe\\x00\"; Number: "
         "ret=0 type=4 size=4 data=\"\\x07\\x00\\x00\\x00\"",
         nullptr, ""},
        {"registry calls and the thread's last error", Mark::None, RegistryLastError,
         "changed: none", nullptr, ""},
        {"RegQueryValueExA of REG_DWORD, REG_EXPAND_SZ and REG_BINARY, and the byte after each",
         Mark::None, TypesAndWhatFollows,
         "Start: ret=0 type=4 size=4 data=\"\\x02\\x00\\x00\\x00\" next=\"\\xEE\"; Bin: ret=0 "
         "type=2 size=12 data=\"C:\\\\Perl\\\\bin\\x00\" next=\"\\xEE\"; Raw: ret=0 type=3 size=3 "
         "data=\"\\x01\\x02\\x03\" next=\"\\xEE\"",
         nullptr, ""},
        {"key and value names in another letter case", Mark::None, NamesInAnotherCase,
         "software\\tovrin contract probe: open=0 START=3 start=3; SOFTWARE\\TOVRIN CONTRACT "
         "PROBE: open=0 START=3 start=3; set as sTaRt: ret=0, then Start: ret=0 value=4",
         nullptr, ""},
        {"the name a value keeps when it is set again in another letter case", Mark::NotObservable,
         NameKept, "values: Start", nullptr, "the product's calls do not list a key's values"},
        {"RegSetValueExA through a handle opened to read", Mark::None, WriteThroughReadHandle,
         "set: ret=5; the value: 1", nullptr, ""},
        {"registry writes for a user who may not write the key", Mark::NotObservable, DeniedWrites,
         "open to write: ret=5; RegCreateKeyExA of a subkey: ret=5; RegCreateKeyA of a subkey: "
         "ret=5; the subkey: none; open to read: ret=0; RegCreateKeyA of the key: ret=0, set "
         "through it: ret=5, the value: 1",
         nullptr, "the suite runs as an administrator"},
        {"registry calls on a closed key handle", Mark::None, ClosedHandle,
         "close: ret=0; then query: ret=6; close again: ret=6; open under it: ret=6", nullptr, ""},
    };
}

}  // namespace contract
