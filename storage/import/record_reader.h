// Reads a catalogue text file in pieces and hands out its records one at a time: the text
// before each "$$$", decoded from UTF-8. A record of blanks only (space, tab, line ends) is no
// record, and neither are blanks after the last "$$$"; any other text there means the file was
// cut short, and the reader ends with an error. Holds at most one piece and one record, so
// memory does not grow with the file. One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace storage {

// Default bound of one record: far above any real catalogue row.
inline constexpr std::size_t kDefaultMaxRecordBytes = 16u << 20;

// The whole of `field` read as a decimal number between `min` and `max`: an optional sign and
// ASCII digits, nothing before, between or after them. False, with `out` unchanged, for any
// other text (empty, blanks, letters, a NUL, a number out of range). Both the build mode and
// the update read every number field of a record through it.
bool ReadRecordNumber(std::wstring_view field, std::int64_t min, std::int64_t max,
                      std::int64_t& out);
bool ReadRecordNumber(std::wstring_view field, int& out);
bool ReadRecordNumber(std::wstring_view field, std::int64_t& out);

class ImportRecordReader {
  public:
    ImportRecordReader(const std::wstring& path, std::size_t maxRecordBytes);
    ImportRecordReader(const ImportRecordReader&) = delete;
    ImportRecordReader& operator=(const ImportRecordReader&) = delete;

    bool Opened() const { return file_.valid(); }
    // The next record; false at the end of the file or on an error (see Error).
    bool Next(std::wstring& record);
    // Empty at a clean end; otherwise why the file could not be read to its end (also a
    // record longer than the bound, and a file cut short).
    const std::wstring& Error() const { return error_; }
    // After the end: whether the error is that the file ends inside a record (text after the
    // last "$$$"), rather than that it could not be read.
    bool CutShort() const { return cutShort_; }
    // After the end: whether the file holds any text other than blanks.
    bool HadText() const { return hadText_; }

  private:
    platform::unique_file file_;
    std::size_t maxRecordBytes_;
    std::string buffer_;
    std::size_t start_ = 0;    // first byte of the current record
    std::size_t scanned_ = 0;  // where the search for "$$$" goes on
    bool end_ = false;
    bool hadText_ = false;
    bool cutShort_ = false;
    std::wstring error_;
};

}  // namespace storage
