#include "uninstall_list.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/hive_stamp.h"
#include "platform/registry_snapshot.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "registry_value.h"

namespace vestibar {
namespace {

const wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// What was read of one root's list, with the stamp of the registry file it was read from.
struct KeptList {
    platform::HiveStamp stamp;
    bool opened = false;
    std::shared_ptr<const std::vector<std::wstring>> names;
    std::map<std::wstring, std::shared_ptr<const UninstallColumn>> columns;
};

struct KeptLists {
    std::mutex lock;
    KeptList machine;
    KeptList user;
};

KeptLists& TheLists() {
    static auto* lists = new KeptLists;  // lives until exit: detection may run from static ends
    return *lists;
}

// The text ReadRegString gives for a value of the snapshot, or nothing.
std::optional<std::wstring> StringOf(const std::optional<platform::RegSnapshotValue>& value) {
    if (!value || value->data.size() % sizeof(WCHAR) != 0) {
        return std::nullopt;
    }
    std::wstring units(value->data.size() / sizeof(WCHAR), L'\0');
    std::memcpy(units.data(), value->data.data(), value->data.size());
    std::wstring text;
    if (!RegStringFromData(value->type, units.data(), value->data.size(), text)) {
        return std::nullopt;
    }
    return text;
}

// Reads the values valueNames of every entry in one look at the registry. Reads the entry names
// as well when kept has none yet (but those too long to enumerate); otherwise the
// entries are matched to the kept names.
void ReadList(HKEY root, KeptList& kept, const std::vector<std::wstring>& valueNames) {
    std::vector<platform::RegSnapshotSubkey> entries;
    const bool opened =
        platform::ReadRegistrySubkeys(root, kUninstallKey, valueNames, entries) == ERROR_SUCCESS;
    if (!kept.names) {
        kept.opened = opened;
        auto names = std::make_shared<std::vector<std::wstring>>();
        for (const auto& entry : entries) {
            if (platform::Utf16Length(entry.name) + 1 > kRegTextLimit) {
                continue;  // a name no enumeration can give (a damaged file): the next one
            }
            names->push_back(entry.name);
        }
        kept.names = std::move(names);
    }
    const std::vector<std::wstring>& names = *kept.names;
    // Entry i of the snapshot is name i of the list unless a write came in between.
    bool same = entries.size() >= names.size();
    for (std::size_t i = 0; same && i < names.size(); ++i) {
        same = entries[i].name == names[i];
    }
    std::map<std::wstring, std::size_t> byName;
    if (!same) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            byName.emplace(entries[i].name, i);
        }
    }
    std::vector<std::shared_ptr<UninstallColumn>> columns;
    for (std::size_t c = 0; c < valueNames.size(); ++c) {
        columns.push_back(std::make_shared<UninstallColumn>(names.size()));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::size_t at = i;
        if (!same) {
            const auto it = byName.find(names[i]);
            if (it == byName.end()) {
                continue;
            }
            at = it->second;
        }
        for (std::size_t c = 0; c < valueNames.size(); ++c) {
            (*columns[c])[i] = StringOf(entries[at].values[c]);
        }
    }
    for (std::size_t c = 0; c < valueNames.size(); ++c) {
        kept.columns[valueNames[c]] = std::move(columns[c]);
    }
}

}  // namespace

UninstallList ReadUninstallList(HKEY root, const std::vector<std::wstring>& valueNames) {
    UninstallList out;
    if (root != HKEY_LOCAL_MACHINE && root != HKEY_CURRENT_USER) {
        out.names = std::make_shared<const std::vector<std::wstring>>();
        out.columns.assign(valueNames.size(), std::make_shared<const UninstallColumn>());
        return out;
    }
    KeptLists& lists = TheLists();
    std::lock_guard<std::mutex> guard(lists.lock);
    KeptList& kept = root == HKEY_LOCAL_MACHINE ? lists.machine : lists.user;
    if (!kept.stamp.IsCurrent()) {
        // Stamped before reading, so a write during the reading makes the next call read again.
        kept = KeptList{};
        kept.stamp = platform::HiveStamp::Take(root);
    }
    std::vector<std::wstring> missing;
    for (const std::wstring& name : valueNames) {
        if (kept.columns.count(name) == 0 &&
            std::find(missing.begin(), missing.end(), name) == missing.end()) {
            missing.push_back(name);
        }
    }
    if (!missing.empty() || !kept.names) {
        ReadList(root, kept, missing);
    }
    out.opened = kept.opened;
    out.names = kept.names;
    for (const std::wstring& name : valueNames) {
        out.columns.push_back(kept.columns[name]);
    }
    return out;
}

}  // namespace vestibar
