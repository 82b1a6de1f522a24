// The registry: queries into buffers of every size, texts with and without their NUL, missing
// keys and values, creation under a missing parent, and the last error, which no registry call
// touches.
#include <cstring>
#include <string>
#include <vector>

#include "Cases.h"

namespace contract {
namespace {

HKEY CreateKey(const std::string& sub)
{
    HKEY h = NULL;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, NULL, REG_OPTION_NON_VOLATILE,
                    KEY_ALL_ACCESS, NULL, &h, NULL);
    return h;
}

LONG SetBytes(HKEY h, const char* name, DWORD type, const void* data, DWORD size)
{
    return RegSetValueExA(h, name, 0, type, static_cast<const BYTE*>(data), size);
}

std::string QueryTooSmall(Fixture&)
{
    HKEY h = CreateKey(kHklmProbe);
    SetBytes(h, "Text", REG_SZ, "abcdef", 7);
    std::string out;
    for (DWORD given : {4u, 7u}) {
        BYTE buffer[16];
        std::memset(buffer, 0xEE, sizeof buffer);
        DWORD size = given;
        DWORD type = 0;
        const LONG rc = RegQueryValueExA(h, "Text", NULL, &type, buffer, &size);
        out += "buffer " + Num(given) + ": ret=" + Num(rc) + " type=" + Num(type) +
               " size=" + Num(size);
        // The buffer is undefined after ERROR_MORE_DATA: only a fitting read shows its bytes.
        out += rc == ERROR_SUCCESS ? " data=" + Bytes(buffer, size) + "; " : "; ";
    }
    DWORD size = 1;
    const LONG rc = RegQueryValueExA(h, "Text", NULL, NULL, NULL, &size);
    RegCloseKey(h);
    return out + "no buffer: ret=" + Num(rc) + " size=" + Num(size);
}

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
    DWORD type = 99;
    const LONG rc =
        RegQueryValueExA(h, "Missing", NULL, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(h);
    HKEY missing = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(1));
    const LONG open = RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kHklmProbe + "\\Missing").c_str(), 0,
                                    KEY_QUERY_VALUE, &missing);
    return "value: ret=" + Num(rc) + " size=" + Num(size) + " type=" + Num(type) +
           "; key: ret=" + Num(open) + " handle=" + (missing == NULL ? "NULL" : "set");
}

std::string MissingParent(Fixture&)
{
    RegCloseKey(CreateKey(kHklmProbe));
    HKEY h = NULL;
    const std::string child = kHklmProbe + "\\Missing\\Child";
    const LONG open = RegOpenKeyExA(HKEY_LOCAL_MACHINE, child.c_str(), 0, KEY_READ, &h);
    DWORD disposition = 0;
    const LONG createEx =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, child.c_str(), 0, NULL, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE, NULL, &h, &disposition);
    if (createEx == ERROR_SUCCESS) {
        RegCloseKey(h);
    }
    HKEY parent = NULL;
    const LONG parentOpen =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kHklmProbe + "\\Missing").c_str(), 0, KEY_READ, &parent);
    if (parentOpen == ERROR_SUCCESS) {
        RegCloseKey(parent);
    }
    const LONG create =
        RegCreateKeyA(HKEY_LOCAL_MACHINE, (kHklmProbe + "\\Other\\Child").c_str(), &h);
    if (create == ERROR_SUCCESS) {
        RegCloseKey(h);
    }
    return "open: ret=" + Num(open) + "; RegCreateKeyExA: ret=" + Num(createEx) +
           " disposition=" + Num(disposition) + " parent=" + Num(parentOpen) +
           "; RegCreateKeyA: ret=" + Num(create);
}

std::string SetReadBack(Fixture&)
{
    HKEY h = CreateKey(kHklmProbe);
    const char path[] = "%SystemRoot%\\x.exe";
    const DWORD seven = 7;
    const LONG a = SetBytes(h, "Expand", REG_EXPAND_SZ, path, sizeof path);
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
    BYTE buffer[2];
    DWORD size = sizeof buffer;
    RegQueryValueExA(h, "One", NULL, NULL, buffer, &size);
    check("RegQueryValueExA(small)");
    size = sizeof buffer;
    RegQueryValueExA(h, "Missing", NULL, NULL, buffer, &size);
    check("RegQueryValueExA(missing)");
    RegCloseKey(h);
    check("RegCloseKey");
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProbeKey, 0, KEY_READ, &h);
    check("RegOpenKeyExA");
    RegCloseKey(h);
    RegCreateKeyA(HKEY_LOCAL_MACHINE, kProbeKey, &h);
    check("RegCreateKeyA");
    RegCloseKey(h);
    return "changed: " + (changed.empty() ? std::string("none") : changed);
}

}  // namespace

std::vector<Case> RegistryCases()
{
    return {
        {"RegQueryValueExA into a buffer too small", Mark::None, QueryTooSmall,
         "buffer 4: ret=234 type=1 size=7; buffer 7: ret=0 type=1 size=7 data=\"abcdef\\x00\"; no "
         "buffer: ret=0 size=7",
         nullptr, ""},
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
         "open: ret=2; RegCreateKeyExA: ret=0 disposition=1 parent=0; RegCreateKeyA: ret=0",
         nullptr, ""},
        {"RegSetValueExA of REG_EXPAND_SZ and REG_DWORD read back", Mark::None, SetReadBack,
         "set: 0 0; Expand: ret=0 type=2 size=19 data=\"%SystemRoot%\\\\x.exe\\x00\"; Number: "
         "ret=0 type=4 size=4 data=\"\\x07\\x00\\x00\\x00\"",
         nullptr, ""},
        {"registry calls and the thread's last error", Mark::None, RegistryLastError,
         "changed: none", nullptr, ""},
    };
}

}  // namespace contract
