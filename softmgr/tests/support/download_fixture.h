// Test support: a fresh machine with the Data, Profiles and temporary folders, sockets
// started, a Lua state whose functions record their arguments in the global table `seen`, and
// helpers to script the loopback server's replies.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "luabridge/testing/lua_fixture.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"
#include "utility/tests/support/http_test_server.h"

namespace softmgr::testing {

using zu_test::HttpTestServer;

// answer(name) gives a function that appends "name: arguments" (space-separated) to `seen`.
inline constexpr const char kRecordHelpers[] = R"(
seen = {}
function answer(name)
  return function(...)
    local parts = {}
    for i = 1, select("#", ...) do parts[i] = tostring((select(i, ...))) end
    seen[#seen + 1] = name .. ": " .. table.concat(parts, " ")
  end
end
)";

// Writes the whole HTTP response by hand, with a fixed "X" reason phrase and a Content-Length
// matching the body, so the client can tell where the body ends without the connection closing.
inline HttpTestServer::Reply Body(const std::string& body, int status = 200) {
    HttpTestServer::Reply reply;
    reply.bytes = "HTTP/1.1 " + std::to_string(status) +
                  " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return reply;
}

// The path of a request line ("GET /path HTTP/1.1").
inline std::string RequestPath(const std::string& request) {
    // When the line has no space, `find` gives npos, and adding one wraps to 0, so the whole line
    // is returned.
    const std::size_t start = request.find(' ') + 1;
    return request.substr(start, request.find(' ', start) - start);
}

class DownloadFixture : public LuaFixture {
  protected:
    void SetUp() override {
        LuaFixture::SetUp();
        WSADATA data;
        // Winsock must be started before the loopback servers open sockets. `TearDown` pairs it
        // with `WSACleanup`.
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        for (const char* folder : {"/Data", "/Profiles", "/Temp"}) {
            std::filesystem::create_directories(machine_.DriveC() + folder);
        }
        // Runs after the base set-up, so `seen` and `answer` exist in a fresh state for each test.
        ASSERT_TRUE(Run(kRecordHelpers));
    }
    void TearDown() override {
        WSACleanup();
        LuaFixture::TearDown();
    }

    // Guest paths with a trailing backslash, so file names can be appended directly. `Host` maps
    // the same folders under `machine_.DriveC()`.
    static std::wstring DataDir() { return L"C:\\Data\\"; }
    static std::wstring ProfilesDir() { return L"C:\\Profiles\\"; }
    static std::wstring TempDir() { return L"C:\\Temp\\"; }
    std::string Host(const std::string& relative) const {
        return machine_.DriveC() + "/" + relative;
    }
    std::string ReadHost(const std::string& relative) const {
        std::ifstream in(Host(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool ExistsHost(const std::string& relative) const {
        return std::filesystem::exists(Host(relative));
    }
    // Names the configuration server in config.ini.
    static void SetServer(const std::string& address) {
        // Copies each byte of the address into one wide character.
        const std::wstring wide(address.begin(), address.end());
        WritePrivateProfileStringW(L"ConfigServer", L"Address", wide.c_str(),
                                   (ProfilesDir() + L"config.ini").c_str());
    }

    // Reads `seen[1]` to `seen[#seen]` in order and pops what it pushed, leaving the Lua stack as
    // it found it.
    std::vector<std::string> Seen() {
        std::vector<std::string> lines;
        lua_getglobal(L_, "seen");
        for (int i = 1; i <= static_cast<int>(lua_objlen(L_, -1)); ++i) {
            lua_rawgeti(L_, -1, i);
            lines.emplace_back(lua_tostring(L_, -1));
            lua_pop(L_, 1);
        }
        lua_pop(L_, 1);
        return lines;
    }
    // Pumps messages, because the download completions reach Lua only through the message loop.
    // Gives up after 10 seconds.
    bool WaitSeen(std::size_t count) {
        return platform::testing::PumpUntil([&] { return Seen().size() >= count; },
                                            std::chrono::seconds(10));
    }
    static bool PumpUntil(const std::function<bool()>& condition) {
        return platform::testing::PumpUntil(condition, std::chrono::seconds(10));
    }
    // The values of a Lua expression, as text lines.
    std::string Eval(const std::string& expression) {
        // Wrapping the expression in `describe_all` turns all its values into one string. For
        // example, `Eval("1, nil")` gives "2:1,nil", and a call that returns nothing gives "0:".
        const std::string text = "result = describe_all(" + expression + ")";
        const std::string helper =
            "function describe_all(...) local p = {} for i = 1, select('#', ...) do "
            "p[i] = tostring((select(i, ...))) end return select('#', ...) .. ':' .. "
            "table.concat(p, ',') end";
        // The helper is defined again on every call, so `Eval` works in any state the test has
        // left.
        EXPECT_TRUE(Run(helper.c_str()));
        EXPECT_TRUE(Run(text.c_str())) << expression;
        return GlobalText("result");
    }

    platform::testing::ScopedMachine machine_;
};

}  // namespace softmgr::testing
