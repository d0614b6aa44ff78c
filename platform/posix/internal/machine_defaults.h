// What a new machine folder holds besides its folders.
#pragma once

#include <string>

namespace platform::detail {

// Writes system.reg with the Windows version the layer reports (HKLM\Software\Microsoft\
// Windows NT\CurrentVersion "CurrentVersion" = "6.1") when the machine has no system.reg yet.
void WriteDefaultMachineRegistry(const std::string& machineFolder);

}  // namespace platform::detail
