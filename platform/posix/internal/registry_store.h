// The registry's hive store: the loaded trees of the machine folder's registry files, the open
// key handles, and the views of HKEY_CLASSES_ROOT over both hives (registry_store.cpp). The
// registry functions (registry.cpp) work through it.
//
// One process-wide lock (TheRegistry().lock) guards the trees and the handles; writes also hold
// a per-file lock shared with other processes, re-read the file when it changed, apply their own
// change and replace the file atomically. Readers reload a file whose identity (inode, size,
// nanosecond mtime) changed. A file that does not parse whole stays readable for what parsed,
// but is never written.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/posix/internal/mutex.h"
#include "platform/posix/internal/registry_file.h"
#include "platform/registry.h"

namespace platform::detail {

enum class Root { Machine, User, Classes, Users };

struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct LoadedHive {
    LoadedHive(const char* file, const char* relative) : fileName(file), relativeTo(relative) {}
    const char* fileName;
    const char* relativeTo;
    std::string path;  // host path the tree was loaded from
    bool loaded = false;
    // Raised whenever this hive's tree is reloaded or changed (see platform/hive_stamp.h).
    std::uint64_t changes = 0;
    FileIdentity identity;
    RegHive hive;
    bool corrupt = false;
    std::string problem;   // why the file is corrupt
    std::string reported;  // the damage last said on standard error (path and problem)
};

// What an open key names: its root, its path below the root and the access it was opened for.
struct OpenKey {
    Root root;
    std::vector<std::u16string> path;
    DWORD access;
};

// What a handle's enumeration by index reads: the sorted entries of its view as they were at
// `generation`. Built on the first RegEnumKeyExW/RegEnumValueW after a change, so a walk by
// index costs one lookup per step.
struct EnumCache {
    std::uint64_t subkeysAt = 0;  // 0: not built
    std::uint64_t valuesAt = 0;
    std::vector<const RegKey*> subkeys;
    std::vector<const RegValue*> values;
};

struct Registry {
    Mutex lock;
    // Raised whenever a loaded tree is replaced or changed; never 0.
    std::uint64_t generation GUARDED_BY(lock) = 1;
    std::unordered_map<std::uintptr_t, EnumCache> enumCaches GUARDED_BY(lock);
    LoadedHive machine GUARDED_BY(lock){"system.reg", "REGISTRY\\\\Machine"};
    LoadedHive user GUARDED_BY(lock){"user.reg", "REGISTRY\\\\User\\\\S-1-5-21-0-0-0-1000"};
    RegKey usersRoot GUARDED_BY(lock);  // HKEY_USERS: nothing of its own
    std::unordered_map<std::uintptr_t, OpenKey> handles GUARDED_BY(lock);
    std::uintptr_t nextHandle GUARDED_BY(lock) = 0x100;
};

// The process's registry; lives until exit, used by static destructors too.
Registry& TheRegistry();

// A subkey path split at backslashes (empty parts dropped); a null path is empty.
std::vector<std::u16string> SplitPath(const wchar_t* subKey);
std::vector<std::u16string> Join(const std::vector<std::u16string>& a,
                                 const std::vector<std::u16string>& b);
// The specific rights a requested access mask stands for (generic rights mapped).
DWORD NormalizeAccess(REGSAM sam);

// The key a handle names (predefined or opened).
LONG Resolve(HKEY key, OpenKey& out) REQUIRES(TheRegistry().lock);
// The keys that make up the view of a path, highest priority first; empty when it does not
// exist. The root of HKEY_CLASSES_ROOT always exists.
std::vector<const RegKey*> Layers(Root root, const std::vector<std::u16string>& path)
    REQUIRES(TheRegistry().lock);
// The key a handle names, checked for the access the caller needs, and the layers of its view.
LONG ResolveView(HKEY hKey, DWORD needed, OpenKey& key, std::vector<const RegKey*>& layers)
    REQUIRES(TheRegistry().lock);
// Runs `change` on the stored key of a path in each hive it writes to, and writes the hives.
// For the classes view, `everyLayer` applies the change to both hives that hold the key
// (deletions); otherwise the change goes to HKLM\Software\Classes, which is created as needed.
LONG Mutate(Root root, const std::vector<std::u16string>& path, bool everyLayer,
            const std::function<LONG(RegKey& key)>& change) REQUIRES(TheRegistry().lock);
// Registers an open key and returns its new handle.
HKEY AddHandle(OpenKey key) REQUIRES(TheRegistry().lock);

// Reading a view (the layers stay valid while the lock is held).
std::vector<const RegKey*> MergedSubkeys(const std::vector<const RegKey*>& layers);
std::vector<const RegValue*> MergedValues(const std::vector<const RegKey*>& layers);
// The index-th entry in sorted order of the view `layers` that `handle` names, or null. The
// sorted list is kept per handle until the registry changes or the handle closes.
const RegKey* NthSubkey(HKEY handle, const std::vector<const RegKey*>& layers, DWORD index)
    REQUIRES(TheRegistry().lock);
const RegValue* NthValue(HKEY handle, const std::vector<const RegKey*>& layers, DWORD index)
    REQUIRES(TheRegistry().lock);
const RegValue* FindValue(const std::vector<const RegKey*>& layers, const std::u16string& name);
// The hive of HKLM or HKCU, reloaded first when its file changed; null for other roots.
LoadedHive* RefreshedHive(Root root) REQUIRES(TheRegistry().lock);

}  // namespace platform::detail
