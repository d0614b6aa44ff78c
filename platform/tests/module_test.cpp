// Modules: loading the test shared object (tests/support/kernel_module.cpp), finding its
// functions, its handle and its file name, and the program's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

using AddFunction = int (*)(int, int);

// Its address lies inside the program's own image, so a lookup by address in
// ProgramFileNameAndTruncation must give the program's handle.
int LocalFunction() {
    return 1;
}
using MarkerFunction = void* (*)();

class Modules : public ::testing::Test {
  protected:
    platform::testing::ScopedMachine machine;

    // Reads the running executable's host path from /proc/self/exe and converts it with
    // FromHostPath. readlink writes no terminator, so the string is built from the returned length
    // n. If readlink fails, n is -1 and an empty path is converted instead.
    std::wstring ProgramPath() {
        char host[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", host, sizeof host - 1);
        return platform::FromHostPath(std::string(host, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    // Cuts the program path after its last backslash and appends the module's file name, so the
    // module is expected in the program's folder. With no backslash, rfind gives npos and the
    // whole path is kept.
    std::wstring ModulePath() {
        const std::wstring program = ProgramPath();
        return program.substr(0, program.rfind(L'\\')) + L"\\velmora_kernel_module.dll";
    }
};

TEST_F(Modules, LoadFindAndFree) {
    HMODULE module = LoadLibraryW(ModulePath().c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    auto add = reinterpret_cast<AddFunction>(GetProcAddress(module, "VelmoraKernelModuleAdd"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);
    // A missing export gives null and sets ERROR_PROC_NOT_FOUND, which the next line reads before
    // any other call can change it.
    EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

    // The same module by a second load, by name, by an address inside it.
    EXPECT_EQ(LoadLibraryExW(ModulePath().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH), module);
    // Name lookups ignore case, accept the name without its extension, and accept the full path.
    EXPECT_EQ(GetModuleHandleW(L"VELMORA_KERNEL_MODULE.DLL"), module);
    EXPECT_EQ(GetModuleHandleW(L"velmora_kernel_module"), module);
    EXPECT_EQ(GetModuleHandleW(ModulePath().c_str()), module);
    auto marker =
        reinterpret_cast<MarkerFunction>(GetProcAddress(module, "VelmoraKernelModuleMarker"));
    ASSERT_NE(marker, nullptr);
    HMODULE byAddress = nullptr;
    // UNCHANGED_REFCOUNT keeps this lookup from adding a reference. marker() returns an address
    // inside the module, so the handle found must equal the loaded one.
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        static_cast<LPCWSTR>(marker()), &byAddress));
    EXPECT_EQ(byAddress, module);

    wchar_t name[MAX_PATH];
    // The returned count excludes the terminator, so it serves directly as the string length.
    const DWORD length = GetModuleFileNameW(module, name, MAX_PATH);
    EXPECT_EQ(std::wstring(name, length), ModulePath());

    // The load and the second LoadLibraryExW each hold a reference, so two frees are needed and
    // both must succeed.
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(Modules, BareNameIsFoundInTheProgramFolder) {
    // The current folder is elsewhere: only the program's folder holds the module.
    const auto previous = std::filesystem::current_path();
    // The folder is restored on the next line, before the ASSERT, because a failing ASSERT returns
    // from the test and would leave the process in the wrong folder.
    std::filesystem::current_path(machine.Folder());
    HMODULE module = LoadLibraryW(L"velmora_kernel_module.dll");
    std::filesystem::current_path(previous);
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(Modules, MissingModulesAndBadFiles) {
    // Puts a file under C:\Mods that exists but is not a loadable shared object. It is the
    // ERROR_BAD_EXE_FORMAT case; the extensionless name in the same folder gives
    // ERROR_MOD_NOT_FOUND.
    std::filesystem::create_directories(machine.DriveC() + "/Mods");
    {
        std::FILE* f = std::fopen((machine.DriveC() + "/Mods/NotElf.dll").c_str(), "w");
        std::fputs("MZ not a shared object", f);
        std::fclose(f);
    }
    struct Case {
        const wchar_t* name;
        DWORD error;
    } cases[] = {
        {L"velmora-no-such-module.dll", ERROR_MOD_NOT_FOUND},
        {L"C:\\Mods\\missing", ERROR_MOD_NOT_FOUND},
        {L"C:\\Mods\\NotElf.dll", ERROR_BAD_EXE_FORMAT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoadLibraryW(c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Looking up a module that was never loaded does not load it: the call gives null and
    // ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(GetModuleHandleW(L"velmora-no-such-module.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(Modules, ProgramFileNameAndTruncation) {
    const std::wstring program = ProgramPath();
    wchar_t name[MAX_PATH];
    // A null handle means the program itself. The return value is the number of characters copied,
    // so it must equal the path's length.
    ASSERT_EQ(GetModuleFileNameW(nullptr, name, MAX_PATH), program.size());
    EXPECT_EQ(std::wstring(name), program);
    EXPECT_EQ(name[0], L'Z');  // the host root is drive Z

    HMODULE self = GetModuleHandleW(nullptr);
    ASSERT_NE(self, nullptr);
    ASSERT_EQ(GetModuleFileNameW(self, name, MAX_PATH), program.size());
    EXPECT_EQ(std::wstring(name), program);
    HMODULE byAddress = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCWSTR>(&LocalFunction), &byAddress));
    EXPECT_EQ(byAddress, self);

    // The layer itself is a shared object of its own.
    HMODULE layer = nullptr;
    // GetModuleFileNameW's own address lies in the layer's shared object, which must be a module
    // distinct from the program.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCWSTR>(&GetModuleFileNameW), &layer));
    ASSERT_NE(layer, self);
    const DWORD length = GetModuleFileNameW(layer, name, MAX_PATH);
    EXPECT_TRUE(std::wstring(name, length).ends_with(L"velmora_platform.so"))
        << std::wstring(name, length).c_str();
    // Loading a module that the program started with gives that module.
    EXPECT_EQ(LoadLibraryW(name), layer);
    EXPECT_TRUE(FreeLibrary(layer));

    // Truncated, terminated, the buffer size returned.
    wchar_t small[8];
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 8), 8u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::wstring(small), program.substr(0, 7));
}

}  // namespace
