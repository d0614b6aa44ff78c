// A named block of memory shared between processes: a paging-file mapping whose first four
// bytes hold the payload size, created and opened under a named mutex. Any thread may open and
// close its own object; the users of one block agree on turns by other means.
#pragma once

#include <cstdint>

#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace zu::win32::multiprocess {

class share_memory {
  public:
    share_memory() = default;
    // Does not close: the owner calls close first (the handles are released either way).
    virtual ~share_memory();
    share_memory(const share_memory&) = delete;
    share_memory& operator=(const share_memory&) = delete;

    // Create mode (`open_existing` false): creates or opens the block for `size` payload bytes
    // and writes that size into its header; the first creator zero-fills the payload. A block
    // that exists with a smaller mapping than asked fails. Create mode with `read_only` sets
    // the last error 20100001. Open mode: opens an existing block; `size` is not used.
    // False when already open, for a null or empty name, or a create-mode size of 0.
    bool open(const wchar_t* name, std::uint32_t size, bool open_existing, bool read_only);
    void close();

    // The payload (after the size header), null when not mapped.
    std::uint8_t* data() const;
    // The payload size written in the header (by whichever process created the block last);
    // 0 when not mapped or when the header claims more than this process has mapped.
    std::uint32_t size() const;
    // Writes the payload size into the header; false when not mapped or larger than mapped.
    bool write_size(std::uint32_t size);
    // How many payload bytes this process has mapped (what reads and writes must stay within).
    std::uint32_t mapped_payload_size() const;

    virtual void clear(void* pointer, std::size_t length);

  private:
    bool create_block(const wchar_t* name, std::uint32_t size);
    bool open_block(const wchar_t* name, bool read_only);

    platform::unique_handle mapping_;
    platform::unique_handle mutex_;
    std::uint8_t* view_ = nullptr;
    std::size_t view_length_ = 0;
};

}  // namespace zu::win32::multiprocess
