/*
 * Makes a unique folder under the system temp folder with mkdtemp. It points VELMORA_MACHINE at
 * that folder's canonical path, remembers any earlier value, and resets the machine caches. The
 * destructor removes the runtime folder while the variable still names this machine, then restores
 * the variable and resets the caches again before deleting the folder.
 */
#include "platform/testing/scoped_machine.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/machine.h"

namespace platform::testing {

ScopedMachine::ScopedMachine() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmora-machine-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary machine folder");
    }
    // The layer names the folder by its real path; so does Folder().
    folder_ = std::filesystem::canonical(pattern).string();
    if (const char* old = std::getenv("VELMORA_MACHINE")) {
        previous_ = old;
        hadPrevious_ = true;
    }
    setenv("VELMORA_MACHINE", folder_.c_str(), 1);
    ResetMachineCaches();
    MachineFolder();
}

// Errors from both removals are ignored through ec.
ScopedMachine::~ScopedMachine() {
    std::error_code ec;
    std::filesystem::remove_all(RuntimeFolder(), ec);  // named objects, sockets, tables
    if (hadPrevious_) {
        setenv("VELMORA_MACHINE", previous_.c_str(), 1);
    } else {
        unsetenv("VELMORA_MACHINE");
    }
    ResetMachineCaches();
    std::filesystem::remove_all(folder_, ec);
}

}  // namespace platform::testing
