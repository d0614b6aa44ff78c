// Test support for the engine binding: one machine folder for the whole test program (the
// binding is process-wide), with the program's set of doubles copied to "C:\program" and the
// binding pointed there, and the doubles' call logs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "double_log.h"
#include "download/core/engine/engine_api.h"
#include "platform/testing/scoped_machine.h"

namespace download::testing {

inline constexpr wchar_t kDoublesFolder[] = L"C:\\program";

class BindingEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        machine_ = std::make_unique<platform::testing::ScopedMachine>();
        folder_ = machine_->DriveC() + "/program";
        std::filesystem::create_directories(folder_);
        for (const auto& entry : std::filesystem::directory_iterator(ENGINE_DOUBLES_HOST_DIR)) {
            std::filesystem::copy_file(entry.path(),
                                       folder_ + "/" + entry.path().filename().string());
        }
        SetEngineLibraryFolder(kDoublesFolder);
    }
    void TearDown() override { machine_.reset(); }

    // Host path of the folder the doubles were copied to.
    static const std::string& Folder() { return folder_; }

  private:
    std::unique_ptr<platform::testing::ScopedMachine> machine_;
    static inline std::string folder_;
};

// The call log of a bound double; null when the library is not bound.
inline doubles::Log* LogOf(HMODULE module) {
    if (module == nullptr) {
        return nullptr;
    }
    const auto log = reinterpret_cast<doubles::LogFn>(GetProcAddress(module, "double_log"));
    return log != nullptr ? log() : nullptr;
}

inline doubles::Log* EngineLog() {
    return LogOf(EngineApi::Instance().Module());
}

inline doubles::Log* UrlLog() {
    return LogOf(EngineHelperApi::Instance().Module());
}

}  // namespace download::testing

// Registers the environment before main runs the tests.
#define DOWNLOAD_BINDING_ENVIRONMENT                                             \
    [[maybe_unused]] static ::testing::Environment* const g_bindingEnvironment = \
        ::testing::AddGlobalTestEnvironment(new download::testing::BindingEnvironment)
