// The registry's hive store: loading and rewriting the hive files, open key handles and the
// views keys are read through (see internal/registry_store.h).
#include "platform/posix/internal/registry_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/debug.h"
#include "platform/machine.h"
#include "platform/posix/internal/atomic_file.h"
#include "platform/utf.h"

namespace platform::detail {
namespace {

namespace fs = std::filesystem;

// Builds the identity that Refresh compares to decide whether the hive file changed: device,
// inode, size and modification time in nanoseconds. For example, 2 s plus 500 ns gives 2000000500.
FileIdentity IdentityOf(const struct stat& st) {
    FileIdentity id;
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

// Widens the UTF-8 text and sends it to the debug output.
void Trace(const std::string& text) {
    OutputDebugStringW(Utf8ToWide(text).c_str());
}

// Loads the hive again when its file changed (or the machine folder moved).
void Refresh(LoadedHive& h) REQUIRES(TheRegistry().lock) {
    // The path is rebuilt on every call, so a moved machine folder forces a reload even when the
    // old file is unchanged. If stat fails, `now` keeps its default value. That equals the
    // identity a failed read leaves behind, so a hive whose file stays missing is not read again.
    const std::string path = MachineFolder() + "/" + h.fileName;
    struct stat st {};
    FileIdentity now;
    if (stat(path.c_str(), &st) == 0) {
        now = IdentityOf(st);
    }
    if (h.loaded && h.path == path && h.identity == now) {
        return;
    }
    // Bumping the generation makes every handle's enumeration cache rebuild on its next use.
    // `changes` counts reloads of this hive.
    ++TheRegistry().generation;
    ++h.changes;
    h.path = path;
    h.loaded = true;
    h.corrupt = false;
    h.problem.clear();
    // The tree and identity are cleared before the read, so a failed read leaves an empty hive
    // rather than stale keys.
    h.hive = RegHive();
    h.identity = FileIdentity();
    std::string bytes;
    // A missing file (ENOENT) gives an empty hive that is not damaged. Any other read error marks
    // the hive damaged, and its identity stays at the default.
    if (const int error = ReadWholeFile(path, bytes, &st, kMaxHiveBytes); error != 0) {
        if (error != ENOENT) {
            h.corrupt = true;
            h.problem = std::string("cannot read: ") + std::strerror(error);
        }
    } else {
        h.identity = IdentityOf(st);
        RegParseError parseError;
        if (!ParseRegistryFile(bytes, h.hive, parseError)) {
            h.corrupt = true;
            // The problem text records where parsing stopped, as "line <n>: <reason>".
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
            // When this environment variable is set, Trace already showed the text, so stderr is
            // skipped.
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
    // An iteration error ends the loop quietly, and removal errors are ignored, so the cleanup
    // never fails the commit.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only names that are exactly the prefix plus six alphanumerics match. With the prefix
        // "user.reg.", "user.reg.a1B2c3" is removed but "user.reg.bak" is kept.
        if (name.size() != prefix.size() + kSuffix || name.compare(0, prefix.size(), prefix) != 0 ||
            !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
            continue;
        }
        std::error_code ignored;
        // symlink_status does not follow links, so a symlink with a matching name is left alone
        // and only regular files are deleted.
        if (fs::is_regular_file(fs::symlink_status(it->path(), ignored))) {
            fs::remove(it->path(), ignored);
        }
    }
}

// Applies `change` to the hive's tree under the file lock and replaces the file.
LONG Commit(LoadedHive& h, const std::function<LONG(RegKey& root)>& change)
    REQUIRES(TheRegistry().lock) {
    // The file lock is taken before Refresh, so the change applies to the file's latest contents
    // and no other writer can replace it between the read and the write.
    FileLock lock(LockPathFor(MachineFolder() + "/" + h.fileName));
    if (!lock.Held()) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    Refresh(h);
    // A damaged hive holds only part of its file, so writing that tree back would replace the
    // file's unparsed contents.
    if (h.corrupt) {
        Trace("registry: write to " + h.path + " refused, the file is damaged (" + h.problem + ")");
        return ERROR_REGISTRY_CORRUPT;
    }
    ++TheRegistry().generation;  // the change may touch the tree even when it fails
    ++h.changes;
    // The change edits the cached tree in place. The tree and the file agree again only after the
    // replace below succeeds.
    const LONG rc = change(h.hive.root);
    if (rc != ERROR_SUCCESS) {
        h.loaded = false;  // a failed change may have left parts behind; read the file again
        return rc;
    }
    // Leftover temporaries are swept while the lock is held, before ReplaceFileAtomically makes a
    // new one.
    RemoveLeftoverTemporaries(h.path);
    const std::string text = WriteRegistryFile(h.hive, h.relativeTo);
    // The limit is the same one Refresh reads with. Clearing `loaded` makes the next Refresh
    // reread the file, which drops the refused change from memory.
    if (text.size() > kMaxHiveBytes) {
        // A file beyond the read limit would read as damaged: the change is refused.
        h.loaded = false;
        Trace("registry: write to " + h.path + " refused, the file would pass " +
              std::to_string(kMaxHiveBytes) + " bytes");
        return ERROR_OUTOFMEMORY;
    }
    struct stat st {};
    if (ReplaceFileAtomically(h.path, text, &st) != 0) {
        h.loaded = false;  // the tree no longer matches the file: read it again next time
        return ERROR_REGISTRY_IO_FAILED;
    }
    // The identity comes from the stat taken after the replace, so the next Refresh sees this
    // process's own write as unchanged and does not parse it again.
    h.identity = IdentityOf(st);
    h.loaded = true;
    return ERROR_SUCCESS;
}

// Commits `change` on the key at `full` in one hive; with `create` the missing keys of the path
// are made.
LONG CommitAt(LoadedHive& hive, const std::vector<std::u16string>& full, bool create,
              const std::function<LONG(RegKey& key)>& change) REQUIRES(TheRegistry().lock) {
    // Walks one path part at a time from the hive root. A missing part gives ERROR_KEY_DELETED
    // without running `change`, unless `create` makes it with Ensure.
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
}

// Follows `path` from index `skip` and returns null at the first missing part. An empty path
// returns `key` itself.
const RegKey* Walk(const RegKey* key, const std::vector<std::u16string>& path,
                   std::size_t skip = 0) {
    for (std::size_t i = skip; key != nullptr && i < path.size(); ++i) {
        key = key->Find(path[i]);
    }
    return key;
}

// The classes view is read from and written to Software\Classes inside the user and machine hives.
const std::vector<std::u16string>& ClassesPrefix() {
    static const std::vector<std::u16string> prefix{u"Software", u"Classes"};
    return prefix;
}

}  // namespace

Registry& TheRegistry() {
    // The registry is never deleted, so it stays valid while static destructors run.
    static auto* registry = new Registry;  // lives until exit, used by static destructors too
    return *registry;
}

// Splits on backslashes and drops empty parts, so "A\\\\B\\" gives {"A", "B"}. A null or empty
// string gives no parts, which names the root. The `<=` test lets the last segment end at the
// string's end, and start = size + 1 stops the loop.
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

// Removes the WOW64 view flags, then adds specific key rights for generic ones; the generic bits
// themselves stay set. MAXIMUM_ALLOWED or GENERIC_ALL grant KEY_ALL_ACCESS.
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
    // Predefined roots resolve to an empty path with fixed access, and HKEY_USERS gets read access
    // only. Any other handle is looked up by its numeric value in the handle table.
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

std::vector<std::u16string> Join(const std::vector<std::u16string>& a,
                                 const std::vector<std::u16string>& b) {
    std::vector<std::u16string> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The keys that make up the view of a path, highest priority first; empty when it does not
// exist. The root of HKEY_CLASSES_ROOT always exists.
std::vector<const RegKey*> Layers(Root root, const std::vector<std::u16string>& path) {
    std::vector<const RegKey*> layers;
    switch (root) {
        case Root::Machine:
        case Root::User: {
            LoadedHive& hive = root == Root::Machine ? TheRegistry().machine : TheRegistry().user;
            Refresh(hive);
            if (const RegKey* k = Walk(&hive.hive.root, path)) {
                layers.push_back(k);
            }
            break;
        }
        case Root::Classes: {
            // Both hives are refreshed before walking. The user layer is pushed first, so it wins
            // in FindValue and in the merged enumerations.
            Refresh(TheRegistry().user);
            Refresh(TheRegistry().machine);
            const auto full = Join(ClassesPrefix(), path);
            if (const RegKey* k = Walk(&TheRegistry().user.hive.root, full)) {
                layers.push_back(k);
            }
            if (const RegKey* k = Walk(&TheRegistry().machine.hive.root, full)) {
                layers.push_back(k);
            }
            if (layers.empty() && path.empty()) {
                layers.push_back(&TheRegistry().usersRoot);  // an empty view
            }
            break;
        }
        case Root::Users:
            if (const RegKey* k = Walk(&TheRegistry().usersRoot, path)) {
                layers.push_back(k);
            }
            break;
    }
    return layers;
}

// The key a handle names, checked for the access the caller needs, and the layers of its
// view. Caller holds the registry lock.
LONG ResolveView(HKEY hKey, DWORD needed, OpenKey& key, std::vector<const RegKey*>& layers) {
    // Access passes when the handle holds any one of the `needed` bits. Empty layers mean the key
    // has vanished since the handle was opened, which gives ERROR_KEY_DELETED.
    if (LONG rc = Resolve(hKey, key); rc != ERROR_SUCCESS) {
        return rc;
    }
    if ((key.access & needed) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    layers = Layers(key.root, key.path);
    return layers.empty() ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

// emplace keeps the first entry for each name. Because layers are ordered by priority, a user
// value hides a machine value of the same name, and the result comes out sorted by RegNameLess.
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

// A subkey present in both layers appears once, as the higher layer's key. Its own children are
// not merged here.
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

const RegKey* NthSubkey(HKEY handle, const std::vector<const RegKey*>& layers, DWORD index) {
    // operator[] makes a cache the first time a handle is used. The list is rebuilt only after the
    // generation moves, so indexes stay stable across successive calls while nothing changes. An
    // index past the end gives null.
    EnumCache& cache = TheRegistry().enumCaches[reinterpret_cast<std::uintptr_t>(handle)];
    if (cache.subkeysAt != TheRegistry().generation) {
        cache.subkeys = MergedSubkeys(layers);
        cache.subkeysAt = TheRegistry().generation;
    }
    return index < cache.subkeys.size() ? cache.subkeys[index] : nullptr;
}

const RegValue* NthValue(HKEY handle, const std::vector<const RegKey*>& layers, DWORD index) {
    EnumCache& cache = TheRegistry().enumCaches[reinterpret_cast<std::uintptr_t>(handle)];
    // Values keep their own generation stamp, so the value list and the subkey list are rebuilt
    // independently.
    if (cache.valuesAt != TheRegistry().generation) {
        cache.values = MergedValues(layers);
        cache.valuesAt = TheRegistry().generation;
    }
    return index < cache.values.size() ? cache.values[index] : nullptr;
}

// Returns the value from the first layer that has the name, which means a user value hides a
// machine value of the same name.
const RegValue* FindValue(const std::vector<const RegKey*>& layers, const std::u16string& name) {
    for (const RegKey* layer : layers) {
        auto it = layer->values.find(name);
        if (it != layer->values.end()) {
            return &it->second;
        }
    }
    return nullptr;
}

LONG Mutate(Root root, const std::vector<std::u16string>& path, bool everyLayer,
            const std::function<LONG(RegKey& key)>& change) {
    // HKEY_USERS cannot be written. A classes write without `everyLayer` goes to the machine hive
    // and creates Software\Classes and the path as needed. With `everyLayer`, the change runs in
    // each hive that already has the key, user hive first.
    switch (root) {
        case Root::Machine:
            return CommitAt(TheRegistry().machine, path, false, change);
        case Root::User:
            return CommitAt(TheRegistry().user, path, false, change);
        case Root::Users:
            return ERROR_ACCESS_DENIED;
        case Root::Classes: {
            const auto full = Join(ClassesPrefix(), path);
            if (!everyLayer) {
                return CommitAt(TheRegistry().machine, full, true, change);
            }
            LONG result = ERROR_FILE_NOT_FOUND;
            for (LoadedHive* hive : {&TheRegistry().user, &TheRegistry().machine}) {
                Refresh(*hive);
                if (Walk(&hive->hive.root, full) == nullptr) {
                    continue;
                }
                const LONG rc = CommitAt(*hive, full, false, change);
                // Any error other than ERROR_FILE_NOT_FOUND returns at once, even after the user
                // hive was already committed. `result` keeps the first success: user SUCCESS then
                // machine FILE_NOT_FOUND gives SUCCESS. If neither hive has the key, the result is
                // ERROR_FILE_NOT_FOUND.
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
    // Reached only for a Root value outside the listed cases.
    return ERROR_INVALID_HANDLE;
}

LoadedHive* RefreshedHive(Root root) {
    // Only Machine and User are backed by a hive file. The other roots give null.
    if (root != Root::Machine && root != Root::User) {
        return nullptr;
    }
    LoadedHive& hive = root == Root::Machine ? TheRegistry().machine : TheRegistry().user;
    Refresh(hive);
    return &hive;
}

HKEY AddHandle(OpenKey key) {
    // Each handle is the current counter value, and the counter then advances by four, so
    // successive handles differ by 4 and do not repeat while it grows.
    const std::uintptr_t id = TheRegistry().nextHandle;
    TheRegistry().nextHandle += 4;
    TheRegistry().handles.emplace(id, std::move(key));
    return reinterpret_cast<HKEY>(id);
}

}  // namespace platform::detail
