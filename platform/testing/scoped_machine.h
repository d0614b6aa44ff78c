// Test support: a fresh temporary machine folder for the life of the object.
#pragma once

#include <string>

namespace platform::testing {

// Makes a temporary machine folder, points the layer at it (VELMORA_MACHINE) and removes it
// afterwards, restoring the previous setting. Create it before the code under test runs.
class ScopedMachine {
  public:
    ScopedMachine();
    ~ScopedMachine();
    ScopedMachine(const ScopedMachine&) = delete;
    ScopedMachine& operator=(const ScopedMachine&) = delete;

    // Host path of the machine folder.
    const std::string& Folder() const { return folder_; }
    // Host path of drive C.
    std::string DriveC() const { return folder_ + "/drive_c"; }

  private:
    std::string folder_;
    std::string previous_;
    bool hadPrevious_ = false;
};

}  // namespace platform::testing
