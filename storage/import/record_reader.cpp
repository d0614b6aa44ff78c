/*
 * Reads the numbers and records of catalogue import files. ReadRecordNumber checks a whole field
 * against a range without ever overflowing. ImportRecordReader::Next pulls 64 KiB pieces into a
 * byte buffer and cuts a record at each "$$$" found between start_ and the search point scanned_.
 * Bytes already handed out are dropped before each read, and once error_ is set every later Next
 * returns false.
 */
#include "storage/import/record_reader.h"

#include <limits>

#include "utility/text.h"

namespace storage {
namespace {

// Whether bytes [from, to) of `text` are blanks only: space, tab and line ends.
bool IsBlank(const std::string& text, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        const char c = text[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            return false;
        }
    }
    return true;
}

}  // namespace

bool ReadRecordNumber(std::wstring_view field, std::int64_t min, std::int64_t max,
                      std::int64_t& out) {
    bool negative = false;
    if (!field.empty() && (field.front() == L'-' || field.front() == L'+')) {
        negative = field.front() == L'-';
        field.remove_prefix(1);
    }
    if (field.empty()) {
        return false;
    }
    // The magnitude, bounded by the far end of the range on the sign's side.
    std::uint64_t limit = 0;
    // For min = INT_MIN this gives 2147483647 + 1 = 2147483648; negating min itself would overflow
    // when min is the int64 minimum.
    if (negative && min < 0) {
        limit = static_cast<std::uint64_t>(-(min + 1)) + 1;
    } else if (!negative && max > 0) {
        limit = static_cast<std::uint64_t>(max);
    }
    std::uint64_t magnitude = 0;
    for (const wchar_t c : field) {
        if (c < L'0' || c > L'9') {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - L'0');
        // The first test keeps limit - digit from wrapping below zero; the second keeps magnitude
        // * 10 + digit within limit. With limit 2147483647 and magnitude 214748364, digit 7 passes
        // (2147483640 / 10 = 214748364) but digit 8 fails (2147483639 / 10 = 214748363).
        if (digit > limit || magnitude > (limit - digit) / 10) {
            return false;
        }
        magnitude = magnitude * 10 + digit;
    }
    // Writing -(magnitude - 1) - 1 reaches the int64 minimum for a magnitude of 2^63 without
    // negating a value out of int64 range.
    const std::int64_t value = !negative        ? static_cast<std::int64_t>(magnitude)
                               : magnitude == 0 ? 0
                                                : -static_cast<std::int64_t>(magnitude - 1) - 1;
    // Still needed: the limit only bounds the far end, so a positive min or a negative max is
    // checked here.
    if (value < min || value > max) {
        return false;
    }
    out = value;
    return true;
}

bool ReadRecordNumber(std::wstring_view field, int& out) {
    std::int64_t value = 0;
    if (!ReadRecordNumber(field, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                          value)) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

bool ReadRecordNumber(std::wstring_view field, std::int64_t& out) {
    return ReadRecordNumber(field, std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max(), out);
}

ImportRecordReader::ImportRecordReader(const std::wstring& path, std::size_t maxRecordBytes)
    : file_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr)),
      maxRecordBytes_(maxRecordBytes) {
    if (!file_) {
        error_ = L"cannot open the file (error " + std::to_wstring(GetLastError()) + L")";
    }
}

bool ImportRecordReader::Next(std::wstring& record) {
    if (!Opened() || !error_.empty()) {
        return false;
    }
    for (;;) {
        const std::size_t end = buffer_.find("$$$", scanned_);
        // A "$$$" only ends a record when the text before it is within the bound; a longer one is
        // reported below as an error.
        if (end != std::string::npos && end - start_ <= maxRecordBytes_) {
            const std::size_t from = start_;
            start_ = end + 3;
            scanned_ = start_;
            // Blank text between markers is skipped rather than returned; start_ has already moved
            // past it.
            if (IsBlank(buffer_, from, end)) {
                continue;
            }
            // A line end before the "$$$" ends the line, not the record's last field.
            std::size_t last = end;
            while (last > from && (buffer_[last - 1] == '\r' || buffer_[last - 1] == '\n')) {
                --last;
            }
            zu::text::utf8_to_utf16(buffer_.data() + from, last - from, record);
            hadText_ = true;
            return true;
        }
        // A marker beyond the bound, or pending unmarked bytes already over it, ends the read, so
        // the buffer never grows past about one record plus one piece.
        if (end != std::string::npos || buffer_.size() - start_ > maxRecordBytes_) {
            error_ = L"a record is longer than " + std::to_wstring(maxRecordBytes_) + L" bytes";
            return false;
        }
        // Keep the unfinished record; look again from where a "$$$" could begin.
        buffer_.erase(0, start_);
        start_ = 0;
        // Backing up two bytes finds a "$$$" whose first one or two bytes end the kept text and
        // whose rest comes in the next piece.
        scanned_ = buffer_.size() >= 2 ? buffer_.size() - 2 : 0;
        // end_ is checked only after the whole buffer has been searched, so records in the last
        // piece are still returned; only the leftover decides whether the file was cut short.
        if (end_) {
            if (!IsBlank(buffer_, 0, buffer_.size())) {
                hadText_ = true;
                cutShort_ = true;
                error_ = L"the file is cut short: its last " + std::to_wstring(buffer_.size()) +
                         L" bytes are no whole record (no \"$$$\" ends them)";
            }
            return false;
        }
        char piece[1 << 16];
        DWORD read = 0;
        if (!ReadFile(file_.get(), piece, sizeof(piece), &read, nullptr)) {
            error_ = L"cannot read the file (error " + std::to_wstring(GetLastError()) + L")";
            return false;
        }
        // A read of zero bytes marks the end of the file; the next pass still searches what was
        // appended before this flag is acted on.
        end_ = read == 0;
        buffer_.append(piece, read);
    }
}

}  // namespace storage
