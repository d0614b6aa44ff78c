// A Lua state over the real download manager: a fresh machine folder with the given folders
// under drive C:, the database library and the engine stand-in from the program folder, and
// the download binding registered. Stage and PumpUntilSet serve scripts that record what they
// found wrong in the global `bad`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

#include "download/core/engine/engine_api.h"
#include "download/core/taskdb/command_hub.h"
#include "download/core/taskdb/sqlite_api.h"
#include "download/core/tasks/tessary.h"
#include "download/lua/tessary_exports.h"
#include "luabridge/testing/lua_fixture.h"
#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"

namespace download::testing {

class RealManagerFixture : public LuaFixture {
  protected:
    explicit RealManagerFixture(std::initializer_list<const char*> folders = {"/data"}) {
        for (const char* folder : folders) {
            std::filesystem::create_directories(machine_.DriveC() + folder);
        }
        SqliteApi::Instance().SetLibraryFolder(platform::FromHostPath(VELMORA_PROGRAM_HOST_DIR));
        SqliteApi::Instance().Load();
        SetEngineLibraryFolder(platform::FromHostPath(VELMORA_PROGRAM_HOST_DIR));
    }
    void SetUp() override {
        LuaFixture::SetUp();
        ZU_DKLH_RegisterToEnv(env_);
    }
    // Runs a stage of the script and reports what it found wrong.
    void Stage(const char* script) {
        ASSERT_TRUE(Run(script)) << (Errors().empty() ? "" : Errors().back().message);
        EXPECT_EQ(GlobalText("bad"), "");
        ASSERT_TRUE(Run("bad = ''"));
    }
    // Pumps this thread's messages until the Lua global `name` is set.
    bool PumpUntilSet(const char* name,
                      std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
        const std::string test = std::string("set = tostring(") + name + " ~= nil)";
        const bool set = platform::testing::PumpUntil(
            [&] { return Run(test.c_str()) && GlobalText("set") == "true"; }, wait);
        for (const auto& error : Errors()) {
            ADD_FAILURE() << error.message;
        }
        return set;
    }

    // Runs a script; a Lua error fails the test.
    bool Lua(const std::string& script) {
        const bool ran = Run(script.c_str());
        if (!ran) {
            ADD_FAILURE() << (Errors().empty() ? "" : Errors().back().message);
        }
        return ran;
    }
    // Pumps this thread's messages until the Lua expression `condition` is true.
    bool PumpUntilTrue(const std::string& condition,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
        return platform::testing::PumpUntil(
            [&] {
                return Run(("ok = tostring(" + condition + ")").c_str()) &&
                       GlobalText("ok") == "true";
            },
            wait);
    }

    // The process's manager, which the binding's kernel object works on.
    static CTessary& Manager() {
        platform::com_ptr<ITessary> kernel;
        ZU_DKLH_GetTessary(kernel.put());
        return *static_cast<CTessary*>(kernel.get());
    }
    // Pumps until every command the manager put on its queues (engine steps, task-file
    // writes, loads) is answered and its answer applied: nothing asked so far is on its way.
    static bool Answered(std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
        CommandHub& hub = Manager().Hub();
        return platform::testing::PumpUntil(
            [&] {
                return !hub.HasCommandOfKind(kEngineQueueId) &&
                       !hub.HasCommandOfKind(kTaskDbQueueId);
            },
            wait);
    }
    // Pumps until the manager's tick has run once more (its own timer, while a session is
    // open: without one nothing ticks), and then until what that tick asked is answered.
    static bool TickedAndAnswered() {
        if (!Manager().SessionOpen()) {
            return Answered();
        }
        auto ticks = std::make_shared<int>(0);
        Manager().SetTickSource([ticks] {
            ++*ticks;
            return GetTickCount();
        });
        const bool ticked = platform::testing::PumpUntil([&] { return *ticks > 0; },
                                                         std::chrono::milliseconds(10000));
        Manager().SetTickSource([] { return GetTickCount(); });
        return ticked && Answered();
    }

    platform::testing::ScopedMachine machine_;
};

}  // namespace download::testing
