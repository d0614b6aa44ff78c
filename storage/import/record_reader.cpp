#include "storage/import/record_reader.h"

#include "utility/text.h"

namespace storage {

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
            zu::text::utf8_to_utf16(buffer_.data() + start_, end - start_, record);
            start_ = end + 3;
            scanned_ = start_;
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
            if (!hadText_ && !buffer_.empty()) {
                std::wstring rest;
                zu::text::utf8_to_utf16(buffer_.data(), buffer_.size(), rest);
                hadText_ = !rest.empty();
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
