/*
 * Stores program settings in config.ini through the private-profile API and settles a default
 * download folder at start-up. InitAt sets path_ first, because every getter and setter reads it.
 * It then reads Download/DefaultPath. When that is empty, it picks the fixed drive with the most
 * free bytes, writes that root plus "SoftDownloads" back and creates the folder. Integers are
 * stored as decimal text.
 */
#include "host/app/soft_config.h"

#include <algorithm>
#include <string_view>

#include "platform/win32.h"
#include "product/app_paths.h"
#include "product/process_singleton.h"

namespace {

std::vector<CSoftConfig::DriveInfo> ListDrives() {
    std::vector<CSoftConfig::DriveInfo> drives;
    wchar_t buffer[512] = {};
    // 511 leaves room for the final double terminator. A return above 511 is the size that was
    // needed, and then no drives are listed.
    const DWORD length = GetLogicalDriveStringsW(511, buffer);
    if (length == 0 || length > 511) {
        return drives;
    }
    // The buffer holds null-terminated roots and ends with an empty string, for example "C:\"
    // "D:\" "". Each step skips one root and its terminator.
    for (const wchar_t* root = buffer; *root != 0; root += lstrlenW(root) + 1) {
        CSoftConfig::DriveInfo drive{root, GetDriveTypeW(root), 0};
        // Free space is queried only for fixed drives. Other drives keep 0, and a failed query
        // also leaves 0, which ChooseDownloadRoot never picks.
        if (drive.type == DRIVE_FIXED) {
            ULARGE_INTEGER available, total, free;
            if (GetDiskFreeSpaceExW(root, &available, &total, &free)) {
                drive.freeBytes = free.QuadPart;
            }
        }
        drives.push_back(drive);
    }
    return drives;
}

void CreateFolderWhenMissing(const std::wstring& folder) {
    if (!PathFileExistsW(folder.c_str())) {
        SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    }
}

}  // namespace

CSoftConfig* CSoftConfig::GetInstance() {
    return CProcessSingleton<CSoftConfig>::GetInstance();
}

std::wstring CSoftConfig::ChooseDownloadRoot(const std::vector<DriveInfo>& drives) {
    std::wstring best;
    std::uint64_t most = 0;
    for (const DriveInfo& drive : drives) {
        // The strict > keeps the first of equal drives and excludes 0. For example, C: 10 GB, D:
        // 50 GB and E: 50 GB give "D:\".
        if (drive.type == DRIVE_FIXED && drive.freeBytes > most) {
            most = drive.freeBytes;
            best = drive.root;
        }
    }
    return best;
}

void CSoftConfig::Init() {
    InitAt(CAppPaths::GetInstance()->GetProfilesDir());
}

void CSoftConfig::InitAt(const wchar_t* profilesDir) {
    path_ = std::wstring(profilesDir) + L"config.ini";
    std::wstring folder;
    GetString(L"Download", L"DefaultPath", L"", folder);
    // A configured folder is used as it stands and created only when missing, with no drive scan.
    if (!folder.empty()) {
        CreateFolderWhenMissing(folder);
        return;
    }
    const std::wstring root = ChooseDownloadRoot(ListDrives());
    // When no fixed drive has free bytes, the setting stays empty and no folder is made.
    if (root.empty()) {
        return;
    }
    // Roots end with a backslash, which gives for example "D:\SoftDownloads".
    folder = root + L"SoftDownloads";
    SetString(L"Download", L"DefaultPath", folder.c_str());
    CreateFolderWhenMissing(folder);
}

bool CSoftConfig::SetString(const wchar_t* section, const wchar_t* key, const wchar_t* value) {
    // A null name or value would delete rather than set. What would not read back as written
    // (a line break, a "]" in the section, an "=" in the key) the profile writer refuses.
    if (section == nullptr || key == nullptr || value == nullptr) {
        // Sets the last error so that callers can tell a refused argument from a failed write.
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return WritePrivateProfileStringW(section, key, value, path_.c_str()) != FALSE;
}

std::wstring& CSoftConfig::GetString(const wchar_t* section, const wchar_t* key, const wchar_t* def,
                                     std::wstring& out) {
    // The buffer grows until the whole value fits (a value that fills it may have been cut).
    std::vector<wchar_t> buffer(256);
    for (;;) {
        const DWORD copied = GetPrivateProfileStringW(
            section, key, def, buffer.data(), static_cast<DWORD>(buffer.size()), path_.c_str());
        // A value fills the buffer when copied equals size - 1. For example, 255 copied into 256
        // doubles the buffer to 512 and reads again. At kMaxValueChars, whatever fits is returned.
        if (copied + 1 < buffer.size() || buffer.size() >= kMaxValueChars) {
            out.assign(buffer.data(), std::min<std::size_t>(copied, buffer.size() - 1));
            return out;
        }
        buffer.assign(buffer.size() * 2, L'\0');
    }
}

bool CSoftConfig::SetInt(const wchar_t* section, const wchar_t* key, int value) {
    wchar_t text[32] = {};
    // Signed decimal text, read back through GetPrivateProfileIntW in GetInt.
    wsprintfW(text, L"%d", value);
    return SetString(section, key, text);
}

std::uint32_t CSoftConfig::GetInt(const wchar_t* section, const wchar_t* key, int def) {
    // def is passed as an int, but the API's UINT result is returned unchanged.
    return GetPrivateProfileIntW(section, key, def, path_.c_str());
}

bool CSoftConfig::SetInt64(const wchar_t* section, const wchar_t* key, std::uint64_t value) {
    wchar_t text[32] = {};
    // %I64u writes the value unsigned, while GetInt64 parses it with _wtoi64 into a signed 64-bit
    // value.
    wsprintfW(text, L"%I64u", value);
    return SetString(section, key, text);
}

std::int64_t CSoftConfig::GetInt64(const wchar_t* section, const wchar_t* key, std::int64_t def) {
    std::wstring text;
    GetString(section, key, L"", text);
    // A missing or empty value gives def. Text that is not a number gives 0 from _wtoi64.
    return text.empty() ? def : _wtoi64(text.c_str());
}
