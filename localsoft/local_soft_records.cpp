// The records of CLocalSoftService: look-ups over the detection library's list and single
// uninstall entries read from the registry. The queue and its workers are in
// local_soft_service.cpp.
#include "localsoft/local_soft_service.h"

#include <memory>

#include "detect/local_soft_mgr.h"
#include "platform/registry_snapshot.h"

namespace {

const wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr std::size_t kValueChars = 1024;  // a value with its terminator

// A text value of at most 1024 characters with its terminator; anything else is absent.
bool ReadText(HKEY key, const wchar_t* name, std::wstring& out) {
    wchar_t buffer[kValueChars + 1] = {};
    DWORD type = 0;
    DWORD size = kValueChars * sizeof(wchar_t);
    // The returned size must include a terminator that ends the data. For example, "abc" stored
    // with its terminator comes back as 8 bytes with buffer[3] == L'\0' and passes. The same text
    // stored without a terminator comes back as 6 bytes, ends in 'c', and is rejected. The zeroed
    // buffer is one character longer than the size passed.
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || size < sizeof(wchar_t) ||
        size % sizeof(wchar_t) != 0 || buffer[size / sizeof(wchar_t) - 1] != L'\0') {
        return false;
    }
    out.assign(buffer);
    return true;
}

// Enumerates the uninstall key of a root; visit returns true to stop.
template <class Fn>
bool EnumerateUninstall(HKEY root, Fn visit) {
    platform::unique_hkey key;
    if (RegOpenKeyExW(root, kUninstallKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
        return false;
    }
    // Returns false only when the uninstall key cannot be opened. Running out of sub-keys, or any
    // other enumeration error, ends with true, so callers can tell an absent key from an empty
    // one.
    for (DWORD index = 0;; ++index) {
        wchar_t name[kValueChars] = {};
        DWORD length = kValueChars;
        const LSTATUS status =
            RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_MORE_DATA) {
            continue;  // a name no entry of ours can have (a damaged file): the next one
        }
        if (status != ERROR_SUCCESS) {
            return true;
        }
        auto record = std::make_unique<CLocalSoft>();
        record->regName = name;
        const std::wstring path = std::wstring(kUninstallKey) + L"\\" + name;
        // Sub-keys without a usable uninstall string or display name, and system updates, are
        // skipped without notice.
        if (!CLocalSoftService::ReadUninstallEntry(root, path, *record)) {
            continue;
        }
        record->regPath = path;
        // The visitor takes ownership of the record; one that returns false without keeping it
        // frees it.
        if (visit(std::move(record))) {
            return true;
        }
    }
}

// The comparison ignores case and the first match wins. When nothing matches, the result is the
// list size: for example, 3 records with no match give 3, which is why callers compare against
// size().
int FindIndex(const std::vector<CLocalSoft*>& records, const std::wstring& name) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (_wcsicmp(records[i]->displayName.c_str(), name.c_str()) == 0) {
            return static_cast<int>(i);
        }
    }
    return static_cast<int>(records.size());
}

// Runs visit on the detection library's list; false when the library has none.
template <class Fn>
bool Visit(Fn visit) {
    // Without a manager the visitor never runs, so each caller's starting value stands: a count of
    // 0, found false, or index 0.
    CLocalSoftMgr* manager = CLocalSoftMgr::GetInstance();
    if (manager == nullptr) {
        return false;
    }
    manager->VisitRecords(visit);
    return true;
}

}  // namespace

int CLocalSoftService::GetTotalCount() {
    int count = 0;
    Visit([&](std::vector<CLocalSoft*>& records) { count = static_cast<int>(records.size()); });
    return count;
}

bool CLocalSoftService::GetSoftByIndex(int index, CLocalSoft& record) {
    bool found = false;
    Visit([&](std::vector<CLocalSoft*>& records) {
        if (index >= 0 && static_cast<std::size_t>(index) < records.size()) {
            // The record is copied, so later changes to the library's list do not reach the
            // caller.
            record = *records[static_cast<std::size_t>(index)];
            found = true;
        }
    });
    return found;
}

// Returns the list size when the name is not listed, and 0 when the library has no list.
int CLocalSoftService::FindIndexByName(const std::wstring& name) {
    int index = 0;
    Visit([&](std::vector<CLocalSoft*>& records) { index = FindIndex(records, name); });
    return index;
}

bool CLocalSoftService::GetSoftByName(const std::wstring& name, CLocalSoft& record) {
    bool found = false;
    Visit([&](std::vector<CLocalSoft*>& records) {
        const auto index = static_cast<std::size_t>(FindIndex(records, name));
        if (index < records.size()) {
            record = *records[index];
            found = true;
        }
    });
    return found;
}

bool CLocalSoftService::DeleteSoftByName(const std::wstring& name) {
    std::unique_ptr<CLocalSoft> removed;
    Visit([&](std::vector<CLocalSoft*>& records) {
        const auto index = static_cast<std::size_t>(FindIndex(records, name));
        if (index < records.size()) {
            // Ownership moves to removed, so the record is deleted after Visit returns rather than
            // inside the visitor. Only the first match is removed.
            removed.reset(records[index]);
            records.erase(records.begin() + static_cast<std::ptrdiff_t>(index));
        }
    });
    return removed != nullptr;
}

bool CLocalSoftService::ReadUninstallEntry(HKEY root, const std::wstring& keyPath,
                                           CLocalSoft& record) {
    platform::unique_hkey key;
    if (RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
        return false;
    }
    std::wstring text;
    // Both checks come before any assignment, so the record is left untouched whenever false is
    // returned.
    if (!ReadText(key.get(), L"UninstallString", text) || text.empty()) {
        return false;
    }
    std::wstring name;
    if (!ReadText(key.get(), L"DisplayName", name) || name.empty() || IsSystemUpdate(name)) {
        return false;
    }
    record.uninstallString = text;
    record.regPath = keyPath;
    record.displayName = name;
    // The optional values are written only when present, so a record that is read again keeps its
    // older values for any that are now absent.
    if (ReadText(key.get(), L"DisplayVersion", text)) {
        record.localVersion = text;
    }
    if (ReadText(key.get(), L"InstallDate", text)) {
        // The parse result is ignored; FormatInstallDate writes straight into installDate.
        FormatInstallDate(text, record.installDate);
    }
    if (ReadText(key.get(), L"InstallLocation", text)) {
        record.installLocation = text;
    }
    return true;
}

bool CLocalSoftService::IsSystemUpdate(const std::wstring& name) {
    std::size_t from = 0;
    for (;;) {
        // The characters checked start at open + 1, so "KB" itself counts. For example, "Update
        // (KB123456)" gives true, while "Tool (KB notes)" fails on the space and the search
        // resumes after its ')'.
        const std::size_t open = name.find(L"(KB", from);
        if (open == std::wstring::npos) {
            return false;
        }
        const std::size_t close = name.find(L')', open);
        if (close == std::wstring::npos) {
            return false;
        }
        const bool update =
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(open + 1),
                        name.begin() + static_cast<std::ptrdiff_t>(close), [](wchar_t c) {
                            return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') ||
                                   (c >= L'a' && c <= L'z') || c == L'-';
                        });
        if (update) {
            return true;
        }
        // In "(KB notes) (KB5001)", the first pair fails and the second is then found from here.
        from = close + 1;
        if (from >= name.size()) {
            return false;
        }
    }
}

bool CLocalSoftService::FormatInstallDate(const std::wstring& date, std::wstring& out) {
    if (date.empty()) {
        return false;
    }
    // Splits at fixed positions without checking digits. For example, "12345678" gives
    // "1234-56-78", and "123" gives "123--".
    out = date.substr(0, 4) + L"-" + (date.size() > 4 ? date.substr(4, 2) : L"") + L"-" +
          (date.size() > 6 ? date.substr(6, 2) : L"");
    return true;
}

bool CLocalSoftService::ScanSoftByName(const std::wstring& name) {
    bool listed = false;
    Visit([&](std::vector<CLocalSoft*>& records) {
        const auto index = static_cast<std::size_t>(FindIndex(records, name));
        if (index < records.size()) {
            listed = true;
            CLocalSoft& record = *records[index];
            // Copied because ReadUninstallEntry assigns record.regPath while reading from this
            // path.
            const std::wstring path = record.regPath;
            // HKEY_CURRENT_USER is read only when HKEY_LOCAL_MACHINE fails. A listed name returns
            // true even if neither read succeeds, and the record then keeps its old values.
            if (!ReadUninstallEntry(HKEY_LOCAL_MACHINE, path, record)) {
                ReadUninstallEntry(HKEY_CURRENT_USER, path, record);
            }
        }
    });
    if (listed) {
        return true;
    }
    std::unique_ptr<CLocalSoft> found;
    // HKEY_LOCAL_MACHINE is searched first, and the first display-name match in either root ends
    // the search.
    for (const auto& [root, rootName] :
         {std::pair<HKEY, const wchar_t*>{HKEY_LOCAL_MACHINE, L"HKLM"},
          {HKEY_CURRENT_USER, L"HKCU"}}) {
        EnumerateUninstall(root, [&, rootName = rootName](std::unique_ptr<CLocalSoft> record) {
            if (_wcsicmp(record->displayName.c_str(), name.c_str()) != 0) {
                return false;
            }
            record->root = rootName;
            found = std::move(record);
            return true;
        });
        if (found) {
            break;
        }
    }
    if (!found) {
        return false;
    }
    const bool added = Visit([&](std::vector<CLocalSoft*>& records) {
        records.push_back(found.get());
        // The release comes after push_back, so a throwing push_back leaves ownership with found.
        // When there is no library, found frees the record on return.
        found.release();  // the library's now
    });
    return added;
}

bool CLocalSoftService::RescanUninstallKeys() {
    bool opened = true;
    for (const auto& [root, rootName] :
         {std::pair<HKEY, const wchar_t*>{HKEY_LOCAL_MACHINE, L"HKLM"},
          {HKEY_CURRENT_USER, L"HKCU"}}) {
        std::vector<std::unique_ptr<CLocalSoft>> read;
        // The enumeration is the left operand of &&, so each root is read even after an earlier
        // failure. opened ends false if either root's key could not be opened.
        opened = EnumerateUninstall(root,
                                    [&, rootName = rootName](std::unique_ptr<CLocalSoft> record) {
                                        record->root = rootName;
                                        read.push_back(std::move(record));
                                        return false;
                                    }) &&
                 opened;
        Visit([&](std::vector<CLocalSoft*>& records) {
            for (auto& record : read) {
                // Names already listed are skipped, whether they came earlier in this root or from
                // HKEY_LOCAL_MACHINE. For example, an "App" entry found under both roots keeps its
                // HKEY_LOCAL_MACHINE copy. Records that are not released are freed when read goes
                // out of scope at the end of the iteration.
                if (static_cast<std::size_t>(FindIndex(records, record->displayName)) ==
                    records.size()) {
                    records.push_back(record.release());
                }
            }
        });
    }
    return opened;
}

CLocalSoftService::Effect CLocalSoftService::UninstallEntryState(const std::wstring& keyPath) {
    bool unknown = false;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        DWORD size = 0;
        // Only the size is asked for; no data buffer is passed.
        const LSTATUS rc = RegGetValueW(root, keyPath.c_str(), L"UninstallString", RRF_RT_REG_SZ,
                                        nullptr, nullptr, &size);
        if (rc == ERROR_SUCCESS) {
            // The value being present in either root, checked in HKEY_LOCAL_MACHINE first, settles
            // the answer at once.
            return Effect::kNotDone;
        }
        // Absent (or text no uninstall runs) only where the hive was read whole.
        unknown = unknown || (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_UNSUPPORTED_TYPE) ||
                  platform::RegistryHiveDamaged(root);
    }
    // The result is kDone only when both roots reported the value missing and neither hive is
    // damaged.
    return unknown ? Effect::kUnknown : Effect::kDone;
}
