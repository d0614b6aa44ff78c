/*
 * Holds Halvex.dll, loaded from VELMORA_PROGRAM_DIR when constructed and freed on destruction, and
 * gives tests byte-exact writes and whole reads of host files through binary streams.
 */
#include "tools/tests/support/halvex_library.h"

#include <fstream>
#include <iterator>

#include "platform/machine.h"

namespace halvex_test {

HalvexLibrary::HalvexLibrary()
    : module_(LoadLibraryW(WindowsPath(std::string(VELMORA_PROGRAM_DIR) + "/Halvex.dll").c_str())) {
}

HalvexLibrary::~HalvexLibrary() {
    if (module_ != nullptr) {
        FreeLibrary(module_);
    }
}

std::wstring WindowsPath(const std::string& hostPath) {
    return platform::FromHostPath(hostPath);
}

bool WriteHostFile(const std::string& hostPath, const std::string& bytes) {
    std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream state after the write, so a failed open or a short write both give false.
    return static_cast<bool>(out);
}

std::string ReadHostFile(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace halvex_test
