#include "platform/posix/internal/machine_defaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/posix/internal/atomic_file.h"
#include "platform/posix/internal/registry_file.h"
#include "platform/win32.h"

namespace platform::detail {

void WriteDefaultMachineRegistry(const std::string& machineFolder) {
    const std::string path = machineFolder + "/system.reg";
    std::error_code ec;
    if (std::filesystem::exists(path, ec) || ec) {
        return;
    }
    RegHive hive;
    RegKey* key = hive.root.Ensure(u"Software")
                      ->Ensure(u"Microsoft")
                      ->Ensure(u"Windows NT")
                      ->Ensure(u"CurrentVersion");
    RegValue value;
    value.name = u"CurrentVersion";
    value.type = REG_SZ;
    const char16_t version[] = u"6.1";  // with its terminating zero, as RegSetValueExW stores it
    value.data.assign(reinterpret_cast<const char*>(version), sizeof(version));
    key->values[value.name] = value;
    // Written beside the target and linked into place, which fails when another process made
    // the file meanwhile: a registry written by someone else is never replaced. This runs while
    // the machine folder is being laid out, before the runtime folder (and its locks) exists.
    const std::string text = WriteRegistryFile(hive, "REGISTRY\\\\Machine");
    if (const int error = WriteNewFile(path, text, 0600); error != 0 && error != EEXIST) {
        OutputDebugStringW(L"Machine folder: system.reg could not be written");
    }
}

}  // namespace platform::detail
