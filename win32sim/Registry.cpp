// advapi32: the registry. Results are error codes and the last error is never touched.
// Names of keys and values compare without regard to ASCII case; a handle keeps the rights it
// was opened with, and write rights are refused under paths the test denies.
#include <cstring>

#include "Internal.h"

using namespace sim::detail;

namespace {

constexpr DWORD kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

DWORD MapKeyAccess(DWORD sam)
{
    DWORD access =
        sam & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (sam & GENERIC_READ) {
        access |= KEY_READ;
    }
    if (sam & GENERIC_WRITE) {
        access |= KEY_WRITE;
    }
    if (sam & GENERIC_EXECUTE) {
        access |= KEY_READ;
    }
    if (sam & (GENERIC_ALL | MAXIMUM_ALLOWED)) {
        access |= KEY_ALL_ACCESS;
    }
    return access;
}

// The key a handle stands for: a predefined root or an open key handle.
LONG Base(sim::World::Impl& w, HKEY h, Key** key, DWORD* access)
{
    if (const char* root = PredefinedKeyName(h)) {
        *key = w.Root(root);
        *access = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    HandleRec* rec = w.FindHandle(h, "key");
    if (rec == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (rec->key->deleted) {
        return ERROR_KEY_DELETED;
    }
    *key = rec->key;
    *access = rec->access;
    return ERROR_SUCCESS;
}

HKEY NewKeyHandle(sim::World::Impl& w, Key* key, DWORD access)
{
    void* h = w.NewHandle("key", w.PathOf(key));
    HandleRec* rec = w.FindHandle(h, "key");
    rec->key = key;
    rec->access = access;
    return static_cast<HKEY>(h);
}

// Opens or creates `sub` under `base`. `maximum` grants what the path allows (read-only under
// a denied path) instead of refusing.
LONG OpenOrCreate(sim::World::Impl& w, HKEY base, const std::string& sub, DWORD sam, bool create,
                  bool maximum, HKEY* result, DWORD* disposition)
{
    Key* key = nullptr;
    DWORD baseAccess = 0;
    LONG rc = Base(w, base, &key, &baseAccess);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    DWORD access = MapKeyAccess(sam);
    const std::vector<std::string> parts = SplitPath(sub);
    Key* found = w.Walk(key, parts);
    if (found == nullptr && !create) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (found == nullptr) {
        // The first missing key decides: everything below it is under its path too.
        Key* parent = key;
        size_t i = 0;
        while (Key* next = w.Walk(parent, {parts[i]})) {
            parent = next;
            i++;
        }
        const std::string first = w.PathOf(parent) + "\\" + parts[i];
        if (w.WriteDenied(first) || (parent == key && !(baseAccess & KEY_CREATE_SUB_KEY))) {
            return ERROR_ACCESS_DENIED;
        }
        found = w.CreatePath(w.PathOf(key) + "\\" + sub);
        *disposition = REG_CREATED_NEW_KEY;
    } else {
        *disposition = REG_OPENED_EXISTING_KEY;
        if ((access & kWriteRights) && w.WriteDenied(w.PathOf(found))) {
            if (!maximum) {
                return ERROR_ACCESS_DENIED;
            }
            access &= ~kWriteRights;
        }
    }
    *result = NewKeyHandle(w, found, access);
    return ERROR_SUCCESS;
}

// The end of a call that hands back a key: the handle (NULL when the key did not open) and,
// when asked for and the call succeeded, the disposition, recorded at their arguments and
// written to the product's variables once the call has left the platform.
LONG HandBackKey(ApiCall& call, LONG rc, HKEY result, PHKEY phkResult, size_t resultArg,
                 DWORD disposition = 0, LPDWORD lpdwDisposition = nullptr,
                 size_t dispositionArg = 0)
{
    const bool giveDisposition = lpdwDisposition != nullptr && rc == ERROR_SUCCESS;
    if (phkResult != nullptr) {
        call.Arg(resultArg, call.w.RenderHandle(result));
    }
    if (giveDisposition) {
        call.Arg(dispositionArg, Num(disposition));
    }
    call.Result(SNum(rc));
    call.Leave();
    if (phkResult != nullptr) {
        *phkResult = result;
    }
    if (giveDisposition) {
        *lpdwDisposition = disposition;
    }
    call.After();
    return rc;
}

std::string RenderData(DWORD type, const BYTE* data, const std::vector<BYTE>& bytes)
{
    if (data == nullptr) {
        return "NULL";
    }
    sim::RegValue v;
    v.data = bytes;
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        return Quote(v.Text());
    }
    if (type == REG_DWORD && bytes.size() >= 4) {
        return "&" + Num(v.Dword());
    }
    std::string text = "{";
    for (size_t i = 0; i < bytes.size(); i++) {
        text += (i == 0 ? "" : ", ") + Num(bytes[i]);
    }
    return text + "}";
}

}  // namespace

LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                          PHKEY phkResult)
{
    const std::optional<std::string> sub = ReadString(lpSubKey);
    ApiCall call("RegOpenKeyExA");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hKey), Quote(sub), Num(ulOptions), Num(samDesired),
                phkResult != nullptr ? "&" : "NULL"});
    HKEY result = nullptr;
    DWORD error = 0;
    DWORD disposition = 0;
    LONG rc;
    if (call.Planned(&error)) {
        rc = static_cast<LONG>(error);
    } else if (phkResult == nullptr) {
        rc = ERROR_INVALID_PARAMETER;
    } else {
        rc = OpenOrCreate(w, hKey, sub.value_or(""), samDesired, false, false, &result,
                          &disposition);
    }
    return HandBackKey(call, rc, result, phkResult, 4);
}

// RegCreateKeyA asks for the most the key allows: an existing key under a denied path opens
// read-only, and the writes that follow are refused.
LONG WINAPI RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult)
{
    const std::optional<std::string> sub = ReadString(lpSubKey);
    ApiCall call("RegCreateKeyA");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hKey), Quote(sub), phkResult != nullptr ? "&" : "NULL"});
    HKEY result = nullptr;
    DWORD error = 0;
    DWORD disposition = 0;
    LONG rc;
    if (call.Planned(&error)) {
        rc = static_cast<LONG>(error);
    } else if (phkResult == nullptr) {
        rc = ERROR_INVALID_PARAMETER;
    } else if (!sub || sub->empty()) {
        Key* key;
        DWORD access;
        rc = Base(w, hKey, &key, &access);
        result = rc == ERROR_SUCCESS ? hKey : nullptr;  // the same handle comes back
    } else {
        rc = OpenOrCreate(w, hKey, *sub, MAXIMUM_ALLOWED, true, true, &result, &disposition);
    }
    return HandBackKey(call, rc, result, phkResult, 2);
}

LONG WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                            DWORD dwOptions, REGSAM samDesired,
                            LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                            LPDWORD lpdwDisposition)
{
    const std::optional<std::string> sub = ReadString(lpSubKey);
    const std::optional<std::string> keyClass = ReadString(lpClass);
    ApiCall call("RegCreateKeyExA");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hKey), Quote(sub), Num(Reserved), Quote(keyClass), Num(dwOptions),
                Num(samDesired), Ptr(lpSecurityAttributes), phkResult != nullptr ? "&" : "NULL",
                Ptr(lpdwDisposition)});
    HKEY result = nullptr;
    DWORD error = 0;
    DWORD disposition = 0;
    LONG rc;
    if (call.Planned(&error)) {
        rc = static_cast<LONG>(error);
    } else if (phkResult == nullptr || !sub) {
        rc = ERROR_INVALID_PARAMETER;
    } else {
        rc = OpenOrCreate(w, hKey, *sub, samDesired, true, false, &result, &disposition);
    }
    return HandBackKey(call, rc, result, phkResult, 7, disposition, lpdwDisposition, 8);
}

// The size is overwritten with the value's size; a value that does not fit gives
// ERROR_MORE_DATA and leaves the buffer undefined: here it is filled with 0xCD, without a
// terminator, so that a reader that trusts it is caught.
LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                             LPBYTE lpData, LPDWORD lpcbData)
{
    const std::optional<std::string> name = ReadString(lpValueName);
    const DWORD cbIn = lpcbData != nullptr ? *lpcbData : 0;
    ApiCall call("RegQueryValueExA");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hKey), Quote(name), Ptr(lpReserved), Ptr(lpType), Ptr(lpData),
                lpcbData != nullptr ? "&" + Num(cbIn) : "NULL"});
    DWORD error = 0;
    LONG rc = ERROR_SUCCESS;
    Key* key = nullptr;
    DWORD access = 0;
    const sim::RegValue* value = nullptr;
    if (call.Planned(&error)) {
        rc = static_cast<LONG>(error);
    } else if ((rc = Base(w, hKey, &key, &access)) != ERROR_SUCCESS) {
    } else if (!(access & KEY_QUERY_VALUE)) {
        rc = ERROR_ACCESS_DENIED;
    } else if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) {
        rc = ERROR_INVALID_PARAMETER;
    } else {
        for (const auto& v : key->values) {
            if (EqualNoCase(v.first, name.value_or(""))) {
                value = &v.second;
            }
        }
        rc = value == nullptr ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
    }
    DWORD type = 0;
    DWORD size = 0;
    std::vector<BYTE> out;
    if (value != nullptr) {
        type = value->type;
        size = static_cast<DWORD>(value->data.size());
        if (lpData != nullptr) {
            if (size <= cbIn) {
                out = value->data;
            } else {
                out.assign(cbIn, 0xCD);
                rc = ERROR_MORE_DATA;
            }
        }
    }
    call.Result(SNum(rc));
    call.Leave();
    if (value != nullptr) {
        if (lpType != nullptr) {
            *lpType = type;
        }
        if (lpcbData != nullptr) {
            *lpcbData = size;
        }
        if (lpData != nullptr && !out.empty()) {
            std::memcpy(lpData, out.data(), out.size());
        }
    }
    call.After();
    return rc;
}

LONG WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                           const BYTE* lpData, DWORD cbData)
{
    const std::optional<std::string> name = ReadString(lpValueName);
    std::vector<BYTE> bytes;
    if (lpData != nullptr && cbData > 0) {
        bytes.resize(cbData);
        std::memcpy(bytes.data(), lpData,
                    cbData);  // exactly the bytes given, read as the product's
    }
    ApiCall call("RegSetValueExA");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hKey), Quote(name), Num(Reserved), Num(dwType),
                RenderData(dwType, lpData, bytes), Num(cbData)});
    DWORD error = 0;
    LONG rc;
    Key* key = nullptr;
    DWORD access = 0;
    if (call.Planned(&error)) {
        rc = static_cast<LONG>(error);
    } else if ((rc = Base(w, hKey, &key, &access)) != ERROR_SUCCESS) {
    } else if (!(access & KEY_SET_VALUE) || w.WriteDenied(w.PathOf(key))) {
        rc = ERROR_ACCESS_DENIED;
    } else if (lpData == nullptr && cbData > 0) {
        rc = ERROR_INVALID_PARAMETER;
    } else {
        w.SetKeyValue(key, name.value_or(""), dwType, bytes);
    }
    call.Result(SNum(rc));
    call.Leave();
    call.After();
    return rc;
}

LONG WINAPI RegCloseKey(HKEY hKey)
{
    ApiCall call("RegCloseKey");
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hKey)});
    DWORD error = 0;
    LONG rc = ERROR_SUCCESS;
    if (call.Planned(&error)) {
        rc = static_cast<LONG>(error);
    } else if (PredefinedKeyName(hKey) == nullptr) {
        HandleRec* rec = w.FindHandle(hKey, "key");
        if (rec == nullptr) {
            rc = ERROR_INVALID_HANDLE;
        } else {
            rec->open = false;
        }
    }
    call.Result(SNum(rc));
    call.Leave();
    call.After();
    return rc;
}
