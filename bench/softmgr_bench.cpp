// Software manager queries from Lua: LoadSoftwareByCategoryId (first and a late page) and
// SearchSoftware, each from the Lua call until its Lua function has run, against the same
// statement run straight on the keyed catalogue with every row pushed to Lua as a plain table.
// One generated catalogue of 20,000 programs (two versions each) in 10 categories.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "softmgr/lua_data_classes.h"
#include "softmgr/lua_zu_software_mgr.h"
#include "softmgr/software_mgr.h"
#include "storage/catalogue_database.h"
#include "storage/import/catalogue_builder.h"
#include "storage/import/tests/zip_writer.h"
#include "storage/sqlite_text.h"
#include "zulrt.h"

namespace {

constexpr char kKey[] = "{C4D19E27-5A3B-4e8d-9F06-71B2A8E3D45C}";
// Program i falls in category i % 10 + 1, so category 3 holds 2,000 programs, which is 40 pages of
// 50.
constexpr int kPrograms = 20000;
constexpr int kCategories = 10;
// Page 30 begins at offset (30 - 1) * 50 = 1,450, well inside category 3's 2,000 rows.
constexpr int kLatePage = 30;

// Numbers lines from 1 and ends each with "$$$". Two rows give "1\t<row 0>$$$\n2\t<row 1>$$$\n".
std::string Rows(int count, const std::function<std::string(int)>& row) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += std::to_string(i + 1) + "\t" + row(i) + "$$$\n";
    }
    return text;
}

// The catalogue, the manager and a Lua state with the object registered; made once.
struct World {
    platform::testing::ScopedMachine machine;
    std::wstring dataDir;
    ZULRT_ENV env = nullptr;
    ZULRT_RUNTIME runtime = nullptr;
    lua_State* L = nullptr;
    sqlite3* raw = nullptr;

    // The steps run in order. The folders exist before the build writes into them and before
    // SetFolders names them. The classes are registered before the script looks up the object. The
    // raw connection opens the file the build produced.
    World() {
        dataDir = platform::FromHostPath(machine.DriveC() + "/Data");
        const std::wstring profiles = platform::FromHostPath(machine.DriveC() + "/Profiles");
        SHCreateDirectoryExW(nullptr, dataDir.c_str(), nullptr);
        SHCreateDirectoryExW(nullptr, profiles.c_str(), nullptr);
        storage::testing::ZipEntries entries;
        // Ten category rows, each ending with kPrograms / kCategories, that is 2,000.
        entries.emplace_back("insert_all_softall_category.txt", Rows(kCategories, [](int c) {
                                 return std::to_string(c + 1) + "\tCategory " +
                                        std::to_string(c + 1) + "\t0\t" + std::to_string(c + 1) +
                                        "\t1\t" + std::to_string(kPrograms / kCategories);
                             }));
        // Program i + 1 gets category i % kCategories + 1, so program 3 (i = 2) is in category 3.
        entries.emplace_back("insert_all_software.txt", Rows(kPrograms, [](int i) {
                                 const std::string id = std::to_string(i + 1);
                                 return id + "\tProgram " + id + "\t1033\t0\t" +
                                        std::to_string(i % kCategories + 1) +
                                        "\tP\t0\treg\tpath\tkey\t\t\t\t\tSummary of " + id +
                                        "\thelp\t" + std::to_string(i % 100) +
                                        "\t3\t1\t\t\t\t\thttp://x.invalid/" + id + ".png\t" +
                                        std::to_string(i % 1000) + "\t1";
                             }));
        // Two version rows per program. v = 4 gives program 3 with version 1.0, and v = 5 gives
        // the same program with 1.1.
        entries.emplace_back("insert_all_software_version.txt", Rows(2 * kPrograms, [](int v) {
                                 const int program = v / 2 + 1;
                                 const std::string version = "1." + std::to_string(v % 2);
                                 return std::to_string(v + 1) + "\t" + std::to_string(program) +
                                        "\tProgram " + std::to_string(program) + " " + version +
                                        "\tRelease\t0\t" + version + "\t0\t1\t255\tcid\t1048576\t" +
                                        std::to_string(v % 5000) +
                                        "\thttp://x.invalid/setup.exe\t2026-10-01\tsetup.exe\t"
                                        "setup.exe /S\t1";
                             }));
        const std::wstring zip = platform::FromHostPath(machine.DriveC() + "/catalogue.zip");
        storage::testing::WriteZip(zip, entries);
        std::wstring message;
        // A failed build is only reported on stderr, and setup carries on.
        if (storage::RunCatalogueBuild(dataDir, kKey, zip, 1, message) != 0) {
            std::fprintf(stderr, "build failed: %s\n", platform::WideToUtf8(message).c_str());
        }
        CSoftwareMgr::SetFolders(dataDir, profiles);
        env = ZULRT_GetEnv(nullptr);
        runtime = ZULRT_GetRuntime(env, nullptr);
        L = ZULRT_GetLuaState(runtime);
        CLuaZuSoftwareMgr::Register(env);
        CLuaCategorySoftwareData::Register(env);
        // counted is the callback each query passes. Every answer adds one to the global answers,
        // which LuaQuery watches.
        Run("mgr = ZUGetObject('Velmora.ZuSoftwareMgr') answers = 0 "
            "function counted(m, cookie, count, list) answers = answers + 1 end");

        const std::wstring path = dataDir + L"\\Software.dat";
        storage::OpenDatabaseFile(path.c_str(), &raw);
        // sizeof kKey - 1 leaves the terminating zero out of the key length.
        sqlite3_key(raw, kKey, static_cast<int>(sizeof kKey - 1));
    }
    // Teardown runs in reverse order of setup: the raw connection first, then the manager, then
    // the runtime and the environment.
    ~World() {
        sqlite3_close(raw);
        CSoftwareMgr::Exit();
        ZULRT_ReleaseRunTime(runtime);
        ZULRT_ReleaseEnv(env);
    }
    // Loads the chunk and calls it with no arguments and no results, then empties the stack so
    // each call starts at top 0.
    void Run(const char* text) {
        luaL_loadstring(L, text);
        ZULRT_LuaCall(L, 0, 0, L"bench");
        lua_settop(L, 0);
    }
    // Reads the global answers as an integer and pops it, leaving the stack as it was.
    int Answers() {
        lua_getglobal(L, "answers");
        const int n = static_cast<int>(lua_tointeger(L, -1));
        lua_pop(L, 1);
        return n;
    }
};

// A function-local static, so it is built by whichever benchmark calls it first, before that
// benchmark's timed loop, and destroyed at exit.
World& TheWorld() {
    static World world;
    return world;
}

// The Lua road: call, pump until the function ran.
void LuaQuery(benchmark::State& state, const std::string& call) {
    World& world = TheWorld();
    for (auto _ : state) {
        // Read before the call, so the wait ends as soon as the counter moves past this value.
        const int before = world.Answers();
        world.Run(call.c_str());
        // Messages are pumped until the counter grows. A minute without an answer marks the
        // benchmark as failed and ends its loop.
        if (!platform::testing::PumpUntil([&] { return world.Answers() > before; },
                                          std::chrono::seconds(60))) {
            state.SkipWithError("no answer");
            return;
        }
    }
}

// The straight road: the statement's text with its values bound, rows pushed as tables.
void RawQuery(benchmark::State& state, std::uint32_t statementId,
              const std::function<void(sqlite3_stmt*)>& bind) {
    World& world = TheWorld();
    std::wstring text;
    // The table ends at the entry whose sql is null. If an id occurs more than once, the last
    // match is kept.
    for (const auto* entry = storage::kCatalogueStatements; entry->sql != nullptr; ++entry) {
        if (entry->id == statementId) {
            text = entry->sql;
        }
    }
    // Table names as the catalogue stores them (no table was moved to a versioned copy).
    for (std::size_t at; (at = text.find(L"$:")) != std::wstring::npos;) {
        const std::size_t end = text.find(L'$', at + 2);
        text.replace(at, end - at + 1, text.substr(at + 2, end - at - 2));
    }
    // Converted once, outside the timed loop. Prepare, bind, step and finalize all run in each
    // iteration.
    const std::string sql = platform::WideToUtf8(text);
    for (auto _ : state) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(world.raw, sql.c_str(), -1, &statement, nullptr);
        bind(statement);
        // The result table stays below each row table, so each finished row is stored at -2.
        lua_createtable(world.L, 0, 0);
        int row = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            lua_createtable(world.L, 0, 0);
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                // Text columns are pushed as strings. All other types go through
                // sqlite3_column_double, so integers become numbers and NULL becomes 0.
                if (sqlite3_column_type(statement, c) == SQLITE_TEXT) {
                    lua_pushstring(
                        world.L, reinterpret_cast<const char*>(sqlite3_column_text(statement, c)));
                } else {
                    lua_pushnumber(world.L, sqlite3_column_double(statement, c));
                }
                // Stores the pushed value at index c + 1 of the row table, so Lua sees columns 1
                // to n.
                lua_rawseti(world.L, -2, c + 1);
            }
            // Rows are numbered from 1 in the result table.
            lua_rawseti(world.L, -2, ++row);
        }
        sqlite3_finalize(statement);
        // Drops the result table, so nothing from one iteration remains on the stack for the next.
        lua_settop(world.L, 0);
    }
}

// The same category 3 as the Lua calls. The offset is (page - 1) * 50 with 50 rows a page, so page
// 1 starts at 0 and page 30 at 1,450.
void BindPage(sqlite3_stmt* statement, int page) {
    sqlite3_bind_int(statement, 1, 3);
    sqlite3_bind_int(statement, 2, (page - 1) * 50);
    sqlite3_bind_int(statement, 3, 50);
    sqlite3_bind_int(statement, 4, 12);
}

void BM_LuaCategoryFirstPage(benchmark::State& state) {
    // Asks for category 3, page 1, with counted as the callback.
    LuaQuery(state, "mgr:LoadSoftwareByCategoryId(3, 1, 0, counted, 0)");
}
void BM_RawCategoryFirstPage(benchmark::State& state) {
    RawQuery(state, 4, [](sqlite3_stmt* s) { BindPage(s, 1); });
}
void BM_LuaCategoryLatePage(benchmark::State& state) {
    LuaQuery(state,
             "mgr:LoadSoftwareByCategoryId(3, " + std::to_string(kLatePage) + ", 0, counted, 0)");
}
void BM_RawCategoryLatePage(benchmark::State& state) {
    RawQuery(state, 4, [](sqlite3_stmt* s) { BindPage(s, kLatePage); });
}
void BM_LuaSearch(benchmark::State& state) {
    LuaQuery(state, "mgr:SearchSoftware('Program 123', 1, counted, 0)");
}
void BM_RawSearch(benchmark::State& state) {
    RawQuery(state, 10, [](sqlite3_stmt* s) {
        // The array is static, so SQLITE_STATIC may refer to it. The same text is bound to
        // parameters 1 to 3.
        static const char pattern[] = "%Program 123%";
        for (int i = 1; i <= 3; ++i) {
            sqlite3_bind_text(s, i, pattern, -1, SQLITE_STATIC);
        }
        sqlite3_bind_int(s, 4, 0);
        sqlite3_bind_int(s, 5, 50);
    });
}

// Wall time is used because the Lua path's answer is awaited through the message pump, not only
// computed on the calling thread.
BENCHMARK(BM_LuaCategoryFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawCategoryFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LuaCategoryLatePage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawCategoryLatePage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LuaSearch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
