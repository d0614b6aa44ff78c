// GetTableFromFile of "Velmora.Software.BufferParse.Obj" on a generated 10 MB file (100,000
// records of 8 fields, the first typed "int") against Lua code that builds the same table from
// the same bytes with string.find, in the same Lua state. Compare the two times for the ratio;
// each reports the Lua heap its table takes and the process's peak memory (run one at a time
// with --benchmark_filter to see each one's peak).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "platform/testing/scoped_machine.h"
#include "product/buffer_parse.h"
#include "zufs.h"
#include "zulrt.h"

namespace {

// BuildTable walks s with string.find for the next tab or newline, takes the text before it as a
// field, turns each record's first field into a number (0 when tonumber fails), and on a newline
// appends the record to t and starts a new one. Text after the last separator is dropped. For
// example, "7\tab\n" gives {{7, "ab"}}.
const char kReference[] = R"(
function BuildTable(s)
    local t, n = {}, 0
    local record, m = {}, 0
    local pos = 1
    local find, sub, byte = string.find, string.sub, string.byte
    while true do
        local i = find(s, "[\t\n]", pos)
        if not i then break end
        m = m + 1
        local field = sub(s, pos, i - 1)
        if m == 1 then field = tonumber(field) or 0 end
        record[m] = field
        if byte(s, i) == 10 then
            n = n + 1
            t[n] = record
            record, m = {}, 0
        end
        pos = i + 1
    end
    return t
end
)";

// ru_maxrss is taken as KiB and divided by 1024 to give MiB. It is the peak over the whole
// process, so a benchmark run after another also reports the earlier one's peak.
double MaxRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Each record is one line of 8 tab-separated fields whose first is 100000 + r, so its number is
// always numeric. Every line ends in a newline, so BuildTable keeps all 100,000 records. The same
// bytes go both to the file and to the Lua global Bytes, so both sides parse identical input.
struct Fixture {
    Fixture() {
        std::string bytes;
        bytes.reserve(10'500'000);
        for (int r = 0; r < 100'000; ++r) {
            bytes += std::to_string(100000 + r);
            bytes += "\tSoftware name ";
            bytes += std::to_string(r);
            bytes += "\t12.3.4\t2024-05-01\thttp://example.invalid/";
            bytes += std::to_string(r);
            bytes += "\tcategory\t\xe4\xb8\xad\xe6\x96\x87 text\t";
            bytes += std::to_string(r % 97);
            bytes += "\n";
        }
        // The file is written under the machine's drive C on the host side, so the parser reaches
        // it as C:\data.txt.
        std::ofstream(machine.DriveC() + "/data.txt", std::ios::binary) << bytes;
        size = bytes.size();
        ZUFS_Init();
        env = ZULRT_GetEnv(nullptr);
        runtime = ZULRT_GetRuntime(env, nullptr);
        L = ZULRT_GetLuaState(runtime);
        CBufferParse::Register(env);
        // This defines the global BuildTable. Parse is fetched only after Register, which makes
        // the object available to ZUGetObject.
        luaL_dostring(L, kReference);
        lua_pushlstring(L, bytes.data(), bytes.size());
        lua_setglobal(L, "Bytes");
        luaL_dostring(L, "Parse = ZUGetObject('Velmora.Software.BufferParse.Obj')");
    }
    ~Fixture() {
        ZULRT_ReleaseRunTime(runtime);
        ZULRT_ReleaseEnv(env);
    }
    platform::testing::ScopedMachine machine;
    ZULRT_ENV env = nullptr;
    ZULRT_RUNTIME runtime = nullptr;
    lua_State* L = nullptr;
    std::size_t size = 0;
};

// The function-local static builds the file and the Lua state once, on first use, and both
// benchmarks share them.
Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

void Run(benchmark::State& state, const char* call) {
    Fixture& f = TheFixture();
    // A full collection first keeps leftovers from fixture setup or an earlier benchmark out of
    // the baseline. LUA_GCCOUNT returns KiB, so dividing by 1024 gives MiB.
    lua_gc(f.L, LUA_GCCOLLECT, 0);
    const double heapBefore = lua_gc(f.L, LUA_GCCOUNT, 0) / 1024.0;
    double tableMb = 0;
    for (auto _ : state) {
        luaL_dostring(f.L, call);
        state.PauseTiming();
        // This is read with T still referenced, so the difference from the baseline is about the
        // size of the new table plus any garbage the call left uncollected.
        tableMb = lua_gc(f.L, LUA_GCCOUNT, 0) / 1024.0 - heapBefore;
        // The assert checks 100,000 records of 8 fields with a numeric first field. Setting T to
        // nil and collecting then returns the heap to the baseline before the next timed call.
        luaL_dostring(f.L,
                      "assert(#T == 100000 and #T[1] == 8 and type(T[1][1]) == 'number') T = nil");
        lua_gc(f.L, LUA_GCCOLLECT, 0);
        state.ResumeTiming();
    }
    // Reporting each iteration's file size as bytes processed lets the output show the input rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
    state.counters["lua_table_MB"] = tableMb;
    state.counters["peak_rss_MB"] = MaxRssMb();
}

void GetTableFromFile(benchmark::State& state) {
    // In C++, "\\\\" puts two backslashes in the Lua source, which the Lua string reads as one.
    // {'int'} types the first field so it comes back as a number.
    Run(state, "T = Parse:GetTableFromFile('C:\\\\data.txt', {'int'})");
}
BENCHMARK(GetTableFromFile)->Unit(benchmark::kMillisecond);

void LuaStringFind(benchmark::State& state) {
    Run(state, "T = BuildTable(Bytes)");
}
BENCHMARK(LuaStringFind)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
