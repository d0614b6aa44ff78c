#include "uninstall_list.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/hive_stamp.h"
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

void ReadNames(HKEY root, KeptList& kept) {
    auto names = std::make_shared<std::vector<std::wstring>>();
    ScopedKey list;
    kept.opened = list.Open(root, kUninstallKey);
    if (kept.opened) {
        std::wstring name;
        for (DWORD index = 0; EnumSubkeyName(list.get(), index, name); ++index) {
            names->push_back(name);
        }
    }
    kept.names = std::move(names);
}

// Reads the values valueNames of every entry, opening each entry once.
void ReadColumns(HKEY root, KeptList& kept, const std::vector<std::wstring>& valueNames) {
    const std::vector<std::wstring>& names = *kept.names;
    std::vector<std::shared_ptr<UninstallColumn>> columns;
    for (std::size_t c = 0; c < valueNames.size(); ++c) {
        columns.push_back(std::make_shared<UninstallColumn>(names.size()));
    }
    const std::wstring prefix = std::wstring(kUninstallKey) + L"\\";
    for (std::size_t i = 0; i < names.size(); ++i) {
        ScopedKey entry;
        if (!entry.Open(root, (prefix + names[i]).c_str())) {
            continue;
        }
        for (std::size_t c = 0; c < valueNames.size(); ++c) {
            std::wstring text;
            if (ReadRegString(entry.get(), valueNames[c].c_str(), text)) {
                (*columns[c])[i] = std::move(text);
            }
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
        ReadNames(root, kept);
    }
    std::vector<std::wstring> missing;
    for (const std::wstring& name : valueNames) {
        if (kept.columns.count(name) == 0 &&
            std::find(missing.begin(), missing.end(), name) == missing.end()) {
            missing.push_back(name);
        }
    }
    if (!missing.empty()) {
        ReadColumns(root, kept, missing);
    }
    out.opened = kept.opened;
    out.names = kept.names;
    for (const std::wstring& name : valueNames) {
        out.columns.push_back(kept.columns[name]);
    }
    return out;
}

}  // namespace vestibar
