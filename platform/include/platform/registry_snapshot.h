// The subkeys of a registry key with some of their values, read in one look at the registry, for
// callers that read a whole list of keys at once (the uninstall list). Each value is what
// RegQueryValueExW would give for it (type and W-form bytes); the subkeys come in RegEnumKeyExW
// order. Not a Windows function.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform {

struct RegSnapshotValue {
    DWORD type = 0;
    std::string data;  // the bytes RegQueryValueExW copies out
};

struct RegSnapshotSubkey {
    std::wstring name;
    // One per value name asked for, in the order asked; empty where the subkey has no such value.
    std::vector<std::optional<RegSnapshotValue>> values;
};

// Reads the subkeys of subKey below key (key itself for a null or empty subKey) with the values
// valueNames of each. Fails with the code RegOpenKeyExW would give for subKey, leaving out empty.
LONG ReadRegistrySubkeys(HKEY key, const wchar_t* subKey,
                         const std::vector<std::wstring>& valueNames,
                         std::vector<RegSnapshotSubkey>& out);

// True when a hive that key's view reads from is damaged or cannot be read: it is read only as
// far as it parses, so a key missing there may still be on the machine.
bool RegistryHiveDamaged(HKEY key);

}  // namespace platform
