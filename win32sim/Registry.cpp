// advapi32: the registry, its key tree and the test's view of it. Results are error codes and
// the last error is never touched. Names of keys and values compare without regard to ASCII
// case; a handle keeps the rights it was opened with, and write rights are refused under paths
// the test denies. A deleted key is kept, marked, while handles may still name it.
#include <cstring>

#include "Internal.h"

namespace sim {
namespace detail {

// Returns nullptr for a handle that is none of these four roots. Base and RegCloseKey depend on
// that to tell a root from a handle that has to be looked up. The short names must match the names
// of the entries in `roots`, since Base passes them to Root.
const char* PredefinedKeyName(const void* h)
{
    if (h == HKEY_LOCAL_MACHINE) {
        return "HKLM";
    }
    if (h == HKEY_CURRENT_USER) {
        return "HKCU";
    }
    if (h == HKEY_CLASSES_ROOT) {
        return "HKCR";
    }
    if (h == HKEY_USERS) {
        return "HKU";
    }
    return nullptr;
}

// Empty parts are dropped, so leading, trailing and doubled backslashes make no difference:
// "HKLM\\Software\" gives {"HKLM", "Software"}. An empty path, or one of backslashes alone, gives
// an empty vector, which callers must check before they read parts[0].
std::vector<std::string> SplitPath(const std::string& path)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\') {
            if (!part.empty()) {
                parts.push_back(part);
            }
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) {
        parts.push_back(part);
    }
    return parts;
}

namespace {

// Turns a long root name in any ASCII case into the short one the tree uses. Other names come back
// unchanged, so "hklm" passes through and is left to the caseless compare in Root.
std::string RootAlias(const std::string& name)
{
    const std::string l = Lower(name);
    if (l == "hkey_local_machine") {
        return "HKLM";
    }
    if (l == "hkey_current_user") {
        return "HKCU";
    }
    if (l == "hkey_classes_root") {
        return "HKCR";
    }
    if (l == "hkey_users") {
        return "HKU";
    }
    return name;
}

}  // namespace
}  // namespace detail

using namespace detail;

// ---- The key tree --------------------------------------------------------------------------

Key* World::Impl::Root(const std::string& name) const
{
    const std::string alias = RootAlias(name);
    for (const auto& root : roots) {
        if (EqualNoCase(root->name, alias)) {
            return root.get();
        }
    }
    return nullptr;
}

// With no parts the result is `from` itself, which is how an empty subkey name comes to mean the
// base key. A null `from` gives null, so FindPath can pass on an unknown root unchecked. The tree
// keeps ownership of the key returned.
Key* World::Impl::Walk(Key* from, const std::vector<std::string>& parts) const
{
    Key* key = from;
    for (const std::string& part : parts) {
        if (key == nullptr) {
            return nullptr;
        }
        Key* next = nullptr;
        for (const auto& sub : key->subkeys) {
            if (EqualNoCase(sub->name, part)) {
                next = sub.get();
                break;
            }
        }
        key = next;
    }
    return key;
}

Key* World::Impl::FindPath(const std::string& path) const
{
    std::vector<std::string> parts = SplitPath(path);
    if (parts.empty()) {
        return nullptr;
    }
    Key* root = Root(parts[0]);
    parts.erase(parts.begin());
    return Walk(root, parts);
}

// Creates just the keys that are missing and returns the last one, so a second call with the same
// path finds the same key. Write denial is not looked at here: OpenOrCreate checks it first, and
// the test's own setup is meant to pass.
Key* World::Impl::CreatePath(const std::string& path)
{
    std::vector<std::string> parts = SplitPath(path);
    if (parts.empty()) {
        Fatal("registry path \"%s\" names no root key", path.c_str());
    }
    Key* key = Root(parts[0]);
    if (key == nullptr) {
        Fatal("registry path \"%s\" does not start with a root key such as HKLM", path.c_str());
    }
    // Part 0 was the root, so the walk starts at 1. Each step looks up a single name, and a new
    // key is linked to its parent before it becomes the base for the next step.
    for (size_t i = 1; i < parts.size(); i++) {
        Key* next = Walk(key, {parts[i]});
        if (next == nullptr) {
            auto created = std::make_unique<Key>();
            created->name = parts[i];
            created->parent = key;
            next = created.get();
            key->subkeys.push_back(std::move(created));
        }
        key = next;
    }
    return key;
}

// Climbs the parent links and puts each name in front, giving for example HKLM\Software\X with the
// short root name and the spelling the keys were created with. RemoveKey leaves `parent` set, so a
// deleted key still yields its old path.
std::string World::Impl::PathOf(const Key* key) const
{
    std::string path;
    for (const Key* k = key; k != nullptr; k = k->parent) {
        path = path.empty() ? k->name : k->name + "\\" + path;
    }
    return path;
}

// Entries in `deniedWrite` are already lower case and normalised by DenyRegistryWrite, so only the
// argument is lowered here. It should be in the form PathOf gives, with the short root name.
bool World::Impl::WriteDenied(const std::string& path) const
{
    const std::string p = Lower(path);
    for (const std::string& d : deniedWrite) {
        // A match must end at a key boundary: "hklm\soft" covers "hklm\soft\a" but not
        // "hklm\software", where the character after the prefix is 'w'. The size test comes first
        // so that p[d.size()] is inside the string.
        if (p == d ||
            (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '\\')) {
            return true;
        }
    }
    return false;
}

// Unlinks a key with its whole subtree. Ownership moves to `graveyard` instead of ending, because
// handle records hold raw Key pointers, and Base must still be able to read `deleted` through
// them.
void World::Impl::RemoveKey(Key* key)
{
    // A std::function because the lambda calls itself. Subkeys are marked too, so a handle to a
    // key deep in the subtree reports ERROR_KEY_DELETED like one to its top. They stay owned by
    // their removed parent.
    std::function<void(Key*)> mark = [&](Key* k) {
        k->deleted = true;
        for (auto& sub : k->subkeys) {
            mark(sub.get());
        }
    };
    // A root can be emptied but not removed. It stays unmarked, so the predefined handles go on
    // working.
    if (key->parent == nullptr) {
        for (auto& sub : key->subkeys) {
            mark(sub.get());
            graveyard.push_back(std::move(sub));
        }
        // The moves above left null pointers in the vector. They must go before the lock is
        // released, since Walk dereferences each entry.
        key->subkeys.clear();
        key->values.clear();
        return;
    }
    auto& siblings = key->parent->subkeys;
    for (auto it = siblings.begin(); it != siblings.end(); ++it) {
        if (it->get() == key) {
            mark(key);
            graveyard.push_back(std::move(*it));
            siblings.erase(it);
            return;
        }
    }
}

// Replaces a value in place or appends a new one, which keeps names unique within a key without
// regard to case. A replaced value keeps its position and the spelling of its first name.
void World::Impl::SetKeyValue(Key* key, const std::string& name, DWORD type,
                              const std::vector<BYTE>& data)
{
    for (auto& value : key->values) {
        if (EqualNoCase(value.first, name)) {
            value.second.type = type;
            value.second.data = data;
            // The stored Unicode form belongs to the old data. If it stayed, the Unicode read
            // would go on returning the old text after an ANSI write.
            value.second.wide.reset();
            return;
        }
    }
    RegValue value;
    value.type = type;
    value.data = data;
    key->values.emplace_back(name, value);
}

// Stops at the first NUL or at the end of the data, so text stored without a terminator is read
// whole, and a REG_MULTI_SZ gives only its first string.
std::string RegValue::Text() const
{
    std::string text;
    for (BYTE b : data) {
        if (b == 0) {
            break;
        }
        text += static_cast<char>(b);
    }
    return text;
}

// Reads the first four bytes as little-endian whatever the type: 78 56 34 12 gives 0x12345678.
// Shorter data gives 0 and further bytes are ignored. Each byte is widened to DWORD before the
// shift, so a high top byte does not shift into the sign of an int.
DWORD RegValue::Dword() const
{
    if (data.size() < 4) {
        return 0;
    }
    return static_cast<DWORD>(data[0]) | static_cast<DWORD>(data[1]) << 8 |
           static_cast<DWORD>(data[2]) << 16 | static_cast<DWORD>(data[3]) << 24;
}

// ---- The test's side ------------------------------------------------------------------------

void World::CreateKey(const std::string& path)
{
    Locked l;
    l.w.CreatePath(path);
}

// A path that does not exist is ignored. A root path clears the root's subkeys and values but
// leaves the root.
void World::DeleteKey(const std::string& path)
{
    Locked l;
    if (Key* key = l.w.FindPath(path)) {
        l.w.RemoveKey(key);
    }
}

bool World::KeyExists(const std::string& path) const
{
    Locked l;
    return l.w.FindPath(path) != nullptr;
}

// Creates the keys of the path as needed and ignores denied paths, so a test can fill a key that
// the product may not write.
void World::SetValue(const std::string& path, const std::string& name, DWORD type,
                     const std::vector<BYTE>& data)
{
    Locked l;
    l.w.SetKeyValue(l.w.CreatePath(path), name, type, data);
}

// Stores the low byte first, the order RegValue::Dword reads back. The lock is taken in SetValue,
// not here.
void World::SetDword(const std::string& path, const std::string& name, DWORD value)
{
    SetValue(path, name, REG_DWORD,
             {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
              static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)});
}

// `terminated` decides whether the NUL is part of the data: "ab" is stored as 3 bytes with it and
// 2 without. The second form lets a test check how a reader copes with unterminated text.
void World::SetString(const std::string& path, const std::string& name, const std::string& text,
                      DWORD type, bool terminated)
{
    std::vector<BYTE> data(text.begin(), text.end());
    if (terminated) {
        data.push_back(0);
    }
    SetValue(path, name, type, data);
}

void World::SetUnicodeString(const std::string& path, const std::string& name,
                             const std::u16string& text, DWORD type, bool terminated)
{
    std::u16string stored = text;
    if (terminated) {
        stored += u'\0';
    }
    SetUnicodeValue(path, name, type, Utf16Bytes(stored));
}

// Stores two forms of one value: the ANSI bytes in `data`, for the ANSI read, and the exact UTF-16
// bytes in `wide`, for the Unicode read.
void World::SetUnicodeValue(const std::string& path, const std::string& name, DWORD type,
                            const std::vector<BYTE>& utf16)
{
    Locked l;
    Key* key = l.w.CreatePath(path);
    l.w.SetKeyValue(key, name, type, AnsiBytesOf(l.w.acp, utf16));
    // This has to follow SetKeyValue, which clears `wide` on a value it replaces. The value is
    // searched for again because SetKeyValue returns nothing.
    for (auto& value : key->values) {
        if (EqualNoCase(value.first, name)) {
            value.second.wide = utf16;
        }
    }
}

// Returns a copy, so the result stays valid when the tree changes after the lock is gone. A
// missing key and a missing value both give nullopt.
std::optional<RegValue> World::GetValue(const std::string& path, const std::string& name) const
{
    Locked l;
    Key* key = l.w.FindPath(path);
    if (key == nullptr) {
        return std::nullopt;
    }
    for (const auto& value : key->values) {
        if (EqualNoCase(value.first, name)) {
            return value.second;
        }
    }
    return std::nullopt;
}

// Names come in stored order, with the spelling of their first write. A missing key gives an empty
// list, just as a key without values does.
std::vector<std::string> World::ValueNames(const std::string& path) const
{
    Locked l;
    std::vector<std::string> names;
    if (Key* key = l.w.FindPath(path)) {
        for (const auto& value : key->values) {
            names.push_back(value.first);
        }
    }
    return names;
}

// Brings the path to the form WriteDenied compares with: "HKEY_LOCAL_MACHINE\Software\" becomes
// "hklm\software". The key need not exist, so a test can also deny the creation of a path.
void World::DenyRegistryWrite(const std::string& path)
{
    Locked l;
    std::vector<std::string> parts = SplitPath(path);
    std::string normal;
    for (size_t i = 0; i < parts.size(); i++) {
        normal += (i == 0 ? RootAlias(parts[i]) : "\\" + parts[i]);
    }
    l.w.deniedWrite.push_back(Lower(normal));
}

}  // namespace sim

using namespace sim::detail;

namespace {

// The rights a denied path takes away. An open that asks for neither of them succeeds there.
constexpr DWORD kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// Replaces the generic bits with the registry rights they stand for, so later checks need to test
// only specific bits such as KEY_QUERY_VALUE. Specific bits in `sam` are kept. MAXIMUM_ALLOWED
// becomes full access here, and OpenOrCreate cuts it down where the path is denied.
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
    // A root has no handle record and counts as opened with full access. Denied paths still apply
    // to it, because callers check WriteDenied separately.
    if (const char* root = PredefinedKeyName(h)) {
        *key = w.Root(root);
        *access = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    HandleRec* rec = w.FindHandle(h, "key");
    if (rec == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    // The record still points at the key after RemoveKey, and `graveyard` keeps that object alive
    // for this test. On any error `key` and `access` are left unset, so callers must look at the
    // return code first.
    if (rec->key->deleted) {
        return ERROR_KEY_DELETED;
    }
    *key = rec->key;
    *access = rec->access;
    return ERROR_SUCCESS;
}

// The record is looked up again because NewHandle returns only the handle value. The rights are
// fixed here, and later calls test these and not the ones first asked for.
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
    // An empty `sub` has no parts, so this finds the base key itself and the caller gets a second,
    // separate handle to it.
    Key* found = w.Walk(key, parts);
    if (found == nullptr && !create) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (found == nullptr) {
        // The first missing key decides: everything below it is under its path too.
        Key* parent = key;
        size_t i = 0;
        // Ends before `i` runs past the parts, because the full walk above has already failed.
        // With base HKLM\Software, `sub` A\B\C and only A present, `parent` ends at A, `i` at 1
        // and `first` is HKLM\Software\A\B.
        while (Key* next = w.Walk(parent, {parts[i]})) {
            parent = next;
            i++;
        }
        const std::string first = w.PathOf(parent) + "\\" + parts[i];
        // The right to create subkeys belongs to the base handle, so it is tested only when the
        // new key sits directly under the base key. The path denial is tested in either case, and
        // before anything is created, so a refusal leaves no half-made path.
        if (w.WriteDenied(first) || (parent == key && !(baseAccess & KEY_CREATE_SUB_KEY))) {
            return ERROR_ACCESS_DENIED;
        }
        found = w.CreatePath(w.PathOf(key) + "\\" + sub);
        *disposition = REG_CREATED_NEW_KEY;
    } else {
        *disposition = REG_OPENED_EXISTING_KEY;
        // An existing key under a denied path is a problem only when write rights are asked for.
        // RegCreateKeyA sets `maximum` and gets a handle without them; the other two callers get
        // an error.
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
    // Decided once for both uses below, so the trace and the caller's variable agree. After a
    // failure the disposition variable keeps its old content.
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

// `data` serves only to tell a null pointer from an empty buffer; the content comes from the copy
// in `bytes`. Text is shown up to its first NUL. A REG_DWORD with fewer than four bytes falls
// through to the byte list, since Dword would show it as 0.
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
        // A null subkey is treated as an empty one, so it opens the key behind `hKey` again under
        // a new handle.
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
        // Base is called only for its return code, which rejects an unknown handle or one to a
        // deleted key. As no new handle is made, a single RegCloseKey ends the handle for both
        // uses.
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
        // A null subkey is refused here, unlike in RegOpenKeyExA, while an empty one opens the
        // base key. The reserved value, class, options and security attributes are recorded in the
        // trace but have no effect on the result.
        rc = ERROR_INVALID_PARAMETER;
    } else {
        rc = OpenOrCreate(w, hKey, *sub, samDesired, true, false, &result, &disposition);
    }
    return HandBackKey(call, rc, result, phkResult, 7, disposition, lpdwDisposition, 8);
}

namespace {

// The size is overwritten with the value's size; a value that does not fit gives
// ERROR_MORE_DATA and leaves the buffer undefined: here it is filled with 0xCD, without a
// terminator, so that a reader that trusts it is caught. The ANSI read gives a text stored
// without its NUL one after its bytes when the buffer has room, not counted in the size; the
// Unicode read adds none, so that a reader must end the text itself. A missing value sets the
// type to REG_NONE and leaves the size alone (both as Wine, and by Wine's account NT, does).
// The Unicode read gives a text as it is stored in Unicode, or an ANSI one converted from the
// active code page; the ANSI read the stored text's best-fit form.
LONG QueryValue(const char* fn, HKEY hKey, const std::optional<std::string>& name,
                LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData, bool unicode)
{
    // Read before the call begins, because the variable is overwritten with the value's size at
    // the end and the buffer's capacity is still needed below.
    const DWORD cbIn = lpcbData != nullptr ? *lpcbData : 0;
    ApiCall call(fn);
    sim::World::Impl& w = call.w;
    call.Begin({w.RenderHandle(hKey), Quote(name), Ptr(lpReserved), Ptr(lpType), Ptr(lpData),
                lpcbData != nullptr ? "&" + Num(cbIn) : "NULL"});
    DWORD error = 0;
    LONG rc = ERROR_SUCCESS;
    Key* key = nullptr;
    DWORD access = 0;
    const sim::RegValue* value = nullptr;
    if (call.Planned(&error)) {
        // The next condition assigns `rc` as it tests it, so its empty branch keeps the error from
        // Base. `value` stays null on every path that fails before the search.
        rc = static_cast<LONG>(error);
    } else if ((rc = Base(w, hKey, &key, &access)) != ERROR_SUCCESS) {
    } else if (!(access & KEY_QUERY_VALUE)) {
        rc = ERROR_ACCESS_DENIED;
    } else if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) {
        // A buffer without a size is refused. A size without a buffer is fine and asks only how
        // large the value is.
        rc = ERROR_INVALID_PARAMETER;
    } else {
        for (const auto& v : key->values) {
            // A null name means the unnamed value, stored under "". The loop needs no break
            // because SetKeyValue keeps names unique.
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
        const bool text = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
        std::vector<BYTE> stored = value->data;
        if (unicode && text) {
            const std::string ansi(value->data.begin(), value->data.end());
            stored = value->wide ? *value->wide : Utf16Bytes(FromAnsi(w.acp, ansi));
        }
        // The stored size is reported whether or not the data fits, so a caller can allocate and
        // ask again.
        size = static_cast<DWORD>(stored.size());
        if (lpData != nullptr) {
            if (size <= cbIn) {
                out = stored;
                // "ab" stored as 2 bytes and read into 3 gives "ab" with a NUL and a size of 2.
                // Read into exactly 2 it succeeds with no terminator.
                if (!unicode && text && size < cbIn && (out.empty() || out.back() != 0)) {
                    out.push_back(0);
                }
            } else {
                // Exactly `cbIn` bytes are filled, so the copy below stays inside the buffer: for
                // a 10-byte value and a 4-byte buffer, 4 bytes are written and the size becomes
                // 10.
                out.assign(cbIn, 0xCD);
                rc = ERROR_MORE_DATA;
            }
        }
    }
    call.Result(SNum(rc));
    // From here on only the local copies `type`, `size` and `out` are used. `value` is compared
    // with null but not followed, since it points into the tree.
    call.Leave();
    if (value == nullptr && rc == ERROR_FILE_NOT_FOUND && lpType != nullptr) {
        *lpType = REG_NONE;
    }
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

}  // namespace

LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                             LPBYTE lpData, LPDWORD lpcbData)
{
    return QueryValue("RegQueryValueExA", hKey, ReadString(lpValueName), lpReserved, lpType, lpData,
                      lpcbData, false);
}

LONG WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                             LPBYTE lpData, LPDWORD lpcbData)
{
    std::optional<std::string> name;
    if (lpValueName != nullptr) {
        // The name is converted to UTF-8 so that both reads share one lookup. A null pointer stays
        // an absent name, as in the ANSI call.
        name = sim::Utf8Of(lpValueName);
    }
    return QueryValue("RegQueryValueExW", hKey, name, lpReserved, lpType, lpData, lpcbData, true);
}

LONG WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                           const BYTE* lpData, DWORD cbData)
{
    const std::optional<std::string> name = ReadString(lpValueName);
    // A text whose count leaves out the NUL that follows it is stored with it (as Wine does,
    // "yes NT does this"); the byte after the count is read only when the last one is no NUL.
    const bool text = dwType == REG_SZ || dwType == REG_EXPAND_SZ || dwType == REG_MULTI_SZ;
    DWORD stored = cbData;
    // The tests run in this order so that cbData - 1 cannot wrap at zero. "ab" with a count of 2
    // and a NUL behind it is stored as 3 bytes; with a count of 3 the last byte is already the NUL
    // and nothing is added.
    if (text && lpData != nullptr && cbData > 0 && lpData[cbData - 1] != 0 && lpData[cbData] == 0) {
        stored++;
    }
    std::vector<BYTE> bytes;
    if (lpData != nullptr && stored > 0) {
        bytes.resize(stored);
        std::memcpy(bytes.data(), lpData, stored);  // read as the product's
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
        // A null pointer with a count of zero is allowed and stores an empty value.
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
        // Looked up directly and not through Base, which would return ERROR_KEY_DELETED: a handle
        // to a deleted key must still close. Only the record is marked closed; the key stays with
        // the tree or `graveyard`.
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
