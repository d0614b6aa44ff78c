// Test support: a temporary machine folder with helpers to write uninstall entries, registry
// values and files for the detection library's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace detect_testing {

inline const wchar_t kUninstall[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

class DetectMachine {
  public:
    // Writes a string value (REG_SZ unless told), creating the key.
    void SetString(HKEY root, const std::wstring& path, const std::wstring& name,
                   const std::wstring& text, DWORD type = REG_SZ) {
        SetRaw(root, path, name, type, text.c_str(),
               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    void SetDword(HKEY root, const std::wstring& path, const std::wstring& name, DWORD value) {
        SetRaw(root, path, name, REG_DWORD, &value, sizeof(value));
    }
    // Raw data as the wide registry functions take it.
    void SetRaw(HKEY root, const std::wstring& path, const std::wstring& name, DWORD type,
                const void* data, DWORD bytes) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) != ERROR_SUCCESS) {
            throw std::runtime_error("cannot create key");
        }
        RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), bytes);
        RegCloseKey(key);
    }
    void CreateKey(HKEY root, const std::wstring& path) {
        HKEY key = nullptr;
        RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        RegCloseKey(key);
    }
    // An uninstall entry with the given values (empty texts are left out).
    void AddEntry(HKEY root, const std::wstring& name, const std::wstring& displayName,
                  const std::wstring& uninstallString, const std::wstring& installDate = L"",
                  const std::wstring& version = L"") {
        const std::wstring path = std::wstring(kUninstall) + L"\\" + name;
        CreateKey(root, path);
        if (!displayName.empty()) {
            SetString(root, path, L"DisplayName", displayName);
        }
        if (!uninstallString.empty()) {
            SetString(root, path, L"UninstallString", uninstallString);
        }
        if (!installDate.empty()) {
            SetString(root, path, L"InstallDate", installDate);
        }
        if (!version.empty()) {
            SetString(root, path, L"DisplayVersion", version);
        }
    }

    // Host path of a Windows path on drive C ("C:\a\b").
    std::string Host(const std::wstring& windowsPath) const {
        std::string rest = platform::WideToUtf8(windowsPath.substr(3));
        for (auto& c : rest) {
            if (c == '\\') {
                c = '/';
            }
        }
        return machine_.DriveC() + "/" + rest;
    }
    void WriteFile(const std::wstring& windowsPath, const std::string& bytes) const {
        const std::filesystem::path host = Host(windowsPath);
        std::filesystem::create_directories(host.parent_path());
        std::ofstream out(host, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    void MakeFolder(const std::wstring& windowsPath) const {
        std::filesystem::create_directories(Host(windowsPath));
    }
    // Host path of the machine folder (its registry files).
    const std::string& Folder() const { return machine_.Folder(); }

  private:
    platform::testing::ScopedMachine machine_;
};

// Bytes 0, 1, 2, ... 250, 0, 1, ... so that samples at different offsets differ.
inline std::string PatternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

}  // namespace detect_testing
