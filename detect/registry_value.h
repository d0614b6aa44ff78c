// Registry reading shared by the uninstall scan and the detection expressions. Any thread.
#pragma once

#include <string>

#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace vestibar {

// Longest registry string or subkey name, in UTF-16 units with the terminator.
constexpr std::size_t kRegTextLimit = 1024;

// Owns an opened registry key.
class ScopedKey {
  public:
    ScopedKey() = default;
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;

    // Opens subKey under root with KEY_READ; false when it does not open.
    bool Open(HKEY root, const wchar_t* subKey);
    HKEY get() const { return key_.get(); }
    void Reset() { key_.reset(); }

  private:
    platform::unique_hkey key_;
};

// Reads a REG_SZ or REG_EXPAND_SZ value. Another type, a stored length that is odd or not
// terminated, or a text longer than the limit counts as unreadable (false, out unchanged).
bool ReadRegString(HKEY key, const wchar_t* name, std::wstring& out);
// The same checks on a value already read: its type and the bytes RegQueryValueExW gave.
bool RegStringFromData(DWORD type, const WCHAR* data, std::size_t bytes, std::wstring& out);

// The subkey name at index; false on any enumeration error, end of list included, and for a
// name longer than the limit.
bool EnumSubkeyName(HKEY key, DWORD index, std::wstring& name);

// Root key for the text before the first backslash of path ("HKEY_LOCAL_MACHINE", "HKLM",
// "HKEY_CURRENT_USER", "HKCU", "HKEY_CLASSES_ROOT", "HKCR", "HKEY_USERS", compared exactly), and
// the key path after it (two characters after it when the path holds a doubled backslash).
// root is null when the text names no root.
void ParseRegRootName(const std::wstring& path, HKEY& root, std::wstring& keyPath);

}  // namespace vestibar
