// Typed access to the settings file "config.ini" in the Profiles folder through the
// private-profile functions: no cache, every call reads or writes the file. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CSoftConfig {
  public:
    static CSoftConfig* GetInstance();

    // Sets the file path (Profiles folder + "config.ini") and settles the default download
    // folder (section "Download", key "DefaultPath"). Needs CAppPaths::Init first.
    void Init();
    // The same with the Profiles folder given (ends with a backslash).
    void InitAt(const wchar_t* profilesDir);

    // Writes only what reads back as written: false (nothing written) for a line break anywhere, a
    // "]" in the section or an "=" in the key.
    bool SetString(const wchar_t* section, const wchar_t* key, const wchar_t* value);
    // The whole value, however long (up to kMaxValueChars).
    std::wstring& GetString(const wchar_t* section, const wchar_t* key, const wchar_t* def,
                            std::wstring& out);
    bool SetInt(const wchar_t* section, const wchar_t* key, int value);
    std::uint32_t GetInt(const wchar_t* section, const wchar_t* key, int def);
    bool SetInt64(const wchar_t* section, const wchar_t* key, std::uint64_t value);
    std::int64_t GetInt64(const wchar_t* section, const wchar_t* key, std::int64_t def);

    const std::wstring& GetPath() const { return path_; }

    // One drive root as the choice of the download folder sees it.
    struct DriveInfo {
        std::wstring root;
        unsigned type;
        std::uint64_t freeBytes;
    };
    // The fixed drive with strictly the most free bytes (the earlier one on a tie, never one
    // with 0 free bytes); empty when none qualifies.
    static std::wstring ChooseDownloadRoot(const std::vector<DriveInfo>& drives);

    // The longest value GetString gives back.
    static constexpr std::size_t kMaxValueChars = std::size_t{16} << 20;

  private:
    std::wstring path_;
};
