// Reads a zip archive entry by entry, each entry as it really is: the sizes and the local
// header offset of its central directory record (the 64-bit ones of its extension field where
// the record marks them), its data found behind that local header, inflated or copied up to
// those sizes and its CRC checked. One thread uses a reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zu::zip {

// Names of entries that do not say they are UTF-8 are in the code page of the systems the
// archives come from.
inline constexpr unsigned kArchiveCodePage = 936;

// One entry as the central directory describes it.
struct entry_info {
    std::string name;  // the stored bytes, all of them (a name may hold a NUL: callers check)
    // The name as text: UTF-8 when the entry's UTF-8 flag is set or a Unicode path field that
    // matches the stored bytes gives it, else the stored bytes in kArchiveCodePage.
    std::wstring text_name;
    bool name_readable = false;     // false when those bytes are no text in that encoding
    std::uint64_t size = 0;         // unpacked
    std::uint64_t packed_size = 0;  // as stored in the archive
    std::uint32_t crc = 0;
    std::uint64_t local_header = 0;  // where its local header stands in the file
    unsigned method = 0;             // 0 stored, 8 deflated; others are not supported
    bool encrypted = false;
};

enum class read_result {
    ok,
    too_large,    // larger than the limit given to read
    unsupported,  // packed with a method other than stored or deflated
    encrypted,    // encrypted
    cannot_open,  // its local header cannot be read
    damaged,      // its data ends early, runs past its size or fails its CRC
    sink_failed,  // the sink refused a piece
};

class reader {
  public:
    reader();
    ~reader();
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    // Opens the archive at a Windows path; only a regular file is opened (a FIFO or a device
    // is refused, never waited on). False when it cannot be opened or holds no directory.
    bool open(const wchar_t* path);
    bool is_open() const;
    // The number of entries the archive's end record declares.
    std::uint64_t declared_count() const;

    // Moves to the first or the next entry; false at the end of the directory or when the
    // directory cannot be read further (at_end tells which).
    bool first();
    bool next();
    bool at_end() const;
    // Where the current entry's record stands, to come back to it with go_to.
    std::uint64_t offset() const;
    bool go_to(std::uint64_t offset);

    // The current entry's record; false when it cannot be read. A name that is no text in its
    // encoding still gives the record, with name_readable false.
    bool current(entry_info& info);
    // Unpacks the current entry (`info` as current gave it), handing the data to `sink` in
    // pieces; an entry over `max_size` is refused before anything is read.
    read_result read(const entry_info& info, std::uint64_t max_size,
                     const std::function<bool(const char*, std::size_t)>& sink);

  private:
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace zu::zip
