// What a new machine folder holds besides its folders.
#pragma once

#include <string>

namespace platform::detail {

// Writes system.reg with the Windows version the layer reports ("CurrentVersion" = "6.1" in
// HKLM\Software\Microsoft\Windows NT\CurrentVersion) when the machine has no system.reg yet.
void WriteDefaultMachineRegistry(const std::string& machineFolder);

}  // namespace platform::detail
