// Loads Halvex.dll from the program folder for a test and finds its exports by name.
#pragma once

#include <string>

#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace halvex_test {

class HalvexLibrary {
  public:
    HalvexLibrary();
    ~HalvexLibrary();
    HalvexLibrary(const HalvexLibrary&) = delete;
    HalvexLibrary& operator=(const HalvexLibrary&) = delete;

    bool Loaded() const { return module_ != nullptr; }

    // The export `name` as a function of type F; null when it is missing.
    template <class F>
    F Get(const char* name) const {
        return reinterpret_cast<F>(GetProcAddress(module_, name));
    }

  private:
    HMODULE module_ = nullptr;
};

// The Windows path of a host path.
std::wstring WindowsPath(const std::string& hostPath);
// Writes a file of the given bytes; false on failure.
bool WriteHostFile(const std::string& hostPath, const std::string& bytes);
// The whole file, or empty.
std::string ReadHostFile(const std::string& hostPath);

}  // namespace halvex_test
