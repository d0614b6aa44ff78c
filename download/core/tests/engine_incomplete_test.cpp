// The binding with an engine that lacks its 40th name (set_listen_port): nothing is bound and
// the engine is unloaded again.
#include <gtest/gtest.h>

#include "doubles/binding_support.h"
#include "download/core/engine/engine_api.h"
#include "download/core/engine/engine_commands.h"

DOWNLOAD_BINDING_ENVIRONMENT;

namespace download {
namespace {

TEST(EngineIncompleteTest, BindsNothingAndUnloadsTheEngine) {
    const std::wstring path = std::wstring(testing::kDoublesFolder) + L"\\Strathmere.dll";
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(EngineApi::Instance().Load(), 0);
        EXPECT_FALSE(IsEngineLoaded());
        EXPECT_EQ(EngineApi::Instance().init, nullptr);
        EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
        // The URL library is bound only after the whole engine.
        EXPECT_EQ(EngineHelperApi::Instance().Module(), nullptr);
    }
    auto command = EngineListenPortCommand::Create(1, 2);
    command->Execute();
    EXPECT_FALSE(command->Succeeded());
    EXPECT_EQ(EngineSetListenPort(1, 2), -1);

    // The module lookup above does find a loaded engine.
    platform::unique_module loaded(LoadLibraryW(path.c_str()));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(GetModuleHandleW(path.c_str()), loaded.get());
}

}  // namespace
}  // namespace download
