// What a new machine folder holds besides its folders.
#pragma once

#include <cstdint>
#include <string>

namespace platform::detail {

// Writes system.reg with the Windows version the layer reports ("CurrentVersion" = "6.1" in
// HKLM\Software\Microsoft\Windows NT\CurrentVersion) when the machine has no system.reg yet.
void WriteDefaultMachineRegistry(const std::string& machineFolder);

// Raised by every ResetMachineCaches(), so that what is cached from the machine folder's name
// elsewhere in the layer is asked again.
std::uint32_t MachineCachesGeneration();

}  // namespace platform::detail
