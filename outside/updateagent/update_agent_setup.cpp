// Registers the update-agent stand-in beside this program in the machine folder, and installs
// a sample data file when the machine folder has none.
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/machine.h"
#include "platform/unique_handle.h"
#include "platform/win32.h"

int main(int argc, char** argv) {
    wchar_t self[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dll(self, length);
    // Keeps everything up to and including the last backslash, so the DLL name is appended to this
    // program's folder.
    dll.resize(dll.find_last_of(L'\\') + 1);
    dll += L"UpdateAgent.dll";
    platform::unique_module module(LoadLibraryW(dll.c_str()));
    auto reg =
        module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module.get(), "DllRegisterServer"))
               : nullptr;
    // A DLL that fails to load, a missing export and a failing DllRegisterServer all end the same
    // way, with exit code 1.
    if (reg == nullptr || FAILED(reg())) {
        std::fprintf(stderr, "UpdateAgentSetup: UpdateAgent.dll could not be registered\n");
        return 1;
    }
    // The optional argument is a sample data file. It is copied only when updates.txt is absent,
    // so an existing file is never overwritten. A failure to create the folder is ignored and
    // shows up as a failed copy.
    if (argc > 1) {
        const std::filesystem::path folder = platform::MachineFolder() + "/updateagent";
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (!std::filesystem::exists(folder / "updates.txt")) {
            std::filesystem::copy_file(argv[1], folder / "updates.txt", error);
            if (error) {
                std::fprintf(stderr, "UpdateAgentSetup: %s not copied: %s\n", argv[1],
                             error.message().c_str());
                return 1;
            }
        }
    }
    return 0;
}
