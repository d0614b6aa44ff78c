// Fuzz target: the version-resource reader on arbitrary file bytes (PE or ELF), then every kind
// of value query on what it finds; the same bytes are also read as a raw version block.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "platform/posix/internal/version_resource.h"

namespace {

void QueryAll(const std::vector<std::uint8_t>& block) {
    using namespace platform::detail;
    const std::size_t size = VersionBufferSize(block);
    if (size == 0) {
        return;
    }
    // Exactly the size asked for, so a read past it is caught.
    std::vector<std::uint8_t> buffer(size);
    FillVersionBuffer(block, buffer.data());
    void* value = nullptr;
    UINT length = 0;
    QueryVersionValue(buffer.data(), L"\\", &value, &length);
    QueryVersionValue(buffer.data(), L"\\StringFileInfo", &value, &length);
    wchar_t path[96] = L"\\StringFileInfo\\040904b0\\CompanyName";
    if (QueryVersionValue(buffer.data(), L"\\VarFileInfo\\Translation", &value, &length) &&
        length >= 4) {
        const auto* pair = static_cast<const std::uint8_t*>(value);
        std::swprintf(path, 96, L"\\StringFileInfo\\%02x%02x%02x%02x\\ProductName", pair[1],
                      pair[0], pair[3], pair[2]);
    }
    if (QueryVersionValue(buffer.data(), path, &value, &length)) {
        // Read the text the way callers do (up to its terminator); a binary value found under a
        // text's name must still end inside the buffer.
        volatile std::size_t sink = std::wcslen(static_cast<const wchar_t*>(value));
        static_cast<void>(sink);
    }
    QueryVersionValue(buffer.data(), L"\\\\x\\\\", &value, &length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::detail;
    MemorySource source(data, size);
    std::vector<std::uint8_t> block;
    DWORD error = 0;
    if (ExtractVersionBlock(source, block, error)) {
        QueryAll(block);
    }
    QueryAll(std::vector<std::uint8_t>(data, data + size));
    return 0;
}
