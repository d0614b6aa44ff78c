#include "storage/import/record_reader.h"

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
        if (end != std::string::npos && end - start_ <= maxRecordBytes_) {
            const std::size_t from = start_;
            start_ = end + 3;
            scanned_ = start_;
            if (IsBlank(buffer_, from, end)) {
                continue;
            }
            zu::text::utf8_to_utf16(buffer_.data() + from, end - from, record);
            hadText_ = true;
            return true;
        }
        if (end != std::string::npos || buffer_.size() - start_ > maxRecordBytes_) {
            error_ = L"a record is longer than " + std::to_wstring(maxRecordBytes_) + L" bytes";
            return false;
        }
        // Keep the unfinished record; look again from where a "$$$" could begin.
        buffer_.erase(0, start_);
        start_ = 0;
        scanned_ = buffer_.size() >= 2 ? buffer_.size() - 2 : 0;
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
        end_ = read == 0;
        buffer_.append(piece, read);
    }
}

}  // namespace storage
