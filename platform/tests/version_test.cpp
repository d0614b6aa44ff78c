/*
 * Tests reading version resources through GetFileVersionInfoSizeW, GetFileVersionInfoW and
 * VerQueryValueW. The inputs are PE files built by the test support, a probe program with a
 * generated resource, and files that have no version. A final test drives the lower-level resource
 * readers with crafted section bytes. VersionBlock performs the size-then-read sequence that
 * callers use, then answers queries for the fixed part and for strings of the first translation.
 * Each test opens a ScopedMachine and writes its files under that machine's drive C. The last test
 * passes directories that share entries through a CountingSource and checks that output and read
 * counts stay within limits derived from the file size.
 */
#include "platform/version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cwchar>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine.h"
#include "platform/posix/internal/icon_sources.h"
#include "platform/posix/internal/version_resource.h"
#include "platform/testing/pe_builder.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

// The version block of a file, read the way callers do (size, then twice that buffer).
struct VersionBlock {
    // Empty whenever either call failed, which is exactly what ok() tests.
    std::vector<BYTE> data;
    // GetLastError from the failing call, printed in assertion messages.
    DWORD error = 0;

    explicit VersionBlock(const std::wstring& file) {
        // Starts nonzero so the check below shows the call writes 0 into the handle.
        DWORD handle = 7;
        const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
        EXPECT_EQ(handle, 0u);
        if (size == 0) {
            error = GetLastError();
            return;
        }
        // Twice the reported size, so the read is also tested with a buffer larger than it needs.
        data.resize(size * 2);
        if (!GetFileVersionInfoW(file.c_str(), 0, static_cast<DWORD>(data.size()), data.data())) {
            error = GetLastError();
            // Cleared so ok() reports the failure even if the buffer was allocated.
            data.clear();
        }
    }
    bool ok() const { return !data.empty(); }

    // The root query "\\" names the fixed part. A length other than sizeof(VS_FIXEDFILEINFO)
    // counts as absent, so callers get null rather than a short struct.
    const VS_FIXEDFILEINFO* Fixed() const {
        void* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(data.data(), L"\\", &value, &length) ||
            length != sizeof(VS_FIXEDFILEINFO)) {
            return nullptr;
        }
        return static_cast<const VS_FIXEDFILEINFO*>(value);
    }
    // The string of the first translation, as the callers build its block name.
    std::wstring String(const wchar_t* name, UINT* length = nullptr) const {
        void* value = nullptr;
        UINT size = 0;
        // The Translation value holds (language, code page) WORD pairs. Fewer than 4 bytes means
        // not even one pair.
        if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &size) ||
            size < 4) {
            return L"<no translation>";
        }
        const WORD* pair = static_cast<const WORD*>(value);
        wchar_t block[128];
        // The pair is printed as eight lowercase hex digits. For example, 0x0409 and 1200 (0x04b0)
        // give \StringFileInfo\040904b0\CompanyName.
        std::swprintf(block, 128, L"\\StringFileInfo\\%04x%04x\\%ls", pair[0], pair[1], name);
        wchar_t* text = nullptr;
        if (!VerQueryValueW(data.data(), block, reinterpret_cast<void**>(&text), &size)) {
            return L"<missing>";
        }
        // The size VerQueryValueW returns for a string counts characters, terminator included.
        if (length != nullptr)
            *length = size;
        return text;
    }
};

std::wstring WindowsPath(const std::string& host) {
    return platform::FromHostPath(host);
}

// Each file is built twice, as PE32 and as PE32+. Its strings include multi-byte UTF-8 text and an
// empty value.
TEST(VersionInfo, PeFilesBuiltByTheTestSupport) {
    platform::testing::ScopedMachine machine;
    for (bool plus : {false, true}) {
        platform::testing::PeVersionInfo info;
        info.pe32Plus = plus;
        info.fileVersion = "2.7.1828.65535";
        info.productVersion = "2.7.0.0";
        // A fileType of 2 must come back as VFT_DLL.
        info.fileType = 2;
        info.strings = {{"CompanyName", "Velmora \xe4\xb8\xad\xe6\x96\x87 Ltd"},
                        {"ProductName", "Emoji \xf0\x9f\x98\x80 product"},
                        {"FileVersion", "2.7.1828.65535"},
                        {"Comments", ""}};
        platform::testing::BuildPeWithVersion(machine.DriveC() + "/Program Files/App/app.dll",
                                              info);

        VersionBlock block(L"C:\\Program Files\\App\\app.dll");
        ASSERT_TRUE(block.ok()) << "PE32+ " << plus << " error " << block.error;
        const VS_FIXEDFILEINFO* fixed = block.Fixed();
        ASSERT_NE(fixed, nullptr);
        EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
        EXPECT_EQ(fixed->dwFileVersionMS, 0x00020007u);
        // A version a.b.c.d packs as (a<<16)|b and (c<<16)|d. So 2.7 is 0x00020007 and 1828.65535
        // is 0x0724FFFF.
        EXPECT_EQ(fixed->dwFileVersionLS, (1828u << 16) | 65535u);
        EXPECT_EQ(fixed->dwProductVersionMS, 0x00020007u);
        EXPECT_EQ(fixed->dwProductVersionLS, 0u);
        EXPECT_EQ(fixed->dwFileType, VFT_DLL);

        UINT length = 0;
        EXPECT_EQ(block.String(L"CompanyName", &length), L"Velmora \x4e2d\x6587 Ltd");
        // "Velmora " is 8 characters, the two escaped ones 2, and " Ltd" 4, which makes 14 plus
        // the terminator.
        EXPECT_EQ(length, 15u);  // characters with the terminator
        // The lowercase key still finds ProductName, so string lookup ignores case.
        EXPECT_EQ(block.String(L"productname"), L"Emoji \x1F600 product");
        EXPECT_EQ(block.String(L"FileVersion"), L"2.7.1828.65535");
        EXPECT_EQ(block.String(L"Comments"), L"");
        EXPECT_EQ(block.String(L"LegalCopyright"), L"<missing>");

        void* value = nullptr;
        UINT size = 0;
        ASSERT_TRUE(
            VerQueryValueW(block.data.data(), L"\\VarFileInfo\\Translation", &value, &size));
        EXPECT_EQ(size, 4u);
        // The builder writes one translation: language 0x0409, code page 1200.
        EXPECT_EQ(static_cast<const WORD*>(value)[0], 0x0409);
        EXPECT_EQ(static_cast<const WORD*>(value)[1], 1200);
        // A language the file lacks makes the query fail and sets the length to 0.
        EXPECT_FALSE(VerQueryValueW(block.data.data(), L"\\StringFileInfo\\04070000\\CompanyName",
                                    &value, &size));
        EXPECT_EQ(size, 0u);
    }
}

TEST(VersionInfo, ElfProgramWithGeneratedResource) {
    platform::testing::ScopedMachine machine;
    // VELMORA_VERSION_PROBE is a host path, converted to the Windows form the API takes. The
    // program it names is not a PE file, yet its resource reads through the same calls.
    VersionBlock block(WindowsPath(VELMORA_VERSION_PROBE));
    ASSERT_TRUE(block.ok()) << block.error;
    const VS_FIXEDFILEINFO* fixed = block.Fixed();
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00030001u);
    // 4.15 packs as (4<<16)|15.
    EXPECT_EQ(fixed->dwFileVersionLS, 0x0004000Fu);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00030001u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileType, VFT_APP);
    EXPECT_EQ(block.String(L"CompanyName"), L"Velmora Test Works");
    EXPECT_EQ(block.String(L"ProductName"), L"Version Probe");
    EXPECT_EQ(block.String(L"FileDescription"), L"Probe with a version \"resource\"");
    EXPECT_EQ(block.String(L"FileVersion"), L"3.1.4.15");
    EXPECT_EQ(block.String(L"ProductVersion"), L"3.1.0.0");
    EXPECT_EQ(block.String(L"OriginalFilename"), L"VersionProbe.exe");
}

TEST(VersionInfo, FilesWithoutAVersion) {
    platform::testing::ScopedMachine machine;
    // The text starts with "MZ" but is not a PE image, so it must give ERROR_BAD_EXE_FORMAT.
    std::ofstream(machine.DriveC() + "/notes.txt") << "MZ but not really a program";
    platform::testing::PeVersionInfo noVersion;
    noVersion.withVersion = false;
    platform::testing::BuildPeWithVersion(machine.DriveC() + "/plain.exe", noVersion);
    const auto image = platform::testing::BuildPeImage(platform::testing::PeVersionInfo());

    struct Case {
        std::wstring file;
        DWORD error;
    } cases[] = {
        {L"C:\\missing.exe", ERROR_FILE_NOT_FOUND},
        {L"C:\\notes.txt", ERROR_BAD_EXE_FORMAT},
        {L"C:\\plain.exe", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {L"C:\\users", ERROR_ACCESS_DENIED},
        {WindowsPath("/proc/self/exe"), ERROR_RESOURCE_TYPE_NOT_FOUND},  // ELF, no section
    };
    for (const auto& c : cases) {
        // Cleared first so each case's error comes from this call rather than from an earlier one.
        SetLastError(0);
        EXPECT_EQ(GetFileVersionInfoSizeW(c.file.c_str(), nullptr), 0u) << c.file;
        EXPECT_EQ(GetLastError(), c.error) << c.file;
    }

    // Every cut of a valid file either has no version or still reads it whole.
    for (std::size_t cut = 0; cut < image.size(); cut += 7) {
        // Each prefix, growing by 7 bytes, rewrites cut.exe from scratch.
        std::ofstream(machine.DriveC() + "/cut.exe", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(cut));
        VersionBlock block(L"C:\\cut.exe");
        if (block.ok()) {
            // A prefix may lose the version entirely, but one that still reads must give the whole
            // fixed part.
            ASSERT_NE(block.Fixed(), nullptr) << cut;
        }
    }

    // A buffer smaller than the size asked for is refused.
    platform::testing::BuildPeWithVersion(machine.DriveC() + "/app.exe", {});
    const DWORD size = GetFileVersionInfoSizeW(L"C:\\app.exe", nullptr);
    ASSERT_GT(size, 0u);
    // One byte short of what the size call asked for.
    std::vector<BYTE> small(size - 1);
    EXPECT_FALSE(GetFileVersionInfoW(L"C:\\app.exe", 0, size - 1, small.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // A null buffer must fail even when the stated size is enough.
    EXPECT_FALSE(GetFileVersionInfoW(L"C:\\app.exe", 0, size, nullptr));
}

}  // namespace

namespace {

// A file's bytes in memory, counting the reads a parse makes of them.
class CountingSource final : public platform::detail::ByteSource {
  public:
    explicit CountingSource(const std::vector<std::uint8_t>& bytes)
        : memory_(bytes.data(), bytes.size()) {}
    std::uint64_t Size() const override { return memory_.Size(); }
    // Each call counts once whatever its size, so the bounds in the last test limit calls, not
    // bytes.
    bool Read(std::uint64_t offset, void* out, std::size_t size) const override {
        ++reads;
        return memory_.Read(offset, out, size);
    }
    // Mutable because Read is const.
    mutable std::uint64_t reads = 0;

  private:
    platform::detail::MemorySource memory_;
};

// Resource section bytes, written little-endian at any offset.
struct Resources {
    std::vector<std::uint8_t> bytes;
    // The vector grows zero-filled as needed, and values are written low byte first. For example,
    // Put(0, 0x1234, 2) writes 34 12.
    void Put(std::size_t at, std::uint32_t value, int size) {
        if (bytes.size() < at + size)
            bytes.resize(at + size, 0);
        for (int i = 0; i < size; ++i)
            bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    // A directory at `at` of numbered entries (id, target).
    void Directory(std::size_t at, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& e) {
        // The 16-byte directory header keeps its count of numbered entries at offset 14, and the
        // named count at 12 stays 0. Entries of 8 bytes (id, then target) follow from offset 16.
        Put(at + 14, static_cast<std::uint32_t>(e.size()), 2);
        for (std::size_t i = 0; i < e.size(); ++i) {
            Put(at + 16 + 8 * i, e[i].first, 4);
            Put(at + 20 + 8 * i, e[i].second, 4);
        }
    }
    // A data entry at `at` naming `size` bytes at section offset `data`.
    void Data(std::size_t at, std::uint32_t data, std::uint32_t size) {
        // A data entry holds an RVA, so the section offset is shifted by kPeResourceRva, where the
        // builder places the section.
        Put(at, platform::testing::kPeResourceRva + data, 4);
        Put(at + 4, size, 4);
    }
};

// Set in an entry's target when that target is another directory rather than a data entry.
constexpr std::uint32_t kSub = 0x80000000u;

// Resources of one type whose `names` names all share one language folder of `languages`
// entries, each naming the same data of `size` bytes at `dataAt`. Types at 0, names at 0x18.
Resources SharedNames(std::uint32_t type, std::uint32_t names, std::uint32_t languages,
                      std::uint32_t dataAt, std::uint32_t size) {
    Resources r;
    // This directory with one entry takes 16 + 8 bytes, so the names directory starts at 0x18.
    r.Directory(0, {{type, kSub | 0x18}});
    const std::uint32_t languageAt = 0x18 + 16 + 8 * names;
    // For names = languages = 2000: languageAt = 0x18 + 16 + 16000 = 16040, and entryAt = 16040 +
    // 16 + 16000 = 32056.
    const std::uint32_t entryAt = languageAt + 16 + 8 * languages;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> nameEntries, languageEntries;
    for (std::uint32_t i = 0; i < names; ++i)
        nameEntries.emplace_back(i + 1, kSub | languageAt);
    for (std::uint32_t i = 0; i < languages; ++i)
        languageEntries.emplace_back(0x409 + i, entryAt);
    r.Directory(0x18, nameEntries);
    r.Directory(languageAt, languageEntries);
    r.Data(entryAt, dataAt, size);
    return r;
}

}  // namespace

// What reading a module's resources makes and reads is bounded by the module's size, however its
// directories share entries: every reader of resources (icon groups and images, the version
// block) goes through one budget, and a file declaring more sections than the loader takes is
// refused.
TEST(VersionInfo, ResourceReadsAreBoundedByTheFileSize) {
    namespace pd = platform::detail;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
        bool read;  // whether the road answers with something
    };
    std::vector<Case> cases;
    {
        // 200 group names share one group of 1,000 entries naming one image.
        constexpr std::uint32_t kGroups = 200, kEntries = 1000;
        Resources r;
        // The names directory sits at 0x100, after the image tree, and its shared language folder
        // follows its 200 entries.
        const std::uint32_t namesAt = 0x100, languageAt = namesAt + 16 + 8 * kGroups;
        // Type 3 holds icon images and type 14 icon groups.
        r.Directory(0, {{3, kSub | 0x20}, {14, kSub | namesAt}});
        r.Directory(0x20, {{1, kSub | 0x80}});  // the image: one name, one language
        r.Directory(0x80, {{0x409, 0xA0}});
        r.Data(0xA0, 0xB0, 40);
        // A first dword of 40 is the size of a bitmap info header, so the 40 bytes read as a BMP
        // image.
        r.Put(0xB0, 40, 4);  // a BMP header
        std::vector<std::pair<std::uint32_t, std::uint32_t>> groups;
        for (std::uint32_t i = 0; i < kGroups; ++i)
            groups.emplace_back(i + 1, kSub | languageAt);
        r.Directory(namesAt, groups);
        r.Directory(languageAt, {{0x409, languageAt + 0x18}});
        const std::uint32_t groupAt = languageAt + 0x30;
        // The group data is a 6-byte header followed by 14 bytes for each entry.
        r.Data(languageAt + 0x18, groupAt, 6 + 14 * kEntries);
        r.Put(groupAt + 2, 1, 2);
        r.Put(groupAt + 4, kEntries, 2);
        for (std::uint32_t i = 0; i < kEntries; ++i) {
            // Each entry has width 16 at its byte 0 and image id 1 at byte 12. All 1,000 entries
            // name the one image, giving 200 × 1,000 = 200,000 entries reachable from a far
            // smaller file.
            r.Put(groupAt + 6 + 14 * i, 16, 1);
            r.Put(groupAt + 6 + 14 * i + 12, 1, 2);
        }
        cases.push_back({"shared groups", platform::testing::BuildPeWithResources(r.bytes), true});
    }
    // 2,000 images named over one language folder of 2,000 entries.
    cases.push_back(
        {"shared language folders",
         platform::testing::BuildPeWithResources(SharedNames(3, 2000, 2000, 0, 40).bytes), true});
    // 2,000 version names over one folder of 2,000 languages.
    cases.push_back(
        {"version names",
         platform::testing::BuildPeWithResources(SharedNames(16, 2000, 2000, 0, 16).bytes), false});
    // Sections past the loader's limit, and at it.
    cases.push_back(
        {"97 sections",
         platform::testing::BuildPeWithResources(SharedNames(3, 1, 1, 0x100, 40).bytes, 96),
         false});
    // The case names count 97 and 96 sections for the arguments 96 and 95. Only the one at the
    // limit is expected to be read.
    cases.push_back(
        {"96 sections",
         platform::testing::BuildPeWithResources(SharedNames(3, 1, 1, 0x100, 40).bytes, 95), true});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t size = c.file.size();
        {
            CountingSource source(c.file);
            std::vector<pd::IconGroup> groups;
            pd::ReadIconGroups(source, groups);
            std::size_t entries = 0;
            // Images are counted by buffer address, so shared buffers add their bytes only once.
            std::set<const std::vector<std::uint8_t>*> images;
            std::uint64_t imageBytes = 0;
            for (const auto& group : groups) {
                entries += group.entries.size();
                for (const auto& entry : group.entries) {
                    if (images.insert(entry.bytes.get()).second)
                        imageBytes += entry.bytes->size();
                }
            }
            // Each real group entry takes 14 bytes of file, so more entries than size / 14 means
            // shared data was multiplied.
            EXPECT_LE(entries, size / 14);
            EXPECT_LE(imageBytes, size);
            EXPECT_LE(source.reads, size / 2);
            // The budget must still let some entries through for the shared case rather than
            // reject everything.
            if (std::string(c.name) == "shared groups") {
                EXPECT_GT(entries, 0u);
            }
        }
        {
            CountingSource source(c.file);
            std::vector<pd::PeResource> images;
            // True only if the type-3 query succeeds with at least one image. The version-names
            // case has no type 3, so it expects false.
            EXPECT_EQ(pd::PeResourcesOfType(source, 3, 1 << 20, 1 << 20, images) && !images.empty(),
                      c.read);
            std::uint64_t bytes = 0;
            for (const auto& image : images)
                bytes += image.data.size();
            EXPECT_LE(bytes, size);
            EXPECT_LE(source.reads, size / 2);
        }
        {
            CountingSource source(c.file);
            std::vector<std::uint8_t> block;
            DWORD error = 0;
            // Only the read count is checked here; the block and the error are not examined.
            pd::ExtractVersionBlock(source, block, error);
            EXPECT_LE(source.reads, size / 2);
        }
    }
}
