// Without the data component, the methods that give tables give nothing.
#include <fstream>

#include "fileext/lua_file_ext_helper.h"
#include "luabridge/testing/lua_fixture.h"
#include "platform/testing/scoped_machine.h"

namespace {

TEST(FileExtHelperNoDataTest, TableMethodsGiveNothing) {
    platform::testing::ScopedMachine machine;
    std::ofstream(machine.DriveC() + "/ext.txt") << "mp3:1:\n";
    std::ofstream(machine.DriveC() + "/info.txt") << "1\tA\tb";
    ZULRT_ENV env = ZULRT_GetEnv(nullptr);
    ZULRT_RUNTIME runtime = ZULRT_GetRuntime(env, nullptr);
    lua_State* L = ZULRT_GetLuaState(runtime);
    // Only the helper is registered. Nothing calls LoadZuDataDll here, unlike the SetUp of
    // FileExtHelperTest.
    CLuaKelvaneFileExtHelper::Register(env);
    const char* text =
        "local h = ZUGetObject('Velmora.Kelvane.FileExtHelper')\n"
        "assert(h:LoadFileExtData('C:\\\\ext.txt'))\n"
        "assert(h:LoadSoftInfoData('C:\\\\info.txt'))\n"
        "result = select('#', h:GetOpenedSoftList('mp3')) .. select('#', h:GetSoftInfo(1)) .. "
        "select('#', h:GetChildProcessIdList()) .. select('#', h:GetProcessInfo(1))";
    ASSERT_EQ(luaL_loadstring(L, text), 0);
    ASSERT_EQ(ZULRT_LuaCall(L, 0, 0, L"test"), 0);
    lua_getglobal(L, "result");
    // select('#') counts returned values, so each digit is 0 for a method that returned nothing,
    // even though both loads succeeded and the files hold "mp3" and id 1.
    EXPECT_STREQ(lua_tostring(L, -1), "0000");
    lua_pop(L, 1);
    // The runtime is released before the env it was taken from.
    ZULRT_ReleaseRunTime(runtime);
    ZULRT_ReleaseEnv(env);
}

}  // namespace
