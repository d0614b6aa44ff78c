// storage::UnzipFile, as the shell object calls it for downloaded archives (a faulty entry
// skipped), on a generated archive (200 entries, 50 MB) against a bare minizip loop that reads each
// entry in 64 KB pieces and writes it out, in the same run. Reports the ratio of the two times and
// the process's peak resident memory after each. A second archive holds thousands of small entries
// in one folder: its time per entry stays flat as the count grows.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unzip.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "storage/import/unzip_file.h"

namespace {

namespace fs = std::filesystem;

// 200 entries of 50 MiB / 200 = 262144 bytes (256 KiB) each, so the archive holds exactly 50 MiB
// before compression.
constexpr int kEntries = 200;
constexpr std::size_t kEntrySize = 50u * 1024 * 1024 / kEntries;

// The ScopedMachine member is built before this constructor body runs, so DriveC() is already
// usable here even though the member is declared below.
struct Archive {
    Archive() {
        zipPath = machine.DriveC() + "/bench.zip";
        zipFile zip = zipOpen(zipPath.c_str(), APPEND_STATUS_CREATE);
        // A fixed seed makes every run build the same archive.
        std::mt19937 random(7);
        std::vector<char> data(kEntrySize);
        for (int i = 0; i < kEntries; ++i) {
            // Half random bytes, half text: compresses like a typical download.
            for (std::size_t j = 0; j < data.size(); ++j) {
                // Odd offsets get random bytes and even offsets cycle through the lowercase
                // letters.
                data[j] = j % 2 ? static_cast<char>(random()) : static_cast<char>('a' + j % 26);
            }
            const std::string name = "entry" + std::to_string(i) + ".bin";
            zip_fileinfo info{};
            // Deflate at level 1, the fastest compression level.
            zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, 1);
            zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
            zipCloseFileInZip(zip);
        }
        zipClose(zip, nullptr);
        fs::create_directories(machine.DriveC() + "/out");
        fs::create_directories(machine.DriveC() + "/ref");
    }
    platform::testing::ScopedMachine machine;
    std::string zipPath;
};

// Built on first use and shared by all three benchmarks; each calls this before its timed loop, so
// building the archive is never timed.
Archive& TheArchive() {
    static Archive archive;
    return archive;
}

// An archive of `count` small stored entries, all in one folder.
std::string ManyEntriesArchive(const platform::testing::ScopedMachine& machine, int count) {
    const std::string path = machine.DriveC() + "/many" + std::to_string(count) + ".zip";
    // A second call with the same count reuses the file already written.
    if (fs::exists(path)) {
        return path;
    }
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    for (int i = 0; i < count; ++i) {
        const std::string name = "folder/File" + std::to_string(i) + ".txt";
        const std::string data = "entry " + std::to_string(i) + "\n";
        zip_fileinfo info{};
        // Method 0 and level 0 store the entries uncompressed, so the benchmark times per-entry
        // handling rather than inflating.
        zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0);
        zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
        zipCloseFileInZip(zip);
    }
    zipClose(zip, nullptr);
    return path;
}

double PeakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes; it is the
    // process-wide peak and never drops, so a later benchmark's figure includes every earlier
    // one's peak.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Each holds the last iteration's time only; BM_BareMinizipLoop reads both for its ratio, which
// needs BM_UnzipFile to have run first, as the registration order below provides.
double g_unzipSeconds = 0;
double g_referenceSeconds = 0;

void BM_UnzipFile(benchmark::State& state) {
    Archive& archive = TheArchive();
    const std::wstring zip = platform::FromHostPath(archive.zipPath);
    std::wstring error;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // SkipEntry matches the shell object's handling of a faulty entry; the many-entries bench
        // below uses FailArchive.
        if (!storage::UnzipFile(zip.c_str(), L"C:\\out", storage::kDefaultMaxZipEntryBytes,
                                storage::ZipEntryFaults::SkipEntry, error)) {
            state.SkipWithError("UnzipFile failed");
            return;
        }
        g_unzipSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["peak_MB"] = PeakMegabytes();
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kEntries * kEntrySize));
}

void BM_BareMinizipLoop(benchmark::State& state) {
    Archive& archive = TheArchive();
    const std::string folder = archive.machine.DriveC() + "/ref/";
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        unzFile zip = unzOpen(archive.zipPath.c_str());
        for (int more = unzGoToFirstFile(zip); more == UNZ_OK; more = unzGoToNextFile(zip)) {
            char name[260] = {};
            unz_file_info info{};
            unzGetCurrentFileInfo(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
            unzOpenCurrentFile(zip);
            // The reference loop writes into its own ref folder, so its files do not mix with
            // UnzipFile's output in out.
            std::FILE* out = std::fopen((folder + name).c_str(), "wb");
            int read = 0;
            while ((read = unzReadCurrentFile(zip, buffer.data(),
                                              static_cast<unsigned>(buffer.size()))) > 0) {
                std::fwrite(buffer.data(), 1, static_cast<std::size_t>(read), out);
            }
            std::fclose(out);
            unzCloseCurrentFile(zip);
        }
        unzClose(zip);
        g_referenceSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["peak_MB"] = PeakMegabytes();
    if (g_unzipSeconds > 0 && g_referenceSeconds > 0) {
        state.counters["unzip_to_bare_ratio"] = g_unzipSeconds / g_referenceSeconds;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kEntries * kEntrySize));
}

void BM_UnzipManyEntriesInOneFolder(benchmark::State& state) {
    Archive& archive = TheArchive();
    const int count = static_cast<int>(state.range(0));
    const std::wstring zip = platform::FromHostPath(ManyEntriesArchive(archive.machine, count));
    const std::string out = archive.machine.DriveC() + "/many";
    std::wstring error;
    for (auto _ : state) {
        // Clearing the output folder is left out of the timing so every iteration unpacks into an
        // empty folder.
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(out, ec);
        fs::create_directories(out, ec);
        state.ResumeTiming();
        if (!storage::UnzipFile(zip.c_str(), L"C:\\many", storage::kDefaultMaxZipEntryBytes,
                                storage::ZipEntryFaults::FailArchive, error)) {
            state.SkipWithError("UnzipFile failed");
            return;
        }
    }
    // kIsRate divides the entry count by the elapsed seconds and kInvert turns that into seconds
    // per entry: for example 10000 entries in 2 s give 5000 per second, inverted to 0.0002 s.
    state.counters["seconds_per_entry"] = benchmark::Counter(
        static_cast<double>(count) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

// Registered first, so it runs before the large-archive pair.
BENCHMARK(BM_UnzipManyEntriesInOneFolder)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_UnzipFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareMinizipLoop)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
