/*
 * Evaluates detection-rule expressions against the registry, files and desktop shortcuts.
 * DetermineExpression picks a source text by type: a registry value, a file version or a shortcut
 * target. EvaluateFileCondition then prepares that text in a fixed order (first quoted text,
 * regular-expression extract, format, then a file attribute named by verb) before CompareCondition
 * applies the named operation. CheckUnInstallReg and GetSoftwareDefaultVersion read entries under
 * the Uninstall key of HKLM or HKCU, taking either one named entry or the first matching entry of
 * a list from ReadUninstallList. Results are 1 or 0, or text, with details passed back through
 * reference parameters.
 */
#include "expression.h"

#include <vector>

#include "compare.h"
#include "file_info.h"
#include "local_soft_mgr.h"
#include "platform/com_ptr.h"
#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "reg_exp.h"
#include "registry_value.h"
#include "uninstall_list.h"

namespace vestibar {
namespace {

// Relative to HKLM or HKCU; UninstallEntryPath appends an entry name to it, giving a path without
// a root prefix.
const wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Size in characters of the PathCombineW output buffer; JoinPath forces the last one to NUL.
constexpr std::size_t kJoinBuffer = 1024;

std::wstring UninstallEntryPath(const std::wstring& name) {
    return std::wstring(kUninstallKey) + L"\\" + name;
}

// Target path of a shortcut file, empty when it cannot be read.
std::wstring ReadLinkTarget(const std::wstring& file) {
    // Creates a shell link object, loads the file through its IPersistFile and asks for the target
    // path. COM must be initialized on the calling thread, else creation fails and the result is
    // empty.
    platform::com_ptr<IShellLinkW> link;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                link.put_void())) ||
        !link) {
        return std::wstring();
    }
    platform::com_ptr<IPersistFile> persist;
    if (FAILED(link.query(IID_IPersistFile, persist)) || !persist) {
        return std::wstring();
    }
    if (FAILED(persist->Load(file.c_str(), STGM_READ))) {
        return std::wstring();
    }
    WCHAR target[MAX_PATH] = {};
    WIN32_FIND_DATAW found{};
    if (FAILED(link->GetPath(target, MAX_PATH, &found, SLGP_UNCPRIORITY))) {
        return std::wstring();
    }
    target[MAX_PATH - 1] = L'\0';
    return target;
}

// Pieces of a value for the selector: quoted texts when it holds a double quote, else texts
// that start at a drive letter (one character before each ':').
std::vector<std::wstring> CutPieces(const std::wstring& value) {
    std::vector<std::wstring> pieces;
    if (value.find(L'"') != std::wstring::npos) {
        std::size_t from = 0;
        while (true) {
            const std::size_t open = value.find(L'"', from);
            if (open == std::wstring::npos) {
                break;
            }
            const std::size_t close = value.find(L'"', open + 1);
            if (close == std::wstring::npos) {
                break;
            }
            pieces.push_back(value.substr(open + 1, close - open - 1));
            from = close + 1;
        }
        return pieces;
    }
    std::vector<std::size_t> colons;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == L':') {
            colons.push_back(i);
        }
    }
    for (std::size_t k = 0; k < colons.size(); ++k) {
        const std::size_t start = colons[k] == 0 ? 0 : colons[k] - 1;
        std::size_t end = value.size();
        if (k + 1 < colons.size()) {
            end = colons[k + 1] >= 2 ? colons[k + 1] - 2 : 0;
        }
        pieces.push_back(end > start ? value.substr(start, end - start) : std::wstring());
    }
    return pieces;
}

// Joins with PathCombineW; returns false when that fails, else out holds the joined path.
bool JoinPath(const std::wstring& folder, const std::wstring& more, std::wstring& out) {
    std::vector<WCHAR> buffer(kJoinBuffer, L'\0');
    if (PathCombineW(buffer.data(), folder.c_str(), more.c_str()) == nullptr) {
        return false;
    }
    buffer.back() = L'\0';
    out = buffer.data();
    return true;
}

// Expects 20 bytes and gives 40 uppercase hex characters, high nibble first: byte 0x3A becomes
// "3A".
std::wstring HexDigest(const unsigned char* digest) {
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring text;
    for (int i = 0; i < 20; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

// Fills the outputs from one uninstall entry when its value key satisfies the condition.
int TryUninstallEntry(HKEY root, const std::wstring& entryPath, const std::wstring& key,
                      const std::wstring& extract, const std::wstring& format,
                      const std::wstring& verb, const std::wstring& operation,
                      const std::wstring& value, std::wstring& uninstallString,
                      std::wstring& installDate, std::wstring& keyPath, std::wstring& displayName) {
    ScopedKey entry;
    std::wstring text;
    if (!entry.Open(root, entryPath.c_str()) || !ReadRegString(entry.get(), key.c_str(), text)) {
        return 0;
    }
    if (!EvaluateFileCondition(text, extract, format, verb, operation, value)) {
        return 0;
    }
    ReadRegString(entry.get(), L"UninstallString", uninstallString);
    ReadRegString(entry.get(), L"InstallDate", installDate);
    ReadRegString(entry.get(), L"DisplayName", displayName);
    keyPath = entryPath;
    return 1;
}

// The comparison step of a condition on the prepared value; number is the file attribute read
// for "intequal".
int CompareCondition(const std::wstring& value, long long number, const std::wstring& operation,
                     const std::wstring& expected) {
    // Operations match case-sensitively, and an unknown one gives 0. The containment operations
    // look for expected inside value, while versionequal and stringequal only test equality.
    if (operation == L"versionequal") {
        return CompareVersion(expected, value) == 0 ? 1 : 0;
    }
    if (operation == L"stringequal") {
        return CompareStringEqual(expected, value);
    }
    if (operation == L"stringcontain") {
        return CompareStringContain(value, expected);
    }
    if (operation == L"stringnocontain") {
        return CompareStringNoContain(value, expected);
    }
    if (operation == L"fileexist") {
        // Share mode 0 makes the open fail while another handle holds the file open, so such a
        // file gives 0 just as a missing one does.
        const platform::unique_file file(
            CreateFileW(value.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        return file ? 1 : 0;
    }
    if (operation == L"intequal") {
        // number is 0 unless the verb was filesize, and text that _wtoi64 cannot read gives 0. So
        // an expected "0", or non-numeric text, matches a value for which no size was read.
        return _wtoi64(expected.c_str()) == number ? 1 : 0;
    }
    if (operation == L"multicontain") {
        return MultiContain(value, expected, true);
    }
    if (operation == L"multicontainnoorder") {
        return MultiContain(value, expected, false);
    }
    return 0;
}

}  // namespace

bool ApplyFormat(std::wstring& value, const std::wstring& format) {
    std::wstring relative = format;
    if (relative.starts_with(L"%s\\\\")) {
        relative.erase(0, 4);
    }
    if (relative.starts_with(L"%s\\")) {
        relative.erase(0, 3);
    }
    const std::size_t n = relative.size();
    if (n >= 4 && relative[n - 4] == L' ' && relative[n - 3] == L'[' && relative[n - 1] == L']') {
        const wchar_t digit = relative[n - 2];
        const std::size_t index = (digit >= L'0' && digit <= L'9') ? digit - L'0' : 0;
        const std::vector<std::wstring> pieces = CutPieces(value);
        if (index < 1 || index > pieces.size()) {
            return false;
        }
        value = pieces[index - 1];
        if (value.starts_with(L"/U:")) {
            value.erase(0, 3);
        }
        // Removes "[N]" and keeps the space before it for the trim below.
        relative.erase(n - 3);
        // Windows drops trailing spaces from the last component of a path it opens, so the
        // space before the selector names nothing to join.
        while (!relative.empty() && relative.back() == L' ') {
            relative.pop_back();
        }
        if (relative.empty()) {
            return true;
        }
    }
    // A failed join leaves value empty but still counts as success, so the comparison then runs on
    // empty text.
    std::wstring joined;
    if (!JoinPath(value, relative, joined)) {
        joined.clear();
    }
    value = joined;
    return true;
}

int EvaluateFileCondition(const std::wstring& source, const std::wstring& extract,
                          const std::wstring& format, const std::wstring& verb,
                          const std::wstring& operation, const std::wstring& expected) {
    // Without a quote step, an extract, a format or an attribute the value is compared as it is.
    if (verb.empty() && extract.empty() && format.empty()) {
        return CompareCondition(source, 0, operation, expected);
    }
    std::wstring value = source;
    // With a selector format CutPieces handles quotes itself, so the first quoted text is taken
    // only in the other cases. A value with fewer than two quotes stays whole.
    if (!verb.empty() && (format.empty() || format.back() != L']')) {
        const std::size_t first = value.find(L'"');
        const std::size_t second =
            first == std::wstring::npos ? std::wstring::npos : value.find(L'"', first + 1);
        if (second != std::wstring::npos) {
            value = value.substr(first + 1, second - first - 1);
        }
    }
    if (!extract.empty()) {
        value = ExtractWithRegExp(value, extract);
    }
    if (!format.empty() && !ApplyFormat(value, format)) {
        return 0;
    }
    long long number = 0;
    // Attributes are read only for a non-empty value. A verb not listed here changes nothing, but
    // it still enables the quote step above.
    if (!value.empty() && !verb.empty()) {
        if (EqualsIgnoreCase(verb, L"filecid")) {
            unsigned char digest[20] = {};
            int length = 20;
            // ReadFileForId returning 0 means success; otherwise value becomes 40 '0' characters,
            // the same length as a digest.
            value = ReadFileForId(value, digest, length) == 0 ? HexDigest(digest)
                                                              : std::wstring(40, L'0');
        } else if (EqualsIgnoreCase(verb, L"filesize")) {
            // Only number changes here; value keeps the path, and only intequal reads number.
            number =
                static_cast<long long>(zu::filesystem::file_utility::get_filesize(value.c_str()));
        } else if (EqualsIgnoreCase(verb, L"fileversion")) {
            value = zu::win32::version_utility::get_file_version(value.c_str(), L'.');
        } else if (EqualsIgnoreCase(verb, L"company") || EqualsIgnoreCase(verb, L"productname") ||
                   EqualsIgnoreCase(verb, L"productversion")) {
            // Copied because value is also the output of the lookup.
            const std::wstring file = value;
            GetFileVersionInfoString(file, verb, value);
        }
    }
    return CompareCondition(value, number, operation, expected);
}

// Gives 1 when the key opens and either no value name is given or the named value reads as text.
// An unknown root or an empty subkey gives 0.
int EvaluateRegExist(const std::wstring& path, const std::wstring& key) {
    HKEY root = nullptr;
    std::wstring keyPath;
    ParseRegRootName(path, root, keyPath);
    if (root == nullptr || keyPath.empty()) {
        return 0;
    }
    ScopedKey opened;
    if (!opened.Open(root, keyPath.c_str())) {
        return 0;
    }
    if (key.empty()) {
        return 1;
    }
    std::wstring text;
    return ReadRegString(opened.get(), key.c_str(), text) ? 1 : 0;
}

// Unlike EvaluateRegExist, an empty subkey is not refused; gives 1 when the value was read into
// value.
int ReadExpressionRegValue(const std::wstring& path, const std::wstring& key, std::wstring& value) {
    HKEY root = nullptr;
    std::wstring keyPath;
    ParseRegRootName(path, root, keyPath);
    if (root == nullptr) {
        return 0;
    }
    ScopedKey opened;
    if (!opened.Open(root, keyPath.c_str())) {
        return 0;
    }
    return ReadRegString(opened.get(), key.c_str(), value) ? 1 : 0;
}

// Only paths starting with "[%DESKTOP%]\" are handled. rest keeps its leading backslash and is
// tried under the common desktop first, then the user's. Only the key "path" reads a target, so
// any other key yields empty text, as does a shortcut unreadable in both folders.
std::wstring ReadShortcutSource(const std::wstring& path, const std::wstring& key) {
    const std::size_t slash = path.find(L'\\');
    if (slash == std::wstring::npos || path.compare(0, slash, L"[%DESKTOP%]") != 0) {
        return std::wstring();
    }
    const std::wstring rest = path.substr(slash);
    for (const int folderId : {CSIDL_COMMON_DESKTOPDIRECTORY, CSIDL_DESKTOPDIRECTORY}) {
        WCHAR folder[MAX_PATH] = {};
        if (!SHGetSpecialFolderPathW(nullptr, folder, folderId, FALSE)) {
            continue;
        }
        folder[MAX_PATH - 1] = L'\0';
        const std::wstring target =
            key == L"path" ? ReadLinkTarget(std::wstring(folder) + rest) : std::wstring();
        if (!target.empty()) {
            return target;
        }
    }
    return std::wstring();
}

}  // namespace vestibar

using namespace vestibar;

int DetermineExpression(const std::wstring& type, std::wstring& path, const std::wstring& key,
                        const std::wstring& extract, const std::wstring& format,
                        const std::wstring& verb, const std::wstring& operation,
                        const std::wstring& value, std::wstring& matchedKeyPath) {
    // An empty operation gives 0 before any source is read; regexist is handled the same way for
    // every type.
    if (operation.empty()) {
        return 0;
    }
    if (operation == L"regexist") {
        return EvaluateRegExist(path, key);
    }
    const bool uninstall = EqualsIgnoreCase(type, L"reguninst");
    // A wildcard path reads the one column key for every entry and returns at the first entry
    // whose text passes the condition, with matchedKeyPath relative to the root. Entries without
    // that value are passed over.
    if (uninstall && (path == L"HKLM\\*" || path == L"HKCU\\*" || path == L"HKLM\\\\*" ||
                      path == L"HKCU\\\\*")) {
        const HKEY root = path.starts_with(L"HKCU") ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        const UninstallList list = ReadUninstallList(root, {key});
        const std::vector<std::wstring>& names = *list.names;
        const UninstallColumn& texts = *list.columns.front();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (texts[i] &&
                EvaluateFileCondition(*texts[i], extract, format, verb, operation, value)) {
                matchedKeyPath = UninstallEntryPath(names[i]);
                return 1;
            }
        }
        return 0;
    }
    if (uninstall) {
        // For a named entry, "HKLM\*\Foo" becomes "HKLM\" plus the Uninstall key plus "\Foo",
        // written back into the caller's path. A path not starting with a wildcard is kept as it
        // is. matchedKeyPath gets the path including its root prefix.
        const std::size_t last = path.rfind(L'\\');
        if (last == std::wstring::npos) {
            return 0;
        }
        const std::wstring name = path.substr(last + 1);
        if (path.starts_with(L"HKLM\\*") || path.starts_with(L"HKLM\\\\*")) {
            path = L"HKLM\\" + UninstallEntryPath(name);
        } else if (path.starts_with(L"HKCU\\*") || path.starts_with(L"HKCU\\\\*")) {
            path = L"HKCU\\" + UninstallEntryPath(name);
        }
        matchedKeyPath = path;
    }
    std::wstring source;
    if (type == L"reg" || type == L"reguninst") {
        // The read result is ignored, so source stays empty when the value is missing and the
        // condition is then evaluated on empty text.
        ReadExpressionRegValue(path, key, source);
    } else if (type == L"file") {
        // For files only the version key reads anything; other keys leave source empty.
        if (key == L"version") {
            source = zu::win32::version_utility::get_file_version(path.c_str(), L'.');
        }
    } else if (type == L"shortcut") {
        source = ReadShortcutSource(path, key);
    }
    return EvaluateFileCondition(source, extract, format, verb, operation, value);
}

int CheckUnInstallReg(const std::wstring& path, const std::wstring& key,
                      const std::wstring& extract, const std::wstring& format,
                      const std::wstring& verb, const std::wstring& operation,
                      const std::wstring& value, std::wstring& uninstallString,
                      std::wstring& installDate, std::wstring& keyPath, std::wstring& displayName,
                      int readRegistry, int markMatched) {
    // With readRegistry 0, DisplayName lookups go to the CLocalSoftMgr instance, the only path
    // that uses markMatched; other keys read the registry directly.
    if (readRegistry == 0 && EqualsIgnoreCase(key, L"DisplayName")) {
        CLocalSoftMgr* manager = CLocalSoftMgr::GetInstance();
        if (manager == nullptr) {
            return 0;
        }
        return manager->CheckUnInstallReg(path, key, extract, format, verb, operation, value,
                                          uninstallString, installDate, keyPath, displayName,
                                          markMatched);
    }
    const std::size_t first = path.find(L'\\');
    if (first == std::wstring::npos) {
        return 0;
    }
    const std::wstring rootText = path.substr(0, first);
    HKEY root = nullptr;
    // Only the exact root names HKLM and HKCU are accepted.
    if (rootText == L"HKLM") {
        root = HKEY_LOCAL_MACHINE;
    } else if (rootText == L"HKCU") {
        root = HKEY_CURRENT_USER;
    } else {
        return 0;
    }
    // The entry name is the text after the last backslash. So in "HKCU\X\Foo" the middle part is
    // ignored, and Foo is looked up under the Uninstall key.
    const std::wstring name = path.substr(path.rfind(L'\\') + 1);
    if (name.empty()) {
        return 0;
    }
    if (name != L"*") {
        return TryUninstallEntry(root, UninstallEntryPath(name), key, extract, format, verb,
                                 operation, value, uninstallString, installDate, keyPath,
                                 displayName);
    }
    const UninstallList list =
        ReadUninstallList(root, {key, L"UninstallString", L"InstallDate", L"DisplayName"});
    const std::vector<std::wstring>& names = *list.names;
    const UninstallColumn& texts = *list.columns[0];
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!texts[i] ||
            !EvaluateFileCondition(*texts[i], extract, format, verb, operation, value)) {
            continue;
        }
        // Values that cannot be read leave their outputs as they were.
        for (auto [column, out] : {std::pair{1, &uninstallString}, std::pair{2, &installDate},
                                   std::pair{3, &displayName}}) {
            if (const auto& text = (*list.columns[column])[i]) {
                *out = *text;
            }
        }
        // keyPath is relative to the root, without an HKLM or HKCU prefix.
        keyPath = UninstallEntryPath(names[i]);
        return 1;
    }
    return 0;
}

std::wstring GetSoftwareDefaultVersion(const std::wstring& type, const std::wstring& path,
                                       const std::wstring& key, const std::wstring& extract,
                                       const std::wstring& format, const std::wstring& /*verb*/,
                                       const std::wstring& keyPath) {
    // Only reguninst paths containing a backslash are handled; every other case gives empty text.
    if (type != L"reguninst" || path.find(L'\\') == std::wstring::npos) {
        return std::wstring();
    }
    HKEY root = nullptr;
    std::wstring unused;
    ParseRegRootName(path, root, unused);
    if (root == nullptr) {
        return std::wstring();
    }
    // A keyPath from an earlier match is used as the subkey under the root parsed from path.
    // Without one, the name after the last backslash is looked up, and "*" gives empty text since
    // it names no single entry.
    std::wstring subkey = keyPath;
    if (subkey.empty()) {
        const std::wstring name = path.substr(path.rfind(L'\\') + 1);
        if (name.empty() || name == L"*") {
            return std::wstring();
        }
        subkey = UninstallEntryPath(name);
    }
    ScopedKey entry;
    if (!entry.Open(root, subkey.c_str())) {
        return std::wstring();
    }
    // For any key but UninstallString, the value text itself is returned (extracted when an
    // extract is given) instead of a file version.
    if (!EqualsIgnoreCase(key, L"UninstallString")) {
        std::wstring text;
        if (!ReadRegString(entry.get(), key.c_str(), text)) {
            return std::wstring();
        }
        return extract.empty() ? text : ExtractWithRegExp(text, extract);
    }
    std::wstring command;
    if (!ReadRegString(entry.get(), L"UninstallString", command)) {
        return std::wstring();
    }
    // Keeps the first quoted text. With a single quote it keeps the text from that quote onward,
    // quote included; without quotes it keeps the whole command.
    const std::size_t open = command.find(L'"');
    if (open != std::wstring::npos) {
        const std::size_t close = command.find(L'"', open + 1);
        command = close != std::wstring::npos ? command.substr(open + 1, close - open - 1)
                                              : command.substr(open);
    }
    std::wstring file = command;
    // Everything through the first "%s", then any leading backslashes, is dropped from format
    // before the join. Example: format "%s\app.exe" with command "C:\Prog" gives
    // "C:\Prog\app.exe".
    if (!format.empty()) {
        std::wstring rest = format;
        const std::size_t marker = rest.find(L"%s");
        if (marker != std::wstring::npos) {
            rest.erase(0, marker + 2);
        }
        const std::size_t skip = rest.find_first_not_of(L'\\');
        rest.erase(0, skip == std::wstring::npos ? rest.size() : skip);
        if (!JoinPath(command, rest, file)) {
            return std::wstring();
        }
    }
    return zu::win32::version_utility::get_file_version(file.c_str(), L'.');
}
