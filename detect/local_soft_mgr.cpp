/*
 * Keeps the list of installed programs read from the Uninstall keys under HKLM and HKCU, and
 * answers detection rules against that list. __ParseLocalSoft scans both roots through ScanRoot,
 * which builds each CLocalSoft with __ParsePieceSoft. ScanRoot drops entries without an uninstall
 * string or display name, system updates, black-listed names, and repeats of a name already
 * listed. The manager owns the records and deletes them in ReInitLocalSoftwareStatus and in its
 * destructor. CheckUnInstallReg matches records by root, entry name and a comparison on the
 * display name; with marking on, a matched record is claimed, and GetUnParseSoftwareInfo returns
 * the ones still unclaimed.
 */
#include "local_soft_mgr.h"

#include <pugixml.hpp>

#include <cstdint>
#include <unordered_set>

#include "compare.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "registry_value.h"
#include "utility/singleton_ex.h"

// The manager's singleton is the utility library's, instantiated and exported here.
template class VESTIBAR_API zu::design_pattern::singleton_ex<CLocalSoftMgr>;

namespace {

// The same relative key is read under both roots. It also prefixes each record's regPath, so
// keyPath outputs look like this key, a backslash and the subkey name, without the root.
const wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The values of an uninstall entry a record is made of, in the order EntryValue names them.
const std::vector<std::wstring>& EntryValueNames() {
    static const std::vector<std::wstring> names{L"UninstallString", L"DisplayName",
                                                 L"DisplayVersion",  L"InstallDate",
                                                 L"InstallLocation", L"DisplayIcon"};
    return names;
}

// A display name with A to Z lowered, up to its first terminator.
std::wstring Folded(const std::wstring& name) {
    // cppcheck-suppress stlcstrConstructor ; the copy ends at the first terminator on purpose
    std::wstring folded(name.c_str());
    for (auto& c : folded) {
        c = vestibar::AsciiLower(c);
    }
    return folded;
}

// The largest file read whole: a larger one (a sparse file of gigabytes, say) is refused rather
// than held in memory, on the caller's thread, for as long as reading it takes.
constexpr std::uint64_t kMaxWholeFileBytes = std::uint64_t{32} << 20;

// Whole content of a file of at most kMaxWholeFileBytes, false when it cannot be read or is
// larger (or grows past that while it is read).
bool ReadWholeFile(const std::wstring& path, std::string& content) {
    // content is cleared first, so every false return leaves it empty.
    content.clear();
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    LARGE_INTEGER size = {};
    // The size is checked before reading. The running total is checked again in the loop, because
    // the file can grow while it is read.
    bool ok = GetFileSizeEx(file, &size) != FALSE &&
              static_cast<std::uint64_t>(size.QuadPart) <= kMaxWholeFileBytes;
    char buffer[65536];
    while (ok) {
        DWORD read = 0;
        if (!ReadFile(file, buffer, sizeof(buffer), &read, nullptr)) {
            ok = false;
            break;
        }
        if (read == 0) {
            break;
        }
        if (content.size() + read > kMaxWholeFileBytes) {
            ok = false;
            break;
        }
        content.append(buffer, read);
    }
    if (!ok) {
        content.clear();
    }
    CloseHandle(file);
    return ok;
}

// Text of a node as the document object gives it: all character data below it, with the white
// space around it dropped.
class NodeText : public pugi::xml_tree_walker {
  public:
    bool for_each(pugi::xml_node& node) override {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            text += node.value();
        }
        return true;
    }
    std::string text;
};

std::wstring TextOf(pugi::xml_node node) {
    std::string text;
    // A text or CDATA node gives its own value. Any other node gives the character data of all its
    // descendants, joined in document order.
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
        text = node.value();
    } else {
        NodeText walker;
        node.traverse(walker);
        text = std::move(walker.text);
    }
    std::wstring wide = platform::Utf8ToWide(text);
    // Spaces, tabs, carriage returns and line feeds at both ends are trimmed. Text made only of
    // these gives an empty string.
    const std::size_t first = wide.find_first_not_of(L" \t\r\n");
    if (first == std::wstring::npos) {
        return std::wstring();
    }
    const std::size_t last = wide.find_last_not_of(L" \t\r\n");
    return wide.substr(first, last - first + 1);
}

// Install date from the creation time of the uninstall program's file.
std::wstring DateOfUninstaller(const std::wstring& uninstallString) {
    std::wstring file = uninstallString;
    // A quoted command keeps only the part between the first pair of quotes, which drops any
    // arguments after the closing quote.
    if (!file.empty() && file[0] == L'"') {
        const std::size_t close = file.find(L'"', 1);
        if (close != std::wstring::npos) {
            file = file.substr(1, close - 1);
        }
    }
    // An unquoted command with arguments names no file. It is then cut just after the first
    // ".exe", so "un.exe /S" becomes "un.exe". This search is case-sensitive.
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const std::size_t exe = file.find(L".exe");
        if (exe != std::wstring::npos) {
            file.resize(exe + 4);
        }
    }
    // A relative name is taken from the system directory. For example, "msiexec.exe" becomes the
    // system directory, a backslash and "msiexec.exe". A system directory path that fails or does
    // not fit MAX_PATH gives no date.
    if (PathIsRelativeW(file.c_str())) {
        WCHAR system[MAX_PATH] = {};
        const UINT length = GetSystemDirectoryW(system, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) {
            return std::wstring();
        }
        file = std::wstring(system) + L"\\" + file;
    }
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::wstring();
    }
    std::wstring date;
    FILETIME created{}, accessed{}, written{}, local{};
    SYSTEMTIME time{};
    // The creation time is converted to local time before the year, month and day are taken. Any
    // failed step leaves the date empty.
    if (GetFileTime(handle, &created, &accessed, &written) &&
        FileTimeToLocalFileTime(&created, &local) && FileTimeToSystemTime(&local, &time)) {
        wchar_t text[32];
        _snwprintf(text, 32, L"%ld-%02d-%02d", static_cast<long>(time.wYear),
                   static_cast<int>(time.wMonth), static_cast<int>(time.wDay));
        text[31] = L'\0';
        date = text;
    }
    CloseHandle(handle);
    return date;
}

}  // namespace

CLocalSoftMgr::CLocalSoftMgr() {
    // COM is initialised on the thread that constructs the singleton.
    CoInitialize(nullptr);
}

CLocalSoftMgr::~CLocalSoftMgr() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The manager owns every record it pushed. Pointers handed out by GetUnParseSoftwareInfo or
    // VisitRecords dangle after this.
    for (CLocalSoft* record : records) {
        delete record;
    }
    records.clear();
}

CLocalSoftMgr* CLocalSoftMgr::GetInstance() {
    return zu::design_pattern::singleton_ex<CLocalSoftMgr>::get_instance();
}

int CLocalSoftMgr::Init() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (initialised == 0) {
        initialised = 1;
    }
    return 1;
}

int CLocalSoftMgr::Uninit() {
    return 1;
}

int CLocalSoftMgr::__ParseLocalSoft() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A failure to read HKLM returns 0 without scanning HKCU. Records scanned earlier are kept.
    if (!ScanRoot(HKEY_LOCAL_MACHINE, L"HKLM")) {
        return 0;
    }
    return ScanRoot(HKEY_CURRENT_USER, L"HKCU");
}

int CLocalSoftMgr::ScanRoot(HKEY root, const wchar_t* rootName) {
    const vestibar::UninstallList list = vestibar::ReadUninstallList(root, EntryValueNames());
    if (!list.opened) {
        return 0;
    }
    // The names already listed, folded as __FindIndexByName compares them, so that a scan of
    // many entries does not compare every new name with every record.
    std::unordered_set<std::wstring> listed;
    for (const CLocalSoft* record : records) {
        listed.insert(Folded(record->displayName));
    }
    const std::vector<std::wstring>& names = *list.names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A record that is rejected, or not added, is freed by the unique_ptr when the loop moves
        // on. Only a release into records transfers ownership.
        auto record = std::make_unique<CLocalSoft>();
        record->regName = names[i];
        if (!__ParsePieceSoft(list, i, std::wstring(kUninstallKey) + L"\\" + names[i], record)) {
            continue;
        }
        record->root = rootName;
        record->matched = false;
        const wchar_t* name = record->displayName.c_str();
        std::wstring folded = Folded(record->displayName);
        // The black-list test is exact and case-sensitive, while the repeat test is on the folded
        // name. Names loaded into the black list after a scan do not remove records already kept.
        if (listed.count(folded) == 0 && __CheckInBlackList(name) == 0) {
            listed.insert(std::move(folded));
            records.push_back(record.release());
        }
    }
    return 1;
}

void CLocalSoftMgr::__LoadBlackList(std::wstring path) {
    if (path.empty() || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    std::string content;
    if (!ReadWholeFile(path, content)) {
        return;
    }
    pugi::xml_document document;
    // Every child node of the root element becomes one entry, its trimmed text. The file is read
    // and parsed outside the lock, and the lock is taken only to append.
    if (!document.load_buffer(content.data(), content.size(), pugi::parse_default)) {
        return;
    }
    std::vector<std::wstring> names;
    for (pugi::xml_node child : document.document_element().children()) {
        names.push_back(TextOf(child));
    }
    std::lock_guard<std::recursive_mutex> guard(lock_);
    blackList.insert(blackList.end(), names.begin(), names.end());
}

bool CLocalSoftMgr::RuleHolds(const CLocalSoft& record, const std::wstring& rootText,
                              const std::wstring& entryName, const std::wstring& operation,
                              const std::wstring& value, int markMatched) {
    int byName = 0;
    // An empty operation means equality. An unknown operation leaves byName at 0, so the rule
    // never holds.
    if (operation.empty() || operation == L"stringequal") {
        byName = CompareStringEqual(record.displayName, value);
    } else if (operation == L"stringcontain") {
        byName = CompareStringContain(record.displayName, value);
    } else if (operation == L"stringnocontain") {
        byName = CompareStringNoContain(record.displayName, value);
    }
    // With marking on, a record already claimed by an earlier rule cannot match again.
    if (!byName || record.root != rootText || (markMatched && record.matched)) {
        return false;
    }
    return entryName == L"*" || record.regName == entryName;
}

int CLocalSoftMgr::CheckUnInstallReg(const std::wstring& path, const std::wstring& /*key*/,
                                     const std::wstring& /*extract*/,
                                     const std::wstring& /*format*/, const std::wstring& /*verb*/,
                                     const std::wstring& operation, const std::wstring& value,
                                     std::wstring& uninstallString, std::wstring& installDate,
                                     std::wstring& keyPath, std::wstring& displayName,
                                     int markMatched) {
    const std::size_t first = path.find(L'\\');
    if (first == std::wstring::npos) {
        return 0;
    }
    const std::wstring rootText = path.substr(0, first);
    // The root is the text before the first backslash, and the entry is the text after the last
    // one. "HKLM\\*" gives root "HKLM" and entry "*", which matches any subkey name.
    const std::wstring entryName = path.substr(path.rfind(L'\\') + 1);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Records are tried in scan order, with HKLM entries before HKCU, and the first one that holds
    // fills the outputs. On 0 the outputs are left untouched.
    for (CLocalSoft* record : records) {
        if (!RuleHolds(*record, rootText, entryName, operation, value, markMatched)) {
            continue;
        }
        uninstallString = record->uninstallString;
        installDate = record->installDate;
        keyPath = record->regPath;
        displayName = record->displayName;
        if (markMatched) {
            record->matched = true;
        }
        return 1;
    }
    return 0;
}

int CLocalSoftMgr::CheckUnInstallReg(const std::vector<Kelvane::tagSoftwareExp>& rules,
                                     std::wstring& uninstallString, std::wstring& installDate,
                                     std::wstring& keyPath, std::wstring& displayName,
                                     int markMatched) {
    if (rules.empty()) {
        return 0;
    }
    struct Parsed {
        std::wstring root;
        std::wstring entry;
    };
    std::vector<Parsed> parsed;
    for (const auto& rule : rules) {
        // A rule path without a backslash rejects the whole rule set before any record is looked
        // at.
        const std::size_t first = rule.path.find(L'\\');
        if (first == std::wstring::npos) {
            return 0;
        }
        parsed.push_back(
            {rule.path.substr(0, first), rule.path.substr(rule.path.rfind(L'\\') + 1)});
    }
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (CLocalSoft* record : records) {
        if (markMatched && record->matched) {
            continue;
        }
        bool all = true;
        // Every rule must hold on the same record. The loop stops at the first rule that fails.
        for (std::size_t i = 0; i < rules.size() && all; ++i) {
            all = RuleHolds(*record, parsed[i].root, parsed[i].entry, rules[i].operation,
                            rules[i].value, markMatched);
        }
        if (!all) {
            continue;
        }
        uninstallString = record->uninstallString;
        installDate = record->installDate;
        keyPath = record->regPath;
        displayName = record->displayName;
        if (markMatched) {
            record->matched = true;
        }
        return 1;
    }
    return 0;
}

// Returns pointers into the owned list, taken under the lock. They are freed by
// ReInitLocalSoftwareStatus and by the destructor.
std::vector<CLocalSoft*> CLocalSoftMgr::GetUnParseSoftwareInfo() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<CLocalSoft*> result;
    for (CLocalSoft* record : records) {
        if (!record->matched) {
            result.push_back(record);
        }
    }
    return result;
}

// The records are rebuilt from the registry, so every matched mark is cleared. The black list is
// kept.
void CLocalSoftMgr::ReInitLocalSoftwareStatus() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (CLocalSoft* record : records) {
        delete record;
    }
    records.clear();
    __ParseLocalSoft();
}

void CLocalSoftMgr::VisitRecords(const std::function<void(std::vector<CLocalSoft*>&)>& visit) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The visitor runs while the lock is held. Because the mutex is recursive, it can call back
    // into the manager on the same thread, but not from another thread.
    visit(records);
}

int CLocalSoftMgr::__ParsePieceSoft(const vestibar::UninstallList& list, std::size_t index,
                                    const std::wstring& keyPath,
                                    std::unique_ptr<CLocalSoft>& record) {
    // A value that cannot be read leaves its field as it was.
    auto read = [&](EntryValue value, std::wstring& out) {
        // columns is indexed by EntryValue and then by the entry's position in list.names. An
        // empty optional means the value could not be read.
        const auto& text = (*list.columns[value])[index];
        if (text) {
            out = *text;
        }
        return text.has_value();
    };
    read(kUninstallString, record->uninstallString);
    // An entry without an uninstall string is skipped before any other value is read.
    if (record->uninstallString.empty()) {
        return 0;
    }
    record->regPath = keyPath;
    read(kDisplayName, record->displayName);
    if (record->displayName.empty() || __IsSystemUpdate(record->displayName.c_str()) == 1) {
        return 0;
    }
    read(kDisplayVersion, record->localVersion);
    std::wstring date;
    // A readable InstallDate is reformatted, even an empty one, which leaves installDate empty.
    // Only an unreadable one falls back to the uninstaller's creation date.
    if (read(kInstallDate, date)) {
        __FormatTime(date, record->installDate);
    } else {
        record->installDate = DateOfUninstaller(record->uninstallString);
    }
    read(kInstallLocation, record->installLocation);
    read(kDisplayIcon, record->displayIcon);
    return 1;
}

int CLocalSoftMgr::__FormatTime(std::wstring date, std::wstring& out) {
    if (date.empty()) {
        return 0;
    }
    // Shorter than year and month: the date layout has no place for it, so it stays as stored.
    if (date.size() < 6) {
        out = date;
        return 1;
    }
    // The first eight characters are split 4-2-2, so "YYYYMMDD" gives "YYYY-MM-DD". Anything after
    // the eighth character is dropped. A six-character value gives "YYYY-MM-" with an empty day.
    out = date.substr(0, 4) + L"-" + date.substr(4, 2) + L"-" + date.substr(6, 2);
    return 1;
}

int CLocalSoftMgr::__IsSystemUpdate(const wchar_t* name) {
    if (name == nullptr) {
        return 0;
    }
    const std::wstring text = name;
    std::size_t from = 0;
    while (true) {
        const std::size_t open = text.find(L"(KB", from);
        if (open == std::wstring::npos) {
            return 0;
        }
        // After "(KB", letters, digits and hyphens are skipped. If a closing parenthesis follows,
        // the name counts as an update: "Update (KB123-4)" gives 1, and so does "(KB)". Any other
        // character moves the search past the next ')'.
        std::size_t i = open + 3;
        while (i < text.size() &&
               ((text[i] >= L'0' && text[i] <= L'9') || (text[i] >= L'a' && text[i] <= L'z') ||
                (text[i] >= L'A' && text[i] <= L'Z') || text[i] == L'-')) {
            ++i;
        }
        if (i < text.size() && text[i] == L')') {
            return 1;
        }
        const std::size_t close = text.find(L')', open + 3);
        if (close == std::wstring::npos) {
            return 0;
        }
        from = close + 1;
    }
}

// The comparison ignores case, and the first match wins. The list size is returned when no name
// matches.
unsigned CLocalSoftMgr::__FindIndexByName(const wchar_t* name) {
    const std::wstring wanted = name != nullptr ? name : L"";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (vestibar::EqualsIgnoreCase(records[i]->displayName, wanted)) {
            return static_cast<unsigned>(i);
        }
    }
    return static_cast<unsigned>(records.size());
}

int CLocalSoftMgr::__CheckInBlackList(const wchar_t* name) {
    if (name == nullptr) {
        return 0;
    }
    for (const auto& entry : blackList) {
        if (entry == name) {
            return 1;
        }
    }
    return 0;
}

void InitLocalSoftMgr() {
    zu::design_pattern::singleton_ex<CLocalSoftMgr>::create_instance();
}
