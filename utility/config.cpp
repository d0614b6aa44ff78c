// Configuration store over the platform's file functions.
#include "utility/config.h"

#include <algorithm>
#include <climits>

#include "platform/unique_handle.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "utility/filesystem.h"

namespace zu::config {

namespace {

// Last-error code for arguments that cannot be used: text a save and load would not give back, or
// a position out of range.
constexpr DWORD error_wrong_input_parameter = 20100001;

// Uses one call to size the result and one to fill it; empty input or a failed sizing gives empty
// text. Input above INT32_MAX bytes is cut to that length to fit the int the call takes.
std::wstring ansi_to_wide(const char* text, std::size_t size) {
    if (size == 0) {
        return {};
    }
    const int length = static_cast<int>(std::min<std::size_t>(size, INT32_MAX));
    const int needed = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
    if (needed <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, length, wide.data(), needed);
    return wide;
}

// Decimal text as a signed 64-bit number would read it (white space, sign, digits up to the
// first other character), except that positive values keep the whole unsigned range.
std::uint64_t parse_number(const std::wstring& text) {
    std::size_t at = 0;
    // White space here is the blank plus tab through carriage return (tab, line feed, vertical
    // tab, form feed, return).
    while (at < text.size() && (text[at] == L' ' || (text[at] >= L'\t' && text[at] <= L'\r'))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) {
        negative = text[at] == L'-';
        ++at;
    }
    // The magnitude cap is 2^63 for a negative number, so its negation is the lowest signed 64-bit
    // value; otherwise it is the full unsigned range.
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : UINT64_MAX;
    std::uint64_t number = 0;
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
        const unsigned digit = static_cast<unsigned>(text[at] - L'0');
        // Saturates instead of wrapping. With UINT64_MAX as the limit, 1844674407370955161
        // followed by 6 fails, since (UINT64_MAX - 6) / 10 is 1844674407370955160, so the result
        // is UINT64_MAX.
        if (number > (limit - digit) / 10) {
            number = limit;
            break;
        }
        number = number * 10 + digit;
    }
    // Two's-complement negation: "-1" gives UINT64_MAX, which a 32-bit caller then sees as
    // 4294967295.
    return negative ? ~number + 1 : number;
}

// True for the exact text "1", or the four letters of "true" with A to Z folded to lower case; "
// true", "yes" and "2" are false.
bool is_true_text(const std::wstring& text) {
    if (text == L"1") {
        return true;
    }
    static constexpr wchar_t word[] = L"true";
    if (text.size() != 4) {
        return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        wchar_t c = text[i];
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
        if (c != word[i]) {
            return false;
        }
    }
    return true;
}

// True when the saved file reads back this section, key and value as they are: the loader
// ends a line at a line feed and drops carriage returns, takes "[" name "]" (up to the last
// "]") for a header and skips an empty one, and splits an item at its first "=". A value's
// "#" is kept by the save itself.
bool round_trips(const std::wstring& section_name, const std::wstring& key,
                 const std::wstring& value) {
    const auto has_break = [](const std::wstring& text) {
        return text.find_first_of(L"\r\n") != std::wstring::npos;
    };
    // A line break would split the line on load, and an "=" in the key would move the split point.
    // An empty section name cannot be written as a header the loader accepts, since "[]" is not
    // one.
    if (section_name.empty() || has_break(section_name) || has_break(key) || has_break(value) ||
        key.find(L'=') != std::wstring::npos) {
        return false;
    }
    // The line key "=" value must not read as a header.
    if (!key.empty() && key[0] == L'[') {
        // Applies the loader's own rfind and length test. Key "[a" with value "b]" makes "[a=b]",
        // which would load as the header of section "a=b".
        const std::size_t close = (key + L'=' + value).rfind(L']');
        if (close != std::wstring::npos && close >= 2) {
            return false;
        }
    }
    return true;
}

}  // namespace

template <class T>
T* config::ordered<T>::find(const std::wstring& name) {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &it->second->second;
}

template <class T>
const T* config::ordered<T>::find(const std::wstring& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &it->second->second;
}

template <class T>
std::pair<T*, bool> config::ordered<T>::find_or_add(const std::wstring& name) {
    // The index node goes in first with a null entry, so one look-up both checks for the name and
    // reserves its slot.
    auto [it, added] = index_.emplace(name, nullptr);
    if (!added) {
        return {&it->second->second, false};
    }
    try {
        entries_.push_back(std::make_unique<std::pair<std::wstring, T>>(name, T()));
    } catch (...) {
        index_.erase(it);
        throw;
    }
    // Entries live on the heap, so this pointer stays valid when the vector grows or an earlier
    // entry is removed.
    it->second = entries_.back().get();
    return {&it->second->second, true};
}

template <class T>
bool config::ordered<T>::remove(const std::wstring& name) {
    auto it = index_.find(name);
    if (it == index_.end()) {
        return false;
    }
    // The entry pointer is taken before the index node goes. The linear search then finds the
    // owner that holds it; erasing that owner frees the entry and moves every later position down
    // by one.
    const auto* entry = it->second;
    index_.erase(it);
    entries_.erase(std::find_if(entries_.begin(), entries_.end(),
                                [entry](const auto& held) { return held.get() == entry; }));
    return true;
}

template <class T>
void config::ordered<T>::clear() {
    index_.clear();
    entries_.clear();
}

config::config() = default;
config::~config() = default;

bool config::load(const std::wstring& path) {
    // Clearing comes before the read, so a failed load leaves the store empty and clean.
    clear();
    std::string bytes;
    // A settings file is small: a larger one (or one that keeps growing) is refused.
    if (!zu::filesystem::file_utility::read_whole_file(path.c_str(), bytes)) {
        return false;
    }
    load_from_memory(bytes.data(), bytes.size());
    return true;
}

void config::load_from_memory(const void* data, std::size_t size) {
    clear();
    const auto* bytes = static_cast<const unsigned char*>(data);
    // A null pointer or fewer than two bytes gives an empty store.
    if (bytes == nullptr || size < 2) {
        return;
    }
    // The first two bytes are read as a little-endian 16-bit unit. The mark FF FE gives 0xFEFF;
    // UTF-16 text starting with an ASCII character has a zero second byte, giving at most 127.
    // 8-bit "[s" gives 0x735B and takes the code-page path.
    const unsigned first = bytes[0] | (static_cast<unsigned>(bytes[1]) << 8);
    if (first == 0xFEFF || first <= 127) {
        // An odd last byte is dropped, so only whole 16-bit units are converted.
        std::wstring text = platform::Utf16BytesToWide(bytes, size & ~std::size_t{1});
        if (!text.empty() && text[0] == 0xFEFF) {
            // The mark is removed so the first line can still start with "[" and read as a header.
            text.erase(0, 1);
        }
        read_lines(text);
    } else {
        // The code page converts line by line, as each line is read.
        const char* text = reinterpret_cast<const char*>(bytes);
        std::wstring wide;
        std::size_t start = 0;
        while (start < size) {
            std::size_t end = start;
            while (end < size && text[end] != '\n') {
                ++end;
            }
            // Each piece keeps its line feed, so read_lines still sees the line ends after
            // conversion.
            const std::size_t stop = end < size ? end + 1 : end;
            wide += ansi_to_wide(text + start, stop - start);
            start = stop;
        }
        read_lines(wide);
    }
    // Loading goes through store, which marks the store dirty; a fresh load counts as clean.
    dirty_ = false;
}

void config::read_lines(const std::wstring& text) {
    // The open section stays empty until the first valid header, so items before it are skipped.
    std::wstring current;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) {
            end = text.size();
        }
        std::wstring line;
        line.reserve(end - start);
        for (std::size_t i = start; i < end; ++i) {
            // Carriage returns are dropped anywhere in the line, not only before the line feed.
            if (text[i] != L'\r') {
                line += text[i];
            }
        }
        // After a last line without a line feed, start passes the size and the loop ends.
        start = end + 1;

        if (!line.empty() && line[0] == L'[') {
            const std::size_t close = line.rfind(L']');
            // close >= 2 needs at least one character between the brackets; "[]" is no header and,
            // without an "=", is skipped. Text after the last "]" is ignored, so "[main] x" opens
            // "main".
            if (close != std::wstring::npos && close >= 2) {
                current = line.substr(1, close - 1);
                // Adding the section here keeps sections without items; a repeated header reopens
                // the existing one in its first position.
                sections_.find_or_add(current);
                continue;
            }
        }
        // The split is at the first "=": "a=b=c" gives key "a" and value "b=c".
        const std::size_t equals = line.find(L'=');
        if (equals == std::wstring::npos || current.empty()) {
            continue;
        }
        std::wstring value = line.substr(equals + 1);
        if (cut_comments_) {
            // Cutting before the last "#" turns "x#y#" into "x#y", which undoes the extra "#" that
            // save appends.
            const std::size_t hash = value.rfind(L'#');
            if (hash != std::wstring::npos) {
                value.erase(hash);
            }
        }
        // A repeated key replaces its value but keeps its first position.
        store(current, line.substr(0, equals), value);
    }
}

bool config::save(const std::wstring& path) {
    std::wstring text;
    // Sections and items go out in insertion order. Each line ends with CR LF, and each section is
    // followed by a blank line, which the loader skips for lacking an "=".
    for (std::size_t s = 0; s < sections_.size(); ++s) {
        const auto& [name, items] = sections_.at(s);
        text += L'[';
        text += name;
        text += L"]\r\n";
        for (std::size_t i = 0; i < items.size(); ++i) {
            text += items.at(i).first;
            text += L'=';
            const std::wstring& value = items.at(i).second;
            text += value;
            // The loader cuts a value before its last "#": one more keeps the value whole.
            if (value.find(L'#') != std::wstring::npos) {
                text += L'#';
            }
            text += L"\r\n";
        }
        text += L"\r\n";
    }
    // FF FE is the mark that load_from_memory detects as 0xFEFF.
    const std::string bytes = "\xFF\xFE" + platform::WideToUtf16Bytes(text);
    // A file load would refuse is never written: the previous one stays.
    if (bytes.size() > zu::filesystem::file_utility::kMaxWholeFileBytes) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return false;
    }

    // Written aside and renamed over the target, never rewritten in place.
    if (!zu::filesystem::file_utility::replace_file(path.c_str(), bytes)) {
        return false;
    }
    // The store becomes clean only once the file is in place; a failed write leaves the dirty flag
    // as it was.
    dirty_ = false;
    return true;
}

bool config::set_string(const std::wstring& section_name, const std::wstring& key,
                        const std::wstring& value) {
    // The check runs before anything is stored, so a refused value leaves the store unchanged.
    if (!round_trips(section_name, key, value)) {
        SetLastError(error_wrong_input_parameter);
        return false;
    }
    store(section_name, key, value);
    return true;
}

void config::store(const std::wstring& section_name, const std::wstring& key,
                   const std::wstring& value) {
    auto [items, section_created] = sections_.find_or_add(section_name);
    auto [stored, item_created] = items->find_or_add(key);
    // The store is dirty when a section or key is created or the value differs; storing an equal
    // value keeps a clean store clean.
    dirty_ = dirty_ || section_created || item_created || *stored != value;
    *stored = value;
}

bool config::set_uint32(const std::wstring& section_name, const std::wstring& key,
                        std::uint32_t number) {
    // Numbers are stored as decimal text and read back through parse_number.
    return set_string(section_name, key, std::to_wstring(number));
}

bool config::set_uint64(const std::wstring& section_name, const std::wstring& key,
                        std::uint64_t number) {
    return set_string(section_name, key, std::to_wstring(number));
}

bool config::set_bool(const std::wstring& section_name, const std::wstring& key, bool flag) {
    // Written as "true" or "false", which is_true_text reads back.
    return set_string(section_name, key, flag ? L"true" : L"false");
}

std::wstring config::get_string(const std::wstring& section_name, const std::wstring& key,
                                const std::wstring& default_value) const {
    const section* items = sections_.find(section_name);
    const std::wstring* value = items != nullptr ? items->find(key) : nullptr;
    return value != nullptr ? *value : default_value;
}

std::uint32_t config::get_uint32(const std::wstring& section_name, const std::wstring& key,
                                 std::uint32_t default_value) const {
    // The default is turned into text and parsed like a stored value, so a missing key returns it
    // unchanged. The cast keeps the low 32 bits, so "4294967297" gives 1.
    return static_cast<std::uint32_t>(
        parse_number(get_string(section_name, key, std::to_wstring(default_value))));
}

std::uint64_t config::get_uint64(const std::wstring& section_name, const std::wstring& key,
                                 std::uint64_t default_value) const {
    return parse_number(get_string(section_name, key, std::to_wstring(default_value)));
}

bool config::get_bool(const std::wstring& section_name, const std::wstring& key,
                      bool default_value) const {
    // The default goes through the same text test, so a missing key gives it back.
    return is_true_text(get_string(section_name, key, default_value ? L"true" : L"false"));
}

std::size_t config::get_section_count() const {
    return sections_.size();
}

bool config::get_section(std::size_t position, std::wstring& name) const {
    name.clear();
    // Positions follow first addition. ordered::at checks no bounds of its own, hence this test.
    if (position >= sections_.size()) {
        SetLastError(error_wrong_input_parameter);
        return false;
    }
    name = sections_.at(position).first;
    return true;
}

bool config::is_section_exist(const std::wstring& name) const {
    return sections_.find(name) != nullptr;
}

bool config::del_section(const std::wstring& name) {
    return sections_.remove(name);
}

std::size_t config::get_item_count(std::size_t section_position) const {
    if (section_position >= sections_.size()) {
        SetLastError(error_wrong_input_parameter);
        return 0;
    }
    return sections_.at(section_position).second.size();
}

bool config::get_item(std::size_t section_position, std::size_t item_position, std::wstring& key,
                      std::wstring& value) const {
    key.clear();
    value.clear();
    // The || evaluates the section bound first, so the item count is only read for a valid
    // section.
    if (section_position >= sections_.size() ||
        item_position >= sections_.at(section_position).second.size()) {
        SetLastError(error_wrong_input_parameter);
        return false;
    }
    const auto& item = sections_.at(section_position).second.at(item_position);
    key = item.first;
    value = item.second;
    return true;
}

bool config::is_item_exist(const std::wstring& section_name, const std::wstring& key) const {
    const section* items = sections_.find(section_name);
    return items != nullptr && items->find(key) != nullptr;
}

bool config::del_item(const std::wstring& section_name, const std::wstring& key) {
    section* items = sections_.find(section_name);
    // Removing an item moves every later item position in that section down by one.
    return items != nullptr && items->remove(key);
}

void config::clear() {
    sections_.clear();
    // Clearing also resets the dirty flag, as load_from_memory relies on.
    dirty_ = false;
}

bool config::is_empty() const {
    return sections_.size() == 0;
}

bool config::is_dirty() const {
    return dirty_;
}

}  // namespace zu::config
