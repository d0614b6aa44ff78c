// The uninstall list of HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER as the registry holds it now: its
// entry names in enumeration order and, per value name asked for, what ReadRegString gives for
// each entry. What was read is kept while the root's registry file stays the same (nothing
// written since, by this process or another), so a pass of many scanning rules reads the list
// once and every answer is that of a fresh scan. Any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace vestibar {

// One value of every entry, in entry order; empty where the entry does not open or the value
// cannot be read as a string.
using UninstallColumn = std::vector<std::optional<std::wstring>>;

struct UninstallList {
    bool opened = false;  // the uninstall key opened
    // Entry names up to the first one that cannot be enumerated.
    std::shared_ptr<const std::vector<std::wstring>> names;
    // One per value name asked for, in the order asked.
    std::vector<std::shared_ptr<const UninstallColumn>> columns;
};

// The list of root with the values valueNames (exact names; a name is read once per change of
// the registry file and kept). Another root gives a list that did not open.
UninstallList ReadUninstallList(HKEY root, const std::vector<std::wstring>& valueNames);

}  // namespace vestibar
