// The registry API over the machine folder's registry files. One process-wide lock guards the
// loaded trees and the key handles; writes also hold a per-file lock shared with other
// processes, re-read the file when it changed, apply their own change and replace the file
// atomically. Readers reload a file whose identity (inode, size, nanosecond mtime) changed.
// A file that does not parse whole stays readable for what parsed, but is never written.
#include "platform/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "internal/atomic_file.h"
#include "internal/environment.h"
#include "internal/registry_file.h"
#include "platform/debug.h"
#include "platform/machine.h"
#include "platform/utf.h"

namespace platform::detail {
namespace {

namespace fs = std::filesystem;

enum class Root { Machine, User, Classes, Users };

struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& st) {
    FileIdentity id;
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

struct LoadedHive {
    LoadedHive(const char* file, const char* relative) : fileName(file), relativeTo(relative) {}
    const char* fileName;
    const char* relativeTo;
    std::string path;  // host path the tree was loaded from
    bool loaded = false;
    FileIdentity identity;
    RegHive hive;
    bool corrupt = false;
    std::string problem;   // why the file is corrupt
    std::string reported;  // the damage last said on standard error (path and problem)
};

struct OpenKey {
    Root root;
    std::vector<std::u16string> path;
    DWORD access;
};

struct Registry {
    std::mutex lock;
    LoadedHive machine{"system.reg", "REGISTRY\\\\Machine"};
    LoadedHive user{"user.reg", "REGISTRY\\\\User\\\\S-1-5-21-0-0-0-1000"};
    RegKey usersRoot;  // HKEY_USERS: nothing of its own
    std::unordered_map<std::uintptr_t, OpenKey> handles;
    std::uintptr_t nextHandle = 0x100;
};

Registry& TheRegistry() {
    static auto* registry = new Registry;  // lives until exit, used by static destructors too
    return *registry;
}

void Trace(const std::string& text) {
    OutputDebugStringW(Utf8ToWide(text).c_str());
}

// Loads the hive again when its file changed (or the machine folder moved).
void Refresh(LoadedHive& h) {
    const std::string path = MachineFolder() + "/" + h.fileName;
    struct stat st {};
    FileIdentity now;
    if (stat(path.c_str(), &st) == 0) {
        now = IdentityOf(st);
    }
    if (h.loaded && h.path == path && h.identity == now) {
        return;
    }
    h.path = path;
    h.loaded = true;
    h.corrupt = false;
    h.problem.clear();
    h.hive = RegHive();
    h.identity = FileIdentity();
    std::string bytes;
    if (const int error = ReadWholeFile(path, bytes, &st); error != 0) {
        if (error != ENOENT) {
            h.corrupt = true;
            h.problem = std::string("cannot read: ") + std::strerror(error);
        }
    } else {
        h.identity = IdentityOf(st);
        RegParseError parseError;
        if (!ParseRegistryFile(bytes, h.hive, parseError)) {
            h.corrupt = true;
            h.problem = "line " + std::to_string(parseError.line) + ": " + parseError.reason;
        }
    }
    if (h.corrupt) {
        const std::string text = "registry: " + path + " is damaged (" + h.problem +
                                 "); it is read as far as it parses and never written";
        Trace(text);
        // The user hears of it once, with or without debug output (which already said it).
        if (h.reported != path + '\n' + h.problem) {
            h.reported = path + '\n' + h.problem;
            if (std::getenv("VELMORA_DEBUG") == nullptr) {
                std::fprintf(stderr, "%s\n", text.c_str());
            }
        }
    }
}

// Removes the temporary files ("<file>.XXXXXX") that a writer killed before its rename left
// beside the hive. The caller holds the file's lock, so no other writer has one open.
void RemoveLeftoverTemporaries(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash);
    const std::string prefix = path.substr(slash + 1) + ".";
    constexpr std::size_t kSuffix = 6;  // mkstemp's random part
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + kSuffix || name.compare(0, prefix.size(), prefix) != 0 ||
            !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
            continue;
        }
        std::error_code ignored;
        if (fs::is_regular_file(fs::symlink_status(it->path(), ignored))) {
            fs::remove(it->path(), ignored);
        }
    }
}

// Applies `change` to the hive's tree under the file lock and replaces the file.
LONG Commit(LoadedHive& h, const std::function<LONG(RegKey& root)>& change) {
    FileLock lock(LockPathFor(MachineFolder() + "/" + h.fileName));
    if (!lock.Held()) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    Refresh(h);
    if (h.corrupt) {
        Trace("registry: write to " + h.path + " refused, the file is damaged (" + h.problem + ")");
        return ERROR_REGISTRY_CORRUPT;
    }
    const LONG rc = change(h.hive.root);
    if (rc != ERROR_SUCCESS) {
        h.loaded = false;  // a failed change may have left parts behind; read the file again
        return rc;
    }
    RemoveLeftoverTemporaries(h.path);
    const std::string text = WriteRegistryFile(h.hive, h.relativeTo);
    struct stat st {};
    if (ReplaceFileAtomically(h.path, text, &st) != 0) {
        h.loaded = false;  // the tree no longer matches the file: read it again next time
        return ERROR_REGISTRY_IO_FAILED;
    }
    h.identity = IdentityOf(st);
    h.loaded = true;
    return ERROR_SUCCESS;
}

std::vector<std::u16string> SplitPath(const wchar_t* subKey) {
    std::vector<std::u16string> parts;
    if (subKey == nullptr) {
        return parts;
    }
    std::wstring_view text(subKey);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(L'\\', start);
        if (end == std::wstring_view::npos) {
            end = text.size();
        }
        if (end > start) {
            parts.push_back(WideToUtf16(text.substr(start, end - start)));
        }
        start = end + 1;
    }
    return parts;
}

std::u16string ValueName(const wchar_t* name) {
    return name == nullptr ? std::u16string() : WideToUtf16(name);
}

DWORD NormalizeAccess(REGSAM sam) {
    DWORD access = sam & ~static_cast<DWORD>(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
    if ((sam & (MAXIMUM_ALLOWED | GENERIC_ALL)) != 0) {
        access |= KEY_ALL_ACCESS;
    }
    if ((sam & GENERIC_READ) != 0) {
        access |= KEY_READ;
    }
    if ((sam & GENERIC_WRITE) != 0) {
        access |= KEY_WRITE;
    }
    if ((sam & GENERIC_EXECUTE) != 0) {
        access |= KEY_EXECUTE;
    }
    return access;
}

// The key a handle names (predefined or opened). Caller holds the registry lock.
LONG Resolve(HKEY key, OpenKey& out) {
    if (key == HKEY_LOCAL_MACHINE) {
        out = {Root::Machine, {}, KEY_ALL_ACCESS};
    } else if (key == HKEY_CURRENT_USER) {
        out = {Root::User, {}, KEY_ALL_ACCESS};
    } else if (key == HKEY_CLASSES_ROOT) {
        out = {Root::Classes, {}, KEY_ALL_ACCESS};
    } else if (key == HKEY_USERS) {
        out = {Root::Users, {}, KEY_READ};
    } else {
        auto& handles = TheRegistry().handles;
        auto it = handles.find(reinterpret_cast<std::uintptr_t>(key));
        if (it == handles.end()) {
            return ERROR_INVALID_HANDLE;
        }
        out = it->second;
    }
    return ERROR_SUCCESS;
}

const RegKey* Walk(const RegKey* key, const std::vector<std::u16string>& path,
                   std::size_t skip = 0) {
    for (std::size_t i = skip; key != nullptr && i < path.size(); ++i) {
        key = key->Find(path[i]);
    }
    return key;
}

const std::vector<std::u16string>& ClassesPrefix() {
    static const std::vector<std::u16string> prefix{u"Software", u"Classes"};
    return prefix;
}

std::vector<std::u16string> Join(const std::vector<std::u16string>& a,
                                 const std::vector<std::u16string>& b) {
    std::vector<std::u16string> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The keys that make up the view of a path, highest priority first; empty when it does not
// exist. The root of HKEY_CLASSES_ROOT always exists.
std::vector<const RegKey*> Layers(Root root, const std::vector<std::u16string>& path) {
    Registry& r = TheRegistry();
    std::vector<const RegKey*> layers;
    switch (root) {
        case Root::Machine:
        case Root::User: {
            LoadedHive& hive = root == Root::Machine ? r.machine : r.user;
            Refresh(hive);
            if (const RegKey* k = Walk(&hive.hive.root, path)) {
                layers.push_back(k);
            }
            break;
        }
        case Root::Classes: {
            Refresh(r.user);
            Refresh(r.machine);
            const auto full = Join(ClassesPrefix(), path);
            if (const RegKey* k = Walk(&r.user.hive.root, full)) {
                layers.push_back(k);
            }
            if (const RegKey* k = Walk(&r.machine.hive.root, full)) {
                layers.push_back(k);
            }
            if (layers.empty() && path.empty()) {
                layers.push_back(&r.usersRoot);  // an empty view
            }
            break;
        }
        case Root::Users:
            if (const RegKey* k = Walk(&r.usersRoot, path)) {
                layers.push_back(k);
            }
            break;
    }
    return layers;
}

// The key a handle names, checked for the access the caller needs, and the layers of its
// view. Caller holds the registry lock.
LONG ResolveView(HKEY hKey, DWORD needed, OpenKey& key, std::vector<const RegKey*>& layers) {
    if (LONG rc = Resolve(hKey, key); rc != ERROR_SUCCESS) {
        return rc;
    }
    if ((key.access & needed) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    layers = Layers(key.root, key.path);
    return layers.empty() ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

std::vector<const RegValue*> MergedValues(const std::vector<const RegKey*>& layers) {
    std::map<std::u16string, const RegValue*, RegNameLess> merged;
    for (const RegKey* layer : layers) {
        for (const auto& [name, value] : layer->values) {
            merged.emplace(name, &value);
        }
    }
    std::vector<const RegValue*> out;
    out.reserve(merged.size());
    for (const auto& [name, value] : merged) {
        out.push_back(value);
    }
    return out;
}

std::vector<const RegKey*> MergedSubkeys(const std::vector<const RegKey*>& layers) {
    std::map<std::u16string, const RegKey*, RegNameLess> merged;
    for (const RegKey* layer : layers) {
        for (const auto& [name, key] : layer->subkeys) {
            merged.emplace(name, key.get());
        }
    }
    std::vector<const RegKey*> out;
    out.reserve(merged.size());
    for (const auto& [name, key] : merged) {
        out.push_back(key);
    }
    return out;
}

// The index-th entry in sorted order. A key of one hive is read from its own sorted map without
// building the merged list, so enumerating a large key stays cheap.
const RegKey* NthSubkey(const std::vector<const RegKey*>& layers, DWORD index) {
    if (layers.size() == 1) {
        const auto& subkeys = layers.front()->subkeys;
        if (index >= subkeys.size()) {
            return nullptr;
        }
        return std::next(subkeys.begin(), index)->second.get();
    }
    const auto merged = MergedSubkeys(layers);
    return index < merged.size() ? merged[index] : nullptr;
}

const RegValue* NthValue(const std::vector<const RegKey*>& layers, DWORD index) {
    if (layers.size() == 1) {
        const auto& values = layers.front()->values;
        if (index >= values.size()) {
            return nullptr;
        }
        return &std::next(values.begin(), index)->second;
    }
    const auto merged = MergedValues(layers);
    return index < merged.size() ? merged[index] : nullptr;
}

const RegValue* FindValue(const std::vector<const RegKey*>& layers, const std::u16string& name) {
    for (const RegKey* layer : layers) {
        auto it = layer->values.find(name);
        if (it != layer->values.end()) {
            return &it->second;
        }
    }
    return nullptr;
}

// Runs `change` on the stored key of a path in each hive it writes to. For the classes view,
// `everyLayer` applies the change to both hives that hold the key (deletions); otherwise the
// change goes to HKLM\Software\Classes, which is created as needed.
LONG Mutate(Root root, const std::vector<std::u16string>& path, bool everyLayer,
            const std::function<LONG(RegKey& key)>& change) {
    Registry& r = TheRegistry();
    auto onHive = [&](LoadedHive& hive, const std::vector<std::u16string>& full, bool create) {
        return Commit(hive, [&](RegKey& top) -> LONG {
            RegKey* key = &top;
            for (const auto& part : full) {
                RegKey* next = key->Find(part);
                if (next == nullptr && create) {
                    next = key->Ensure(part);
                }
                if (next == nullptr) {
                    return ERROR_KEY_DELETED;
                }
                key = next;
            }
            return change(*key);
        });
    };
    switch (root) {
        case Root::Machine:
            return onHive(r.machine, path, false);
        case Root::User:
            return onHive(r.user, path, false);
        case Root::Users:
            return ERROR_ACCESS_DENIED;
        case Root::Classes: {
            const auto full = Join(ClassesPrefix(), path);
            if (!everyLayer) {
                return onHive(r.machine, full, true);
            }
            LONG result = ERROR_FILE_NOT_FOUND;
            for (LoadedHive* hive : {&r.user, &r.machine}) {
                Refresh(*hive);
                if (Walk(&hive->hive.root, full) == nullptr) {
                    continue;
                }
                const LONG rc = onHive(*hive, full, false);
                if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
                    return rc;
                }
                if (result != ERROR_SUCCESS) {
                    result = rc;
                }
            }
            return result;
        }
    }
    return ERROR_INVALID_HANDLE;
}

HKEY AddHandle(OpenKey key) {
    Registry& r = TheRegistry();
    const std::uintptr_t id = r.nextHandle;
    r.nextHandle += 4;
    r.handles.emplace(id, std::move(key));
    return reinterpret_cast<HKEY>(id);
}

// Stored bytes to what a W caller sees (see registry.h).
bool IsText(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

std::u16string Units(const std::string& bytes) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return units;
}

std::string WideBytes(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

std::string ToWideData(DWORD type, const std::string& stored) {
    if (!IsText(type)) {
        return stored;
    }
    std::string out = WideBytes(Utf16ToWide(Units(stored)));
    if (stored.size() % 2 != 0) {
        out.push_back(stored.back());
        out.push_back('\0');
    }
    return out;
}

std::string FromWideData(DWORD type, const BYTE* data, DWORD size) {
    if (data == nullptr) {
        return {};
    }
    if (!IsText(type)) {
        return std::string(reinterpret_cast<const char*>(data), size);
    }
    std::wstring text(size / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), data, text.size() * sizeof(wchar_t));
    std::string out = WideToUtf16Bytes(text);
    if (size % sizeof(wchar_t) != 0) {
        out.push_back(static_cast<char>(data[text.size() * sizeof(wchar_t)]));
    }
    return out;
}

std::string ToUtf8Data(DWORD type, const std::string& stored) {
    return IsText(type) ? WideToUtf8(Utf16ToWide(Units(stored))) : stored;
}

std::string FromUtf8Data(DWORD type, const BYTE* data, DWORD size) {
    if (data == nullptr) {
        return {};
    }
    std::string raw(reinterpret_cast<const char*>(data), size);
    return IsText(type) ? WideToUtf16Bytes(Utf8ToWide(raw)) : raw;
}

// Expanded REG_EXPAND_SZ data (W form), keeping the terminators the stored text had.
std::string ExpandWideData(const std::string& wide) {
    std::wstring text(wide.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), wide.data(), text.size() * sizeof(wchar_t));
    std::size_t zeros = 0;
    while (zeros < text.size() && text[text.size() - 1 - zeros] == L'\0') {
        ++zeros;
    }
    std::wstring expanded = ExpandEnvironment(text.substr(0, text.size() - zeros));
    expanded.append(std::max<std::size_t>(zeros, 1), L'\0');
    return WideBytes(expanded);
}

// The Windows copy-out rule of the query functions.
LONG CopyOut(const std::string& bytes, DWORD type, LPDWORD lpType, LPBYTE lpData,
             LPDWORD lpcbData) {
    if (lpType != nullptr) {
        *lpType = type;
    }
    if (lpcbData == nullptr) {
        return ERROR_SUCCESS;
    }
    const DWORD size = static_cast<DWORD>(bytes.size());
    if (lpData != nullptr) {
        if (*lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): raw value bytes, counted
        std::memcpy(lpData, bytes.data(), size);
    }
    *lpcbData = size;
    return ERROR_SUCCESS;
}

// Copies a name with the enumeration rule: the count includes the terminator on the way in
// and excludes it on the way out.
LONG CopyName(const std::wstring& name, LPWSTR buffer, LPDWORD count) {
    if (buffer == nullptr || count == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (name.size() >= *count) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    *count = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

std::wstring ClassOf(const RegKey& key) {
    for (const auto& line : key.meta) {
        if (line.rfind("#class=\"", 0) == 0 && line.size() >= 9 && line.back() == '"') {
            std::u16string units;
            if (UnescapeRegText(std::string_view(line).substr(8, line.size() - 9), units)) {
                return Utf16ToWide(units);
            }
        }
    }
    return {};
}

FILETIME ToFileTime(const RegKey& key) {
    const std::uint64_t t =
        key.hasTime ? key.fileTime : key.seconds * 10000000ull + 116444736000000000ull;
    return FILETIME{static_cast<DWORD>(t & 0xFFFFFFFF), static_cast<DWORD>(t >> 32)};
}

// Reads one value through an open key: its type and its stored bytes.
LONG ReadStored(HKEY hKey, const std::u16string& name, DWORD& type, std::string& stored) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    OpenKey key;
    std::vector<const RegKey*> layers;
    if (LONG rc = ResolveView(hKey, KEY_QUERY_VALUE, key, layers); rc != ERROR_SUCCESS) {
        return rc;
    }
    const RegValue* value = FindValue(layers, name);
    if (value == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    type = value->type;
    stored = value->data;
    return ERROR_SUCCESS;
}

LONG OpenKeyW(HKEY hKey, const wchar_t* subKey, REGSAM sam, PHKEY result) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    OpenKey parent;
    if (LONG rc = Resolve(hKey, parent); rc != ERROR_SUCCESS) {
        return rc;
    }
    OpenKey child{parent.root, Join(parent.path, SplitPath(subKey)), NormalizeAccess(sam)};
    if (Layers(child.root, child.path).empty()) {
        return Layers(parent.root, parent.path).empty() ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
    }
    *result = AddHandle(std::move(child));
    return ERROR_SUCCESS;
}

LONG CreateKeyW(HKEY hKey, const wchar_t* subKey, const wchar_t* keyClass, REGSAM sam, PHKEY result,
                LPDWORD disposition) {
    if (result == nullptr || subKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    OpenKey parent;
    if (LONG rc = Resolve(hKey, parent); rc != ERROR_SUCCESS) {
        return rc;
    }
    if (Layers(parent.root, parent.path).empty()) {
        return ERROR_KEY_DELETED;
    }
    const auto parts = SplitPath(subKey);
    OpenKey child{parent.root, Join(parent.path, parts), NormalizeAccess(sam)};
    bool created = false;
    if (Layers(child.root, child.path).empty()) {
        if ((parent.access & KEY_CREATE_SUB_KEY) == 0) {
            return ERROR_ACCESS_DENIED;
        }
        const std::u16string classText = keyClass ? WideToUtf16(keyClass) : std::u16string();
        const LONG rc = Mutate(parent.root, parent.path, false, [&](RegKey& top) -> LONG {
            RegKey* key = &top;
            for (const auto& part : parts) {
                key = key->Ensure(part, &created);
            }
            if (created && !classText.empty()) {
                key->meta.push_back("#class=\"" + EscapeRegText(classText) + "\"");
            }
            return ERROR_SUCCESS;
        });
        if (rc != ERROR_SUCCESS) {
            return rc;
        }
    }
    if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    *result = AddHandle(std::move(child));
    return ERROR_SUCCESS;
}

LONG SetValue(HKEY hKey, const std::u16string& name, DWORD type, std::string data) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    OpenKey key;
    std::vector<const RegKey*> layers;
    if (LONG rc = ResolveView(hKey, KEY_SET_VALUE, key, layers); rc != ERROR_SUCCESS) {
        return rc;
    }
    return Mutate(key.root, key.path, false, [&](RegKey& stored) -> LONG {
        auto it = stored.values.find(name);
        if (it == stored.values.end()) {
            stored.values.emplace(name, RegValue{name, type, data});
        } else {
            it->second.type = type;
            it->second.data = data;
        }
        stored.Touch();
        return ERROR_SUCCESS;
    });
}

// Deletes the key at `parts` below an open key: with `tree` all it holds, otherwise only
// when it has no subkeys. With `contentOnly` the key itself stays.
LONG DeleteKey(HKEY hKey, const wchar_t* subKey, bool tree, bool contentOnly) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    OpenKey base;
    if (LONG rc = Resolve(hKey, base); rc != ERROR_SUCCESS) {
        return rc;
    }
    const auto path = Join(base.path, SplitPath(subKey));
    const auto layers = Layers(base.root, path);
    if (layers.empty()) {
        return Layers(base.root, base.path).empty() ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
    }
    if (contentOnly) {
        if (base.root == Root::Users) {
            return ERROR_ACCESS_DENIED;
        }
        return Mutate(base.root, path, true, [](RegKey& key) -> LONG {
            key.subkeys.clear();
            key.values.clear();
            key.Touch();
            return ERROR_SUCCESS;
        });
    }
    if (path.empty()) {
        return ERROR_ACCESS_DENIED;  // a root key cannot go
    }
    if (!tree && !MergedSubkeys(layers).empty()) {
        return ERROR_ACCESS_DENIED;
    }
    const std::vector<std::u16string> parentPath(path.begin(), path.end() - 1);
    const std::u16string& leaf = path.back();
    return Mutate(base.root, parentPath, true, [&](RegKey& parent) -> LONG {
        auto it = parent.subkeys.find(leaf);
        if (it == parent.subkeys.end()) {
            return ERROR_FILE_NOT_FOUND;
        }
        if (!tree && !it->second->subkeys.empty()) {
            return ERROR_ACCESS_DENIED;
        }
        parent.subkeys.erase(it);
        return ERROR_SUCCESS;
    });
}

LONG DeleteValue(HKEY hKey, const std::u16string& name) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    OpenKey key;
    std::vector<const RegKey*> layers;
    if (LONG rc = ResolveView(hKey, KEY_SET_VALUE, key, layers); rc != ERROR_SUCCESS) {
        return rc;
    }
    if (FindValue(layers, name) == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    return Mutate(key.root, key.path, true, [&](RegKey& stored) -> LONG {
        if (stored.values.erase(name) == 0) {
            return ERROR_FILE_NOT_FOUND;
        }
        stored.Touch();
        return ERROR_SUCCESS;
    });
}

// Opens `subKey` below `hKey` for `sam` (the key itself for a null or empty subkey) and runs
// `body`, closing the key afterwards.
LONG WithSubKey(HKEY hKey, const wchar_t* subKey, REGSAM sam,
                const std::function<LONG(HKEY)>& body) {
    HKEY key = nullptr;
    if (LONG rc = OpenKeyW(hKey, subKey, sam, &key); rc != ERROR_SUCCESS) {
        return rc;
    }
    const LONG rc = body(key);
    RegCloseKey(key);
    return rc;
}

}  // namespace
}  // namespace platform::detail

using namespace platform::detail;

extern "C" {

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired,
                             PHKEY phkResult) {
    return OpenKeyW(hKey, lpSubKey, samDesired, phkResult);
}

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult) {
    const std::wstring sub = lpSubKey ? platform::Utf8ToWide(lpSubKey) : std::wstring();
    return RegOpenKeyExW(hKey, lpSubKey ? sub.c_str() : nullptr, ulOptions, samDesired, phkResult);
}

LSTATUS WINAPI RegOpenCurrentUser(REGSAM samDesired, PHKEY phkResult) {
    return OpenKeyW(HKEY_CURRENT_USER, nullptr, samDesired, phkResult);
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR lpClass, DWORD,
                               REGSAM samDesired, const SECURITY_ATTRIBUTES*, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
    return CreateKeyW(hKey, lpSubKey, lpClass, samDesired, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                               DWORD dwOptions, REGSAM samDesired,
                               const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
    const std::wstring sub = lpSubKey ? platform::Utf8ToWide(lpSubKey) : std::wstring();
    std::wstring keyClass = lpClass ? platform::Utf8ToWide(lpClass) : std::wstring();
    return RegCreateKeyExW(hKey, lpSubKey ? sub.c_str() : nullptr, Reserved,
                           lpClass ? keyClass.data() : nullptr, dwOptions, samDesired,
                           lpSecurityAttributes, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER || hKey == HKEY_CLASSES_ROOT ||
        hKey == HKEY_USERS) {
        return ERROR_SUCCESS;
    }
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.handles.erase(reinterpret_cast<std::uintptr_t>(hKey)) != 0 ? ERROR_SUCCESS
                                                                        : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
    if (lpData != nullptr && lpcbData == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD type = 0;
    std::string stored;
    if (LONG rc = ReadStored(hKey, ValueName(lpValueName), type, stored); rc != ERROR_SUCCESS) {
        return rc;
    }
    return CopyOut(ToWideData(type, stored), type, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
    if (lpData != nullptr && lpcbData == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD type = 0;
    std::string stored;
    const std::u16string name =
        lpValueName ? platform::WideToUtf16(platform::Utf8ToWide(lpValueName)) : std::u16string();
    if (LONG rc = ReadStored(hKey, name, type, stored); rc != ERROR_SUCCESS) {
        return rc;
    }
    return CopyOut(ToUtf8Data(type, stored), type, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
    if (lpData == nullptr && cbData != 0) {
        return ERROR_NOACCESS;
    }
    return SetValue(hKey, ValueName(lpValueName), dwType, FromWideData(dwType, lpData, cbData));
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
    if (lpData == nullptr && cbData != 0) {
        return ERROR_NOACCESS;
    }
    const std::u16string name =
        lpValueName ? platform::WideToUtf16(platform::Utf8ToWide(lpValueName)) : std::u16string();
    return SetValue(hKey, name, dwType, FromUtf8Data(dwType, lpData, cbData));
}

LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags,
                            LPDWORD pdwType, PVOID pvData, LPDWORD pcbData) {
    if ((dwFlags & RRF_RT_ANY) == 0 || (pvData != nullptr && pcbData == nullptr) ||
        ((dwFlags & RRF_RT_ANY) != RRF_RT_ANY && (dwFlags & RRF_RT_REG_EXPAND_SZ) != 0 &&
         (dwFlags & RRF_NOEXPAND) == 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD capacity = pcbData != nullptr ? *pcbData : 0;
    const LONG rc = WithSubKey(hkey, lpSubKey, KEY_QUERY_VALUE, [&](HKEY key) -> LONG {
        DWORD type = 0;
        std::string stored;
        if (LONG read = ReadStored(key, ValueName(lpValue), type, stored); read != ERROR_SUCCESS) {
            return read;
        }
        std::string data = ToWideData(type, stored);
        if (type == REG_EXPAND_SZ && (dwFlags & RRF_NOEXPAND) == 0) {
            data = ExpandWideData(data);
            type = REG_SZ;
        }
        const DWORD allowed = dwFlags & RRF_RT_ANY;
        const DWORD bit =
            type <= REG_BINARY || type == REG_DWORD || type == REG_MULTI_SZ || type == REG_QWORD
                ? (type == REG_QWORD ? RRF_RT_REG_QWORD : (1u << type))
                : 0;
        if (allowed != RRF_RT_ANY && (bit == 0 || (allowed & bit) == 0)) {
            return ERROR_UNSUPPORTED_TYPE;
        }
        if (type == REG_BINARY && ((allowed == RRF_RT_DWORD && data.size() != 4) ||
                                   (allowed == RRF_RT_QWORD && data.size() != 8))) {
            return ERROR_DATATYPE_MISMATCH;
        }
        if (IsText(type)) {
            data.resize(data.size() - data.size() % sizeof(wchar_t));
            if (data.size() < sizeof(wchar_t) ||
                std::memcmp(data.data() + data.size() - sizeof(wchar_t), L"", sizeof(wchar_t)) !=
                    0) {
                data.append(sizeof(wchar_t), '\0');
            }
        }
        return CopyOut(data, type, pdwType, static_cast<LPBYTE>(pvData), pcbData);
    });
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA && (dwFlags & RRF_ZEROONFAILURE) != 0 &&
        pvData != nullptr) {
        std::memset(pvData, 0, capacity);
    }
    return rc;
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return DeleteValue(hKey, ValueName(lpValueName));
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (lpSubKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return DeleteKey(hKey, lpSubKey, false, false);
}

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    return DeleteKey(hKey, lpSubKey, true, lpSubKey == nullptr);
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    OpenKey key;
    std::vector<const RegKey*> layers;
    if (LONG rc = ResolveView(hKey, KEY_ENUMERATE_SUB_KEYS, key, layers); rc != ERROR_SUCCESS) {
        return rc;
    }
    const RegKey* found = NthSubkey(layers, dwIndex);
    if (found == nullptr) {
        return ERROR_NO_MORE_ITEMS;
    }
    const RegKey& child = *found;
    if (LONG rc = CopyName(platform::Utf16ToWide(child.name), lpName, lpcchName);
        rc != ERROR_SUCCESS) {
        return rc;
    }
    if (lpClass != nullptr && lpcchClass != nullptr) {
        if (LONG rc = CopyName(ClassOf(child), lpClass, lpcchClass); rc != ERROR_SUCCESS) {
            return rc;
        }
    }
    if (lpftLastWriteTime != nullptr) {
        *lpftLastWriteTime = ToFileTime(child);
    }
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpData != nullptr && lpcbData == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    OpenKey key;
    std::vector<const RegKey*> layers;
    if (LONG rc = ResolveView(hKey, KEY_QUERY_VALUE, key, layers); rc != ERROR_SUCCESS) {
        return rc;
    }
    const RegValue* found = NthValue(layers, dwIndex);
    if (found == nullptr) {
        return ERROR_NO_MORE_ITEMS;
    }
    const RegValue& value = *found;
    if (LONG rc = CopyName(platform::Utf16ToWide(value.name), lpValueName, lpcchValueName);
        rc != ERROR_SUCCESS) {
        return rc;
    }
    return CopyOut(ToWideData(value.type, value.data), value.type, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen,
                                LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    OpenKey key;
    std::vector<const RegKey*> layers;
    if (LONG rc = ResolveView(hKey, KEY_QUERY_VALUE, key, layers); rc != ERROR_SUCCESS) {
        return rc;
    }
    const auto subkeys = MergedSubkeys(layers);
    const auto values = MergedValues(layers);
    DWORD maxSubKey = 0;
    DWORD maxClass = 0;
    for (const RegKey* child : subkeys) {
        maxSubKey = std::max<DWORD>(maxSubKey, platform::Utf16ToWide(child->name).size());
        maxClass = std::max<DWORD>(maxClass, ClassOf(*child).size());
    }
    DWORD maxName = 0;
    DWORD maxData = 0;
    for (const RegValue* value : values) {
        maxName = std::max<DWORD>(maxName, platform::Utf16ToWide(value->name).size());
        maxData = std::max<DWORD>(maxData, ToWideData(value->type, value->data).size());
    }
    if (lpClass != nullptr && lpcchClass != nullptr) {
        if (LONG rc = CopyName(ClassOf(*layers.front()), lpClass, lpcchClass);
            rc != ERROR_SUCCESS) {
            return rc;
        }
    } else if (lpcchClass != nullptr) {
        *lpcchClass = static_cast<DWORD>(ClassOf(*layers.front()).size());
    }
    auto set = [](LPDWORD out, DWORD value) {
        if (out != nullptr) {
            *out = value;
        }
    };
    set(lpcSubKeys, static_cast<DWORD>(subkeys.size()));
    set(lpcbMaxSubKeyLen, maxSubKey);
    set(lpcbMaxClassLen, maxClass);
    set(lpcValues, static_cast<DWORD>(values.size()));
    set(lpcbMaxValueNameLen, maxName);
    set(lpcbMaxValueLen, maxData);
    set(lpcbSecurityDescriptor, 0);
    if (lpftLastWriteTime != nullptr) {
        *lpftLastWriteTime = ToFileTime(*layers.front());
    }
    return ERROR_SUCCESS;
}

LSTATUS WINAPI SHQueryValueExW(HKEY hkey, LPCWSTR pszValue, DWORD*, DWORD* pdwType, void* pvData,
                               DWORD* pcbData) {
    if (pvData != nullptr && pcbData == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD type = 0;
    std::string stored;
    if (LONG rc = ReadStored(hkey, ValueName(pszValue), type, stored); rc != ERROR_SUCCESS) {
        return rc;
    }
    std::string data = ToWideData(type, stored);
    if (type == REG_EXPAND_SZ) {
        data = ExpandWideData(data);
        type = REG_SZ;
    }
    return CopyOut(data, type, pdwType, static_cast<LPBYTE>(pvData), pcbData);
}

LSTATUS WINAPI SHGetValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue, DWORD* pdwType,
                           void* pvData, DWORD* pcbData) {
    return WithSubKey(hkey, pszSubKey, KEY_QUERY_VALUE, [&](HKEY key) {
        return SHQueryValueExW(key, pszValue, nullptr, pdwType, pvData, pcbData);
    });
}

LSTATUS WINAPI SHGetValueA(HKEY hkey, LPCSTR pszSubKey, LPCSTR pszValue, DWORD* pdwType,
                           void* pvData, DWORD* pcbData) {
    if (pvData != nullptr && pcbData == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring sub = pszSubKey ? platform::Utf8ToWide(pszSubKey) : std::wstring();
    return WithSubKey(hkey, pszSubKey ? sub.c_str() : nullptr, KEY_QUERY_VALUE, [&](HKEY key) {
        DWORD type = 0;
        std::string stored;
        const std::u16string name =
            pszValue ? platform::WideToUtf16(platform::Utf8ToWide(pszValue)) : std::u16string();
        if (LONG rc = ReadStored(key, name, type, stored); rc != ERROR_SUCCESS) {
            return rc;
        }
        std::string data = ToUtf8Data(type, stored);
        if (type == REG_EXPAND_SZ) {
            std::size_t zeros = 0;
            while (zeros < data.size() && data[data.size() - 1 - zeros] == '\0') {
                ++zeros;
            }
            data = platform::WideToUtf8(platform::ExpandEnvironment(
                       platform::Utf8ToWide(data.substr(0, data.size() - zeros)))) +
                   std::string(std::max<std::size_t>(zeros, 1), '\0');
            type = REG_SZ;
        }
        return CopyOut(data, type, pdwType, static_cast<LPBYTE>(pvData), pcbData);
    });
}

LSTATUS WINAPI SHSetValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue, DWORD dwType,
                           LPCVOID pvData, DWORD cbData) {
    HKEY key = nullptr;
    if (LONG rc = RegCreateKeyExW(hkey, pszSubKey ? pszSubKey : L"", 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &key, nullptr);
        rc != ERROR_SUCCESS) {
        return rc;
    }
    const LONG rc =
        RegSetValueExW(key, pszValue, 0, dwType, static_cast<const BYTE*>(pvData), cbData);
    RegCloseKey(key);
    return rc;
}

LSTATUS WINAPI SHDeleteKeyW(HKEY hkey, LPCWSTR pszSubKey) {
    return DeleteKey(hkey, pszSubKey, true, false);
}

LSTATUS WINAPI SHDeleteValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue) {
    return WithSubKey(hkey, pszSubKey, KEY_SET_VALUE,
                      [&](HKEY key) { return RegDeleteValueW(key, pszValue); });
}

}  // extern "C"
