// Every event the download manager fires, as the binding names it, times every call that changes
// a task or the manager, made from that event's handler against the real manager and engine
// stand-in, downloading from a loopback server: nothing breaks, the call answers as it would
// just after the event, and the handlers' later calls keep working. The rows come from the
// binding's own event tables and its method tables, so a new event or a new state-changing
// method is in the table (a method without an action row fails the test).
#include "download/lua/tests/support/handler_calls_fixture.h"

namespace download {
namespace {

TEST_F(HandlerCallsTest, EveryEventsHandlerMayMakeEveryCall) {
    HttpTestServer server(
        [](const std::string&, int, int) { return HttpTestServer::File(600000); });
    ASSERT_EQ(Lua(std::string("url = '") + server.Url("/file.bin") + "'"), "");
    ASSERT_EQ(Lua(kHarness), "");
    ASSERT_EQ(Lua("function attachAll() end"), "");

    // Every state-changing method of the task, P2SP task and kernel classes has a row.
    std::string known = "known = {";
    for (const Action& action : kActions) {
        known += std::string("['") + action.method + "'] = true, ";
    }
    ASSERT_EQ(Lua(known + "}"), "");
    ASSERT_EQ(Lua(R"(
        ensure()
        missing = ''
        for _, object in ipairs({cur, base, k}) do
            local index = getmetatable(object).__index
            if type(index) == 'table' then
                for name in pairs(index) do
                    local changes = name:match('^Destroy') or name == 'Start' or name == 'Stop'
                        or name == 'Restart' or name == 'SetFileName' or name == 'SetSavePath'
                        or name == 'SetBackground' or name == 'SetStartedTaskLimit'
                        or name == 'Initialize' or name == 'Uninitialize'
                    if changes and not known[name] then missing = missing .. name .. ' ' end
                end
            end
        end)"),
              "");
    EXPECT_EQ(GlobalText("missing"), "");

    // Each handler is attached once; the action changes per row.
    std::vector<std::string> keys;
    std::string attach = "function attachAll()\n";
    for (const EventTable& table : kEventTables) {
        for (const LuaEventDescriptor* e = table.events; e->name != nullptr; ++e) {
            const std::string key = std::string(table.attach) + "." + Narrow(e->name);
            keys.push_back(key);
            attach += std::string("k:") + table.attach + "('" + Narrow(e->name) +
                      "', function() fire('" + key + "') end)\n";
        }
    }
    ASSERT_EQ(Lua(attach + "end attachAll()"), "");

    for (const Action& action : kActions) {
        SCOPED_TRACE(action.method);
        ASSERT_EQ(Lua(std::string("done, answers, polling = {}, {}, false\n"
                                  "action = function() ") +
                      action.call + " end"),
                  "");
        ASSERT_EQ(Lua("nsteps = #steps"), "");
        const int steps = std::stoi(GlobalText("nsteps"));
        for (int i = 1; i <= steps; ++i) {
            ASSERT_EQ(Lua("step(" + std::to_string(i) + ")"), "");
            ASSERT_EQ(Lua("polled = tostring(polling)"), "");
            if (GlobalText("polled") == "true") {
                // A poll or two of the download brings the detail events.
                ASSERT_EQ(Lua("polling = false"), "");
                platform::testing::PumpUntil(
                    [&] {
                        return Lua("got = tostring(done['AttachTaskStatusDetailEvent."
                                   "StatusDetailChanged'] ~= nil)") == "" &&
                               GlobalText("got") == "true";
                    },
                    std::chrono::milliseconds(5000));
            }
        }
        // The session ends and a new one starts: the last events are fired too.
        ASSERT_EQ(Lua("ensure() k:Uninitialize() ensure()"), "");
        EXPECT_EQ(GlobalText("bad"), "");
        ASSERT_EQ(Lua("bad = ''"), "");
        if (std::string(action.method) == "Uninitialize") {
            // Ending the session from any handler ends it (nested in its own events: S_FALSE).
            ASSERT_EQ(Lua("failed = '' for key, r in pairs(answers) do if r ~= 0 and r ~= 1 then "
                          "failed = failed .. key .. '=' .. r .. ' ' end end"),
                      "");
            EXPECT_EQ(GlobalText("failed"), "");
        }
        // A row whose action ends the session, or stops every download, at the first event
        // may leave the events that follow it unfired: their handlers still ran wherever the
        // events came.
        const std::string method = action.method;
        const bool ends = method == "Uninitialize";
        const bool stopsAll = method == "SetStartedTaskLimit";
        for (const std::string& key : keys) {
            if ((ends && key.rfind("AttachEvent.", 0) != 0) ||
                (stopsAll && key.find("StatusDetail") != std::string::npos)) {
                continue;
            }
            ASSERT_EQ(Lua("got = tostring(done['" + key + "'] ~= nil)"), "");
            EXPECT_EQ(GlobalText("got"), "true") << key << " never fired";
        }
    }
    ASSERT_EQ(Lua("k:Uninitialize()"), "");
}

}  // namespace
}  // namespace download
