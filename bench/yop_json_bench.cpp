// JSON decode and encode of about 1 MB (objects, arrays, escaped strings, numbers) between text
// and Lua tables, against nlohmann-json building and writing its own tree on the same document
// in the same run. Compare the pairs' times for the ratios.
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "utility/lua/yop_codec.h"

namespace {

std::string Document() {
    std::string text = "[";
    for (int i = 0; text.size() < 1000000; ++i) {
        if (i > 0) {
            text += ',';
        }
        const std::string n = std::to_string(i);
        text += "{\"id\":" + n + ",\"name\":\"item \\\"" + n +
                "\\\"\\tline\\nnext \\u00e9\",\"score\":" + std::to_string(i * 0.37) +
                ",\"tags\":[\"alpha\",\"beta\",\"gamma/" + n +
                "\"],\"flags\":{\"on\":true,\"off\":false},\"size\":" + std::to_string(i * 1024) +
                "}";
    }
    text += ']';
    return text;
}

const std::string& TheDocument() {
    // Built once and shared, so all four benchmarks work on the same text.
    static const std::string text = Document();
    return text;
}

// Deleter that closes the Lua state when the benchmark function returns.
struct StateClose {
    void operator()(lua_State* L) const { lua_close(L); }
};
using UniqueState = std::unique_ptr<lua_State, StateClose>;

void JsonDecode_Yop(benchmark::State& state) {
    const std::string& text = TheDocument();
    const UniqueState L(luaL_newstate());
    for (auto _ : state) {
        if (yop::encoding::json::decode(L.get(), text.data(), text.size()) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        // Clearing the stack and running a full collection inside the timed loop frees the
        // previous tree. Each decode then starts from a similar heap, and the collection time
        // counts.
        lua_settop(L.get(), 0);
        lua_gc(L.get(), LUA_GCCOLLECT, 0);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void JsonDecode_Nlohmann(benchmark::State& state) {
    const std::string& text = TheDocument();
    for (auto _ : state) {
        nlohmann::json tree = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void JsonEncode_Yop(benchmark::State& state) {
    const std::string& text = TheDocument();
    const UniqueState L(luaL_newstate());
    // Decoded once and untimed; the encode loop then writes the value at stack index 1 in each
    // iteration.
    if (yop::encoding::json::decode(L.get(), text.data(), text.size()) != 0) {
        state.SkipWithError("decode failed");
        return;
    }
    std::string out;
    for (auto _ : state) {
        // clear keeps the string's capacity across iterations.
        out.clear();
        if (yop::encoding::json::encode(L.get(), 1, out) != 0) {
            state.SkipWithError("encode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput is counted on the encoded output of the last iteration, not on the input text.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}

void JsonEncode_Nlohmann(benchmark::State& state) {
    const nlohmann::json tree = nlohmann::json::parse(TheDocument());
    std::string out;
    for (auto _ : state) {
        out = tree.dump();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}

}  // namespace

BENCHMARK(JsonDecode_Yop)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonDecode_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonEncode_Yop)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonEncode_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
