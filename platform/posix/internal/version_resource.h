// Finding and reading VS_VERSIONINFO blocks: in PE files (resource directory, RT_VERSION) and in
// ELF files (the ".velmora_ver" section). Used by the version API and its fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/types.h"

namespace platform::detail {

// Name of the ELF section that carries a program's version block.
inline constexpr char kVersionSection[] = ".velmora_ver";

// Random access to a file's bytes.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t Size() const = 0;
    // Reads exactly `size` bytes at `offset`; false when they are not all there.
    virtual bool Read(std::uint64_t offset, void* out, std::size_t size) const = 0;
};

// Bytes already in memory.
class MemorySource final : public ByteSource {
  public:
    MemorySource(const void* data, std::size_t size)
        : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    bool Read(std::uint64_t offset, void* out, std::size_t size) const override;

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// The raw version block of a PE or ELF file. On failure returns false with the Windows error:
// ERROR_BAD_EXE_FORMAT (neither format or a damaged header), ERROR_RESOURCE_DATA_NOT_FOUND (no
// resources), ERROR_RESOURCE_TYPE_NOT_FOUND (resources without a version block).
bool ExtractVersionBlock(const ByteSource& file, std::vector<std::uint8_t>& block, DWORD& error);

// One resource of a PE file.
struct PeResource {
    bool named = false;    // named by text, not by number
    std::uint32_t id = 0;  // its number; 0 when named
    std::vector<std::uint8_t> data;
};

// Every resource of a numbered type, with the data of its first language, in the order Windows
// enumerates them: those named by text first, then the numbered ones by number (every reader of
// resource directories takes this order); false when the file is not a PE file or has no
// resources of the type.
bool PeResourcesOfType(const ByteSource& file, std::uint32_t type, std::size_t limit,
                       std::size_t total, std::vector<PeResource>& out);

// The contents of the named section of an ELF file, at most `limit` bytes; false with
// ERROR_BAD_EXE_FORMAT or ERROR_RESOURCE_TYPE_NOT_FOUND.
bool ElfSection(const ByteSource& file, const char* sectionName, std::size_t limit,
                std::vector<std::uint8_t>& block, DWORD& error);

// Size of the buffer GetFileVersionInfoW fills for a raw block, or 0 when the block is not a
// VS_VERSIONINFO block.
std::size_t VersionBufferSize(const std::vector<std::uint8_t>& block);

// Fills a buffer of VersionBufferSize() bytes: the raw block, then wide copies of its texts.
void FillVersionBuffer(const std::vector<std::uint8_t>& block, void* buffer);

// VerQueryValueW over a filled buffer.
bool QueryVersionValue(const void* buffer, const wchar_t* subBlock, void** value, UINT* length);

}  // namespace platform::detail
