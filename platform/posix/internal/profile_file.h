// Private-profile (INI) file text: decoding from and encoding to the file's own encoding, and
// the lookups and edits of the profile functions on its lines. The text is kept whole, as one
// string with its line ends as read: a lookup walks it once, an edit rebuilds it once, and the
// lines that an edit does not touch are written back as they were read. No locking or file
// access here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::detail {

enum class ProfileEncoding { Utf8, Utf8Bom, Utf16Le, Utf16Be };

struct ProfileText {
    ProfileEncoding encoding = ProfileEncoding::Utf16Le;  // a new file's encoding
    std::wstring newline = L"\r\n";                       // the line end of added lines
    std::wstring text;                                    // lines end at LF (CR LF keeps its CR)
    std::string tail;                                     // an odd trailing byte of a UTF-16 file
};

// Bytes that are not valid UTF-8 in a UTF-8 file travel as U+DC80..U+DCFF and are written
// back as the bytes they were.
ProfileText DecodeProfile(std::string_view bytes);
std::string EncodeProfile(const ProfileText& text);

// Lists are one string of items, each followed by a NUL.
// Section names, each once, in file order.
std::wstring ProfileSections(const ProfileText& text);
// Key names of a section (every section of that name), in file order.
std::wstring ProfileKeys(const ProfileText& text, std::wstring_view section);
// The value of a key: trimmed, one pair of surrounding quotes removed.
bool ProfileValue(const ProfileText& text, std::wstring_view section, std::wstring_view key,
                  std::wstring& value);
// The entries of a section as "key=value" (trimmed), comments left out.
std::wstring ProfileSectionEntries(const ProfileText& text, std::wstring_view section);

// Edits; each returns whether the text changed. A value set reads back as given: one with a
// blank at either end, or between one pair of quotes, is written inside a pair of double quotes.
bool SetProfileValue(ProfileText& text, std::wstring_view section, std::wstring_view key,
                     std::wstring_view value);
bool DeleteProfileKey(ProfileText& text, std::wstring_view section, std::wstring_view key);
bool DeleteProfileSection(ProfileText& text, std::wstring_view section);
bool ReplaceProfileSection(ProfileText& text, std::wstring_view section,
                           const std::vector<std::wstring>& entries);

}  // namespace platform::detail
