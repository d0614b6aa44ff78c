// Profile file text on arbitrary bytes in each encoding: decoding and encoding lose nothing,
// every listed key reads back, and edits read back after a trip through the file's encoding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/internal/profile_file.h"

using namespace platform::detail;

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The items of a list (each followed by a NUL).
std::vector<std::wstring> Items(const std::wstring& list) {
    std::vector<std::wstring> items;
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t end = list.find(L'\0', start);
        Check(end != std::wstring::npos);
        items.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

ProfileText Reread(const ProfileText& text) {
    ProfileText again = DecodeProfile(EncodeProfile(text));
    Check(again.encoding == text.encoding && again.text == text.text);
    return again;
}

void Exercise(const std::string& bytes) {
    ProfileText text = DecodeProfile(bytes);
    Check(EncodeProfile(DecodeProfile(EncodeProfile(text))) == EncodeProfile(text));
    Reread(text);

    // A NUL in a name would split it in a list, as the profile functions' answers do.
    const bool lists = text.text.find(L'\0') == std::wstring::npos;
    const auto sections = lists ? Items(ProfileSections(text)) : std::vector<std::wstring>();
    for (const auto& section : sections) {
        const auto keys = Items(ProfileKeys(text, section));
        Check(Items(ProfileSectionEntries(text, section)).size() == keys.size());
        for (const auto& key : keys) {
            std::wstring value;
            Check(ProfileValue(text, section, key, value));
        }
    }

    SetProfileValue(text, L"Fuzz", L"Key", L"value");
    if (!sections.empty()) {
        const auto keys = Items(ProfileKeys(text, sections.front()));
        if (!keys.empty()) {
            SetProfileValue(text, sections.front(), keys.front(), L"v2");
            ProfileText again = Reread(text);
            std::wstring value;
            Check(ProfileValue(again, sections.front(), keys.front(), value) && value == L"v2");
            DeleteProfileKey(again, sections.front(), keys.front());
            Check(!ProfileValue(again, sections.front(), keys.front(), value));
        }
    }
    ProfileText again = Reread(text);
    std::wstring value;
    Check(ProfileValue(again, L"FUZZ", L"key", value) && value == L"value");
    DeleteProfileSection(again, L"fuzz");
    Check(ProfileKeys(again, L"Fuzz").empty());
    Check(!ProfileValue(Reread(again), L"Fuzz", L"Key", value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::string_view prefix : {std::string_view(), std::string_view("\xEF\xBB\xBF"),
                                    std::string_view("\xFF\xFE"), std::string_view("\xFE\xFF")}) {
        Exercise(std::string(prefix) + std::string(input));
    }
    return 0;
}
