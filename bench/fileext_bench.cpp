// The file-type opener's gzip codec, its Lua methods Gzip / Ungzip and its JPEG thumbnails, each
// against the library doing the same work in the same run. Compare the pairs' times:
// - Codec_Compress / Codec_Decompress against zlib's own gzip stream (window bits 31, the same
//   level and memory level) on 1 MB and 16 MB of text: goal at most 1.1 times;
// - Lua_Gzip / Lua_Ungzip (the whole method called from Lua) against the same: at most 1.5 times;
// - Thumb_Jpeg (a 4000x3000 JPEG into a 200x200 box) against Reference_JpegScaled (libjpeg-turbo
//   decoding the same file at the same DCT scale): at most 1.25 times. Decode_JpegFull and
//   Reference_JpegFull show the full-size decode.
// - Thumb_Bomb (pictures of a few hundred KB that decode into up to a gigabyte of pixels, each
//   into a 48x48 box: GIF frames behind a small first one, a first GIF frame of 8000x8000, PNGs
//   of 16384x16384 and of 8192x8192 interlaced, a JPEG of 8192x8192): peak_MB at most 16 each,
//   however many pixels the file claims.
// - Load_FileExtData (the extension data file: 0 = all ids on one line, 1 = one line per id,
//   2 = one line per id, each followed by 40 empty lines, for 100,000 and 400,000 distinct ids):
//   items_per_second about the same at both sizes, so the load grows in proportion to the file;
//   peak_MB at most about twice file_MB plus what the store keeps (a few MB per 100,000 ids).
// Every benchmark reports peak_MB: how far one run raised the process's resident memory.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fileext/file_ext_data_store.h"
#include "fileext/gzip_codec.h"
#include "fileext/image_decoder.h"
#include "fileext/tests/support/image_files.h"
#include "fileext/thumb_image.h"
#include "platform/testing/scoped_machine.h"
#include "zugraphic.h"
#include "zulrt.h"

namespace {

// Memory

long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return 0;
}

// Large blocks go back to the system when freed, so that each run starts from the same floor.
const int kMmapThreshold = mallopt(M_MMAP_THRESHOLD, 128 * 1024);

// How many MB one call of `work` raised the resident memory above where it stood before.
template <typename Work>
double PeakMb(Work&& work) {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark back to the current
    const long before = StatusKb("VmRSS");
    work();
    return static_cast<double>(StatusKb("VmHWM") - before) / 1024.0;
}

// Gzip

std::string Text(std::size_t size) {
    std::string text;
    text.reserve(size + 200);
    std::uint32_t x = 12345;
    for (int i = 0; text.size() < size; ++i) {
        x = x * 1103515245u + 12345u;
        text += "ext" + std::to_string(x >> 24 & 0x3F) + ":" + std::to_string(100 + i % 977) + ":" +
                std::to_string(1000 + (x >> 8) % 9000) + ": software " +
                std::to_string(i * 37 % 100000) + " opens files of this type\n";
    }
    text.resize(size);
    return text;
}

const std::string& Input(int megabytes) {
    static const std::string small = Text(1u << 20);
    static const std::string large = Text(16u << 20);
    return megabytes == 1 ? small : large;
}

// zlib's own gzip member of the text.
bool ZlibGzip(const std::string& text, std::string& out) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return false;
    }
    gz_header header{};
    header.time = 1700000000;
    header.os = 3;
    deflateSetHeader(&stream, &header);
    out.resize(deflateBound(&stream, text.size()) + 32);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const bool ok = deflate(&stream, Z_FINISH) == Z_STREAM_END;
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return ok;
}

bool ZlibGunzip(const std::string& member, std::string& out) {
    z_stream stream{};
    if (inflateInit2(&stream, 31) != Z_OK) {
        return false;
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    stream.avail_in = static_cast<uInt>(member.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const bool ok = inflate(&stream, Z_FINISH) == Z_STREAM_END;
    inflateEnd(&stream);
    return ok;
}

const std::string& Member(int megabytes) {
    static std::string members[2];
    std::string& member = members[megabytes == 1 ? 0 : 1];
    if (member.empty()) {
        ZlibGzip(Input(megabytes), member);
    }
    return member;
}

void Reference_Compress(benchmark::State& state) {
    const std::string& input = Input(static_cast<int>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        if (!ZlibGzip(input, out)) {
            state.SkipWithError("deflate failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
    state.counters["ratio"] = static_cast<double>(input.size()) / static_cast<double>(out.size());
    state.counters["peak_MB"] = PeakMb([&] {
        std::string fresh;
        ZlibGzip(input, fresh);
    });
}

void Codec_Compress(benchmark::State& state) {
    const std::string& input = Input(static_cast<int>(state.range(0)));
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    GzipCodec codec;
    auto compress = [&](std::vector<unsigned char>& out) {
        out.resize(GzipCodec::FirstBufferSize(input.size()));
        std::size_t size = out.size();
        codec.Reset();
        return codec.Compress(bytes, input.size(), out.data(), size, true, true, 1700000000);
    };
    std::vector<unsigned char> out;
    for (auto _ : state) {
        if (compress(out) <= 0) {
            state.SkipWithError("Compress failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
    state.counters["peak_MB"] = PeakMb([&] {
        std::vector<unsigned char> fresh;
        compress(fresh);
    });
}

void Reference_Decompress(benchmark::State& state) {
    const int megabytes = static_cast<int>(state.range(0));
    const std::string& member = Member(megabytes);
    std::string out(Input(megabytes).size(), '\0');
    for (auto _ : state) {
        if (!ZlibGunzip(member, out)) {
            state.SkipWithError("inflate failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
    state.counters["peak_MB"] = PeakMb([&] {
        std::string fresh(Input(megabytes).size(), '\0');
        ZlibGunzip(member, fresh);
    });
}

void Codec_Decompress(benchmark::State& state) {
    const int megabytes = static_cast<int>(state.range(0));
    const std::string& member = Member(megabytes);
    const std::size_t expected = Input(megabytes).size();
    GzipCodec codec;
    auto decompress = [&](std::vector<unsigned char>& out) {
        out.resize(expected + 1);
        std::size_t size = expected;
        codec.Reset();
        return codec.Decompress(reinterpret_cast<const unsigned char*>(member.data()),
                                member.size(), out.data(), size, true, true);
    };
    std::vector<unsigned char> out;
    for (auto _ : state) {
        if (decompress(out) != static_cast<long>(expected)) {
            state.SkipWithError("Decompress failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(expected));
    state.counters["peak_MB"] = PeakMb([&] {
        std::vector<unsigned char> fresh;
        decompress(fresh);
    });
}

// One Lua state with the object, the inputs as globals and a function per method.
struct LuaFixture {
    LuaFixture() {
        env = ZULRT_GetEnv(nullptr);
        runtime = ZULRT_GetRuntime(env, nullptr);
        L = ZULRT_GetLuaState(runtime);
        CLuaMarrowbyGzip::Register(env);
        for (int megabytes : {1, 16}) {
            const std::string suffix = std::to_string(megabytes);
            lua_pushlstring(L, Input(megabytes).data(), Input(megabytes).size());
            lua_setglobal(L, ("Text" + suffix).c_str());
            lua_pushlstring(L, Member(megabytes).data(), Member(megabytes).size());
            lua_setglobal(L, ("Member" + suffix).c_str());
        }
        luaL_dostring(L, R"(
            local gz = ZUGetObject('Velmora.Marrowby.gzip')
            function Gzip(text) local n, bytes = gz:Gzip(text, #text) return n end
            function Ungzip(member) local n, bytes = gz:Ungzip(member, #member) return n end
        )");
    }
    ~LuaFixture() {
        ZULRT_ReleaseRunTime(runtime);
        ZULRT_ReleaseEnv(env);
    }
    // The function's result on the global input, or -1 when the call fails.
    double Call(const char* function, const std::string& global) {
        lua_getglobal(L, function);
        lua_getglobal(L, global.c_str());
        double result = -1;
        if (lua_pcall(L, 1, 1, 0) == 0) {
            result = lua_tonumber(L, -1);
        }
        lua_settop(L, 0);
        lua_gc(L, LUA_GCCOLLECT, 0);
        return result;
    }
    ZULRT_ENV env = nullptr;
    ZULRT_RUNTIME runtime = nullptr;
    lua_State* L = nullptr;
};

LuaFixture& Lua() {
    static LuaFixture fixture;
    return fixture;
}

void Lua_Gzip(benchmark::State& state) {
    const int megabytes = static_cast<int>(state.range(0));
    const std::string global = "Text" + std::to_string(megabytes);
    LuaFixture& lua = Lua();
    for (auto _ : state) {
        if (lua.Call("Gzip", global) <= 0) {
            state.SkipWithError("Gzip failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(Input(megabytes).size()));
    state.counters["peak_MB"] = PeakMb([&] { lua.Call("Gzip", global); });
}

void Lua_Ungzip(benchmark::State& state) {
    const int megabytes = static_cast<int>(state.range(0));
    const std::string global = "Member" + std::to_string(megabytes);
    LuaFixture& lua = Lua();
    for (auto _ : state) {
        if (lua.Call("Ungzip", global) != static_cast<double>(Input(megabytes).size())) {
            state.SkipWithError("Ungzip failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(Input(megabytes).size()));
    state.counters["peak_MB"] = PeakMb([&] { lua.Call("Ungzip", global); });
}

// JPEG thumbnails

constexpr int kPhotoWidth = 4000;
constexpr int kPhotoHeight = 3000;
constexpr int kBox = 200;
constexpr unsigned kDctScale = 8;  // 4000x3000 at 1/8 (500x375) still covers 200x150

// A photo-like picture: smooth gradients with some noise, quality 90.
std::vector<std::uint8_t> Photo() {
    std::uint32_t x = 1;
    return image_files::JpegOf(kPhotoWidth, kPhotoHeight, 90, [&](std::uint8_t* row, int y) {
        for (int i = 0; i < kPhotoWidth; ++i) {
            x = x * 1103515245u + 12345u;
            const int noise = static_cast<int>(x >> 28);
            row[i * 3] = static_cast<std::uint8_t>((i / 16 + noise) & 0xFF);
            row[i * 3 + 1] = static_cast<std::uint8_t>((y / 12 + noise) & 0xFF);
            row[i * 3 + 2] = static_cast<std::uint8_t>(((i + y) / 28 + noise) & 0xFF);
        }
    });
}

struct PhotoFixture {
    PhotoFixture() {
        const std::vector<std::uint8_t> bytes = Photo();
        hostPath = machine.DriveC() + "/photo.jpg";
        std::ofstream(hostPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        fileBytes = bytes.size();
    }
    platform::testing::ScopedMachine machine;
    std::string hostPath;
    const std::wstring path = L"C:\\photo.jpg";
    std::size_t fileBytes = 0;
};

PhotoFixture& ThePhoto() {
    static PhotoFixture fixture;
    return fixture;
}

// libjpeg-turbo alone: the file read and decoded at 1/scale into BGRA rows.
bool ReferenceDecode(const std::string& hostPath, unsigned scale, std::vector<std::uint8_t>& out) {
    std::ifstream file(hostPath, std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.tellg()));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()))) {
        return false;
    }
    jpeg_decompress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    info.scale_num = 1;
    info.scale_denom = scale;
    info.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&info);
    const std::size_t stride = static_cast<std::size_t>(info.output_width) * 4;
    out.resize(stride * info.output_height);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.data() + info.output_scanline * stride;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

void Reference_JpegScaled(benchmark::State& state) {
    PhotoFixture& photo = ThePhoto();
    for (auto _ : state) {
        std::vector<std::uint8_t> out;  // a fresh picture each time, as the decoder makes
        if (!ReferenceDecode(photo.hostPath, kDctScale, out)) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["file_MB"] = static_cast<double>(photo.fileBytes) / (1 << 20);
    state.counters["peak_MB"] = PeakMb([&] {
        std::vector<std::uint8_t> fresh;
        ReferenceDecode(photo.hostPath, kDctScale, fresh);
    });
}

void Thumb_Jpeg(benchmark::State& state) {
    PhotoFixture& photo = ThePhoto();
    ThumbImageCreater creater;
    auto thumb = [&] {
        ZU_BITMAP bitmap = nullptr;
        long width = 0;
        long height = 0;
        const HRESULT result =
            creater.GetThumb(photo.path.c_str(), kBox, kBox, &bitmap, &width, &height);
        if (bitmap != nullptr) {
            ZU_ReleaseBitmap(bitmap);
        }
        return result == S_OK && width == kBox && height == kBox * 3 / 4;
    };
    for (auto _ : state) {
        if (!thumb()) {
            state.SkipWithError("GetThumb failed");
            break;
        }
    }
    state.counters["peak_MB"] = PeakMb(thumb);
}

void Reference_JpegFull(benchmark::State& state) {
    PhotoFixture& photo = ThePhoto();
    for (auto _ : state) {
        std::vector<std::uint8_t> out;  // a fresh picture each time, as the decoder makes
        if (!ReferenceDecode(photo.hostPath, 1, out)) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["peak_MB"] = PeakMb([&] {
        std::vector<std::uint8_t> fresh;
        ReferenceDecode(photo.hostPath, 1, fresh);
    });
}

void Decode_JpegFull(benchmark::State& state) {
    PhotoFixture& photo = ThePhoto();
    auto decode = [&] {
        DecodedImage image;
        int width = 0;
        int height = 0;
        return DecodeImage(photo.path, kPhotoWidth, kPhotoHeight, image, width, height) ==
                   DecodeResult::kOk &&
               image.width == kPhotoWidth;
    };
    for (auto _ : state) {
        if (!decode()) {
            state.SkipWithError("DecodeImage failed");
            break;
        }
    }
    state.counters["peak_MB"] = PeakMb(decode);
}

// Picture bombs

constexpr int kBombBox = 48;

struct Bomb {
    const char* name;
    std::vector<std::uint8_t> (*make)();
};

const image_files::Colour kBombColour{30, 160, 220};

const Bomb kBombs[] = {
    {"gif_later_frames",
     [] {
         return image_files::GifOf(48, 48, kBombColour,
                                   {{0, 0, 48, 48, 0},
                                    {0, 0, 4096, 4096, 1},
                                    {0, 0, 4096, 4096, 1},
                                    {0, 0, 4096, 4096, 1}});
     }},
    {"gif_first_frame_8000",
     [] {
         return image_files::GifOf(48, 48, kBombColour, {{0, 0, 8000, 8000, 0}});
     }},
    {"png_16384", [] { return image_files::PngFilled(16384, 16384, kBombColour, false); }},
    {"png_8192_interlaced", [] { return image_files::PngFilled(8192, 8192, kBombColour, true); }},
    {"jpeg_8192",
     [] {
         return image_files::JpegOf(
             8192, 8192, 50, [](std::uint8_t* row, int) { std::memset(row, 0x80, 8192 * 3); });
     }},
};

// Argument: the index of the bomb.
void Thumb_Bomb(benchmark::State& state) {
    const Bomb& bomb = kBombs[state.range(0)];
    platform::testing::ScopedMachine machine;
    const std::vector<std::uint8_t> bytes = bomb.make();
    image_files::Save(machine.DriveC() + "/bomb", bytes);
    ThumbImageCreater creater;
    HRESULT result = E_FAIL;
    auto thumb = [&] {
        ZU_BITMAP bitmap = nullptr;
        long width = 0;
        long height = 0;
        result = creater.GetThumb(L"C:\\bomb", kBombBox, kBombBox, &bitmap, &width, &height);
        if (bitmap != nullptr) {
            ZU_ReleaseBitmap(bitmap);
        }
    };
    for (auto _ : state) {
        thumb();
    }
    state.SetLabel(std::string(bomb.name) + (result == S_OK ? " thumbnail" : " refused"));
    state.counters["file_KB"] = static_cast<double>(bytes.size()) / 1024;
    state.counters["peak_MB"] = PeakMb(thumb);
}

// File-type data

void Load_FileExtData(benchmark::State& state) {
    const auto shape = state.range(0);
    const bool oneLine = shape == 0;
    const auto ids = static_cast<int>(state.range(1));
    platform::testing::ScopedMachine machine;
    std::string text = oneLine ? "ext:" : "";
    for (int id = 0; id < ids; ++id) {
        text += oneLine ? std::to_string(id) + ":" : "ext:" + std::to_string(id) + ":\n";
        if (shape == 2) {
            text.append(40, '\n');
        }
    }
    std::ofstream(machine.DriveC() + "/ext.txt", std::ios::binary) << text;
    FileExtDataStore store;
    for (auto _ : state) {
        if (!store.LoadFileExtData("C:\\ext.txt") ||
            store.GetOpenedSoftList("ext")->size() != static_cast<std::size_t>(ids)) {
            state.SkipWithError("load failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * ids);
    state.SetLabel(oneLine ? "one line" : shape == 1 ? "one line per id" : "40 empty lines per id");
    state.counters["file_MB"] = static_cast<double>(text.size()) / (1 << 20);
    state.counters["peak_MB"] = PeakMb([&] {
        FileExtDataStore fresh;
        fresh.LoadFileExtData("C:\\ext.txt");
    });
}

// Argument: megabytes of text.
BENCHMARK(Reference_Compress)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(Codec_Compress)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(Lua_Gzip)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference_Decompress)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(Codec_Decompress)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(Lua_Ungzip)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference_JpegScaled)->Unit(benchmark::kMillisecond);
BENCHMARK(Thumb_Jpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference_JpegFull)->Unit(benchmark::kMillisecond);
BENCHMARK(Decode_JpegFull)->Unit(benchmark::kMillisecond);
BENCHMARK(Load_FileExtData)
    ->ArgsProduct({{0, 1, 2}, {100000, 400000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(Thumb_Bomb)->DenseRange(0, std::size(kBombs) - 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
