/*
 * Loads two text data files into an in-memory store that maps file extensions to lists of software
 * ids, and software ids to a name and a logo, and answers lookups on both maps. It also reads the
 * command the Windows registry associates with an extension, and lists a process's children from a
 * process snapshot. ReadTextFile turns a file into LF-ended text, ForEachPiece cuts that text into
 * lines or "$$$" records, and ParseFileExtLine or ParseSoftInfoRecord turns each piece into an
 * entry, skipping any piece that fails to parse. A successful load replaces what that loader
 * loaded before; lookups return pointers into the maps.
 */
#include "file_ext_data_store.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <unordered_set>

#include "platform/ansi.h"
#include "platform/unique_handle.h"
#include "utility/filesystem.h"
#include "utility/text.h"

namespace {

// Registry reads take at most this many UTF-16 characters of a value.
constexpr DWORD kMaxValueChars = 2048;

}  // namespace

bool ReadTextFile(const char* path, std::string& text) {
    text.clear();
    if (path == nullptr) {
        return false;
    }
    std::wstring widePath;
    // The path arrives as UTF-8, while the whole-file read takes a UTF-16 path.
    zu::text::utf8_to_utf16(path, std::char_traits<char>::length(path), widePath);
    // A data file is small: a larger one is refused rather than read on this thread.
    std::string bytes;
    if (!zu::filesystem::file_utility::read_whole_file(widePath.c_str(), bytes)) {
        return false;
    }
    // Text mode in place: each CR LF becomes LF.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A CR is dropped only when an LF follows it, so a lone CR, including one at the very end,
        // is kept. Example: "a\r\nb\r" becomes "a\nb\r".
        if (bytes[i] != '\r' || i + 1 == bytes.size() || bytes[i + 1] != '\n') {
            bytes[kept++] = bytes[i];
        }
    }
    bytes.resize(kept);
    // text stays empty on every failure path, since it was cleared first.
    text = std::move(bytes);
    return true;
}

namespace {

// The id at the start of the text as atoi reads it (leading blanks, trailing text ignored);
// false for a number outside the int range, which no id can be.
bool ToId(std::string_view text, int& id) {
    std::size_t i = 0;
    // Blanks are the space and the characters TAB through CR, as isspace takes them in the C
    // locale.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        ++i;
    }
    // Text without digits, such as an empty piece, leaves value at 0 and counts as id 0.
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // The bound is INT_MAX + 1 so that "-2147483648" still fits; it also stops the sum from
        // growing on an endless run of digits.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            return false;
        }
    }
    value = negative ? -value : value;
    // Example: "2147483648" passes the loop bound but fails here, while the same digits with a
    // minus sign give INT_MIN.
    if (value > INT_MAX || value < INT_MIN) {
        return false;
    }
    id = static_cast<int>(value);
    return true;
}

bool ReadDefaultText(HKEY root, const std::wstring& subkey, std::wstring& text) {
    HKEY raw = nullptr;
    if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ, &raw) != ERROR_SUCCESS) {
        return false;
    }
    platform::unique_hkey key(raw);
    // One element more than the size handed to the registry keeps a terminator after a value that
    // fills the whole cap.
    std::vector<wchar_t> buffer(kMaxValueChars + 1, L'\0');
    DWORD size = kMaxValueChars * sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key.get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    text = buffer.data();
    return true;
}

}  // namespace

std::string ToUpperAscii(const std::string& text) {
    std::string upper = text;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

std::vector<std::string> SplitPieces(const std::string& data, bool lineEnds) {
    std::vector<std::string> pieces;
    ForEachPiece(data, lineEnds, [&](std::string_view piece) { pieces.emplace_back(piece); });
    return pieces;
}

bool ParseFileExtLine(std::string_view line, std::string& extension, std::vector<int>& ids) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    // The extension is everything before the first colon, upper-cased, with one leading dot
    // removed: ".txt:1:" gives "TXT".
    extension = ToUpperAscii(std::string(line.substr(0, colon)));
    if (!extension.empty() && extension[0] == '.') {
        extension.erase(0, 1);
    }
    if (extension.empty()) {
        return false;
    }
    ids.clear();
    // Each id is the text between two colons, so text after the last colon is not read:
    // "txt:101:205" yields only 101, while "txt::5:" yields 0 and 5 because an empty field reads
    // as 0. A field that overflows int is dropped and the rest are kept.
    std::size_t from = colon;
    for (std::size_t next = line.find(':', from + 1); next != std::string_view::npos;
         from = next, next = line.find(':', from + 1)) {
        int id = 0;
        if (ToId(line.substr(from + 1, next - from - 1), id)) {
            ids.push_back(id);
        }
    }
    return true;
}

bool ParseSoftInfoRecord(std::string_view record, SoftInfoRecord& info) {
    const std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos) {
        return false;
    }
    // ToId skips leading blanks, so a line end left between "$$$" and the id does not stop the
    // record.
    if (!ToId(record.substr(0, tab), info.id)) {
        return false;
    }
    const std::size_t second = record.find('\t', tab + 1);
    if (second == std::string_view::npos) {
        // One TAB only: the rest is the name, there is no logo.
        info.name = record.substr(tab + 1);
        info.logo.clear();
    } else {
        // Example: "7\tName\tlogo" gives id 7, name "Name" and logo "logo"; any further TAB stays
        // inside the logo.
        info.name = record.substr(tab + 1, second - tab - 1);
        info.logo = record.substr(second + 1);
    }
    return true;
}

bool FileExtDataStore::LoadFileExtData(const char* path) {
    std::string text;
    if (!ReadTextFile(path, text)) {
        return false;
    }
    // The map is cleared only after the read succeeded, so a failed load keeps the earlier data.
    extensions_.clear();
    // The ids each list holds, so that a long line or many lines of one extension cost time in
    // proportion to their length.
    std::map<std::string, std::unordered_set<int>> seen;
    std::string extension;
    std::vector<int> ids;
    ForEachPiece(text, true, [&](std::string_view line) {
        if (!ParseFileExtLine(line, extension, ids)) {
            return;
        }
        // Lines of one extension merge into one list in first-seen order, with duplicates dropped:
        // "txt:3:1:" followed by "TXT:1:2:" gives 3, 1, 2.
        std::vector<int>& list = extensions_[extension];
        std::unordered_set<int>& listed = seen[extension];
        for (int id : ids) {
            if (listed.insert(id).second) {
                list.push_back(id);
            }
        }
    });
    return true;
}

bool FileExtDataStore::LoadSoftInfoData(const char* path) {
    std::string text;
    if (!ReadTextFile(path, text)) {
        return false;
    }
    softInfo_.clear();
    // info is reused across records, but a successful parse sets every field (clearing the logo
    // when it is absent), so no value carries over.
    SoftInfoRecord info;
    ForEachPiece(text, false, [&](std::string_view record) {
        if (ParseSoftInfoRecord(record, info)) {
            // A later record with the same id replaces the earlier one.
            softInfo_[info.id] = info;
        }
    });
    return true;
}

const std::vector<int>* FileExtDataStore::GetOpenedSoftList(const std::string& extension) const {
    std::string key = extension;
    if (!key.empty() && key[0] == '.') {
        key.erase(0, 1);
    }
    const auto found = extensions_.find(ToUpperAscii(key));
    // The pointer stays valid until the next LoadFileExtData clears the map.
    return found == extensions_.end() ? nullptr : &found->second;
}

const SoftInfoRecord* FileExtDataStore::GetSoftInfo(int id) const {
    const auto found = softInfo_.find(id);
    return found == softInfo_.end() ? nullptr : &found->second;
}

bool FileExtDataStore::GetChildProcessIds(DWORD processId, std::vector<DWORD>& ids) const {
    platform::unique_handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return false;
    }
    PROCESSENTRY32W entry{};
    // The snapshot walk needs dwSize set before the first call.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ParentProcessID == processId) {
            // Ids are appended to the vector, which is not cleared first.
            ids.push_back(entry.th32ProcessID);
        }
    }
    return true;
}

FileExtDataStore* GetFileExtDataStore() {
    // The store is constructed on the first call and kept for the life of the process.
    static FileExtDataStore store;
    return &store;
}

bool GetSystemCmdLineForExt(const std::string& extension, std::string& command) {
    if (extension.empty()) {
        return false;
    }
    // The registry key for an extension carries its dot, so "txt" and ".txt" both look up ".txt".
    const std::string dotted = extension[0] == '.' ? extension : "." + extension;
    std::wstring wideExtension;
    zu::text::utf8_to_utf16(dotted.data(), dotted.size(), wideExtension);
    std::wstring className;
    // Its default value names the file class whose shell key holds the verbs.
    if (!ReadDefaultText(HKEY_CLASSES_ROOT, wideExtension, className)) {
        return false;
    }
    const std::wstring shell = className + L"\\shell";
    {
        // The class must have a shell key; it is opened only to check that, and the scope closes
        // it at once.
        HKEY raw = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, shell.c_str(), 0, KEY_READ, &raw) != ERROR_SUCCESS) {
            return false;
        }
        platform::unique_hkey key(raw);
    }
    std::wstring verb;
    // The shell key's default value names the verb to use; when it is missing or empty, the open
    // verb is used. Example: class C with default verb V reads C\shell\V\command.
    const std::wstring commandKey = ReadDefaultText(HKEY_CLASSES_ROOT, shell, verb) && !verb.empty()
                                        ? shell + L"\\" + verb + L"\\command"
                                        : shell + L"\\open\\command";
    std::wstring wideCommand;
    if (!ReadDefaultText(HKEY_CLASSES_ROOT, commandKey, wideCommand)) {
        return false;
    }
    zu::text::utf16_to_utf8(wideCommand.data(), wideCommand.size(), command);
    // A command that is present but empty counts as none.
    return !command.empty();
}
