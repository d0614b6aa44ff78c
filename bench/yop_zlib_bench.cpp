// The yop zlib routines on 10 MB of text and on 1 MB of zeros, against a plain compress2 /
// uncompress loop with an exactly sized buffer in the same run. Compare the pairs' times for
// the ratios (compress: goal at most 1.1x; decompress: at most 2x, as a short buffer starts the
// decompression over).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>

#include "utility/lua/yop_zlib.h"

namespace {

// About 10 MB of lines whose fields repeat with small moduli, so the text compresses well. The
// loop stops once 10,000,000 characters are reached.
std::string Text() {
    std::string text;
    for (int i = 0; text.size() < 10000000; ++i) {
        text += "Velmora catalogue line " + std::to_string(i) + ": name=package" +
                std::to_string(i % 977) + " version=" + std::to_string(i % 31) + "." +
                std::to_string(i % 7) + " size=" + std::to_string(i * 37 % 100000) + "\n";
    }
    return text;
}

const std::string& Input(int which) {
    static const std::string text = Text();
    // 1,000,000 NUL bytes, a single repeated value.
    static const std::string zeros(1000000, '\0');
    return which == 0 ? text : zeros;
}

// Each input is compressed once with yop's compress on first use and then cached, so both
// decompression benchmarks undo the same data. An empty cache slot means not yet compressed.
const std::string& Packed(int which) {
    static std::string packed[2];
    if (packed[which].empty()) {
        yop::zlib::compress(Input(which).data(), Input(which).size(), packed[which]);
    }
    return packed[which];
}

void Compress_Yop(benchmark::State& state) {
    const std::string& input = Input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // A new string each iteration, so allocation counts here as it does in the reference.
        std::string out;
        if (yop::zlib::compress(input.data(), input.size(), out) != 0) {
            state.SkipWithError("compress failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long>(input.size()));
}

void Compress_Reference(benchmark::State& state) {
    const std::string& input = Input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // compressBound gives the worst-case packed size, so compress2 has room. size then holds
        // the bytes written, and the resize trims to them.
        uLongf size = compressBound(static_cast<uLong>(input.size()));
        std::string out(size, '\0');
        if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(input.data()), input.size(),
                      Z_DEFAULT_COMPRESSION) != Z_OK) {
            state.SkipWithError("compress2 failed");
            break;
        }
        out.resize(size);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long>(input.size()));
}

void Decompress_Yop(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    // Called before the timed loop, so the one-time compression is not measured.
    const std::string& packed = Packed(which);
    for (auto _ : state) {
        std::string out;
        if (yop::zlib::decompress(packed.data(), packed.size(), out) != 0) {
            state.SkipWithError("decompress failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput counts uncompressed bytes, so compress and decompress rates compare directly.
    state.SetBytesProcessed(state.iterations() * static_cast<long>(Input(which).size()));
}

void Decompress_Reference(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const std::string& packed = Packed(which);
    // The original length is known, so one buffer of exactly that size holds the whole output of a
    // single uncompress call.
    const std::size_t size = Input(which).size();
    for (auto _ : state) {
        std::string out(size, '\0');
        // On input this is the capacity of out; uncompress replaces it with the number of bytes it
        // produced.
        uLongf produced = size;
        if (uncompress(reinterpret_cast<Bytef*>(out.data()), &produced,
                       reinterpret_cast<const Bytef*>(packed.data()), packed.size()) != Z_OK) {
            state.SkipWithError("uncompress failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long>(size));
}

// Argument 0: 10 MB of text; 1: 1 MB of zeros.
BENCHMARK(Compress_Yop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Compress_Reference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Decompress_Yop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Decompress_Reference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
