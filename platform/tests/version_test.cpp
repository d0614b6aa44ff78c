#include "platform/version.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <fstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/testing/pe_builder.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

// The version block of a file, read the way callers do (size, then twice that buffer).
struct VersionBlock {
    std::vector<BYTE> data;
    DWORD error = 0;

    explicit VersionBlock(const std::wstring& file) {
        DWORD handle = 7;
        const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
        EXPECT_EQ(handle, 0u);
        if (size == 0) {
            error = GetLastError();
            return;
        }
        data.resize(size * 2);
        if (!GetFileVersionInfoW(file.c_str(), 0, static_cast<DWORD>(data.size()), data.data())) {
            error = GetLastError();
            data.clear();
        }
    }
    bool ok() const { return !data.empty(); }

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
        if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &size) ||
            size < 4) {
            return L"<no translation>";
        }
        const WORD* pair = static_cast<const WORD*>(value);
        wchar_t block[128];
        std::swprintf(block, 128, L"\\StringFileInfo\\%04x%04x\\%ls", pair[0], pair[1], name);
        wchar_t* text = nullptr;
        if (!VerQueryValueW(data.data(), block, reinterpret_cast<void**>(&text), &size)) {
            return L"<missing>";
        }
        if (length != nullptr)
            *length = size;
        return text;
    }
};

std::wstring WindowsPath(const std::string& host) {
    return platform::FromHostPath(host);
}

TEST(VersionInfo, PeFilesBuiltByTheTestSupport) {
    platform::testing::ScopedMachine machine;
    for (bool plus : {false, true}) {
        platform::testing::PeVersionInfo info;
        info.pe32Plus = plus;
        info.fileVersion = "2.7.1828.65535";
        info.productVersion = "2.7.0.0";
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
        EXPECT_EQ(fixed->dwFileVersionLS, (1828u << 16) | 65535u);
        EXPECT_EQ(fixed->dwProductVersionMS, 0x00020007u);
        EXPECT_EQ(fixed->dwProductVersionLS, 0u);
        EXPECT_EQ(fixed->dwFileType, VFT_DLL);

        UINT length = 0;
        EXPECT_EQ(block.String(L"CompanyName", &length), L"Velmora \x4e2d\x6587 Ltd");
        EXPECT_EQ(length, 15u);  // characters with the terminator
        EXPECT_EQ(block.String(L"productname"), L"Emoji \x1F600 product");
        EXPECT_EQ(block.String(L"FileVersion"), L"2.7.1828.65535");
        EXPECT_EQ(block.String(L"Comments"), L"");
        EXPECT_EQ(block.String(L"LegalCopyright"), L"<missing>");

        void* value = nullptr;
        UINT size = 0;
        ASSERT_TRUE(
            VerQueryValueW(block.data.data(), L"\\VarFileInfo\\Translation", &value, &size));
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(static_cast<const WORD*>(value)[0], 0x0409);
        EXPECT_EQ(static_cast<const WORD*>(value)[1], 1200);
        EXPECT_FALSE(VerQueryValueW(block.data.data(), L"\\StringFileInfo\\04070000\\CompanyName",
                                    &value, &size));
        EXPECT_EQ(size, 0u);
    }
}

TEST(VersionInfo, ElfProgramWithGeneratedResource) {
    platform::testing::ScopedMachine machine;
    VersionBlock block(WindowsPath(VELMORA_VERSION_PROBE));
    ASSERT_TRUE(block.ok()) << block.error;
    const VS_FIXEDFILEINFO* fixed = block.Fixed();
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00030001u);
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
        SetLastError(0);
        EXPECT_EQ(GetFileVersionInfoSizeW(c.file.c_str(), nullptr), 0u) << c.file;
        EXPECT_EQ(GetLastError(), c.error) << c.file;
    }

    // Every cut of a valid file either has no version or still reads it whole.
    for (std::size_t cut = 0; cut < image.size(); cut += 7) {
        std::ofstream(machine.DriveC() + "/cut.exe", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(cut));
        VersionBlock block(L"C:\\cut.exe");
        if (block.ok()) {
            ASSERT_NE(block.Fixed(), nullptr) << cut;
        }
    }

    // A buffer smaller than the size asked for is refused.
    platform::testing::BuildPeWithVersion(machine.DriveC() + "/app.exe", {});
    const DWORD size = GetFileVersionInfoSizeW(L"C:\\app.exe", nullptr);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> small(size - 1);
    EXPECT_FALSE(GetFileVersionInfoW(L"C:\\app.exe", 0, size - 1, small.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_FALSE(GetFileVersionInfoW(L"C:\\app.exe", 0, size, nullptr));
}

}  // namespace
