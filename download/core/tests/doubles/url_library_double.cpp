// URL-library double: records every call; parses "scheme://host[:port]/path".
#include <cstring>
#include <string>

#include "double_log.h"
#include "ferrowin.h"

using doubles::Show;
using ferrowin::UrlRecord;

namespace {

// Allocated once and never deleted, so the log stays valid for any call made while statics are
// being destroyed; every exported function below and double_log share this one instance.
doubles::Log& TheLog() {
    static doubles::Log* const log = new doubles::Log();
    return *log;
}

// The configured result is read under the log's lock; parse_url and delete_tempfile return it, so
// a test picks their answer by setting it.
std::int32_t Result() {
    const std::lock_guard<std::mutex> hold(TheLog().lock);
    return TheLog().result;
}

// When set, parse_url writes an oversized host length, and url_info_to_str and parse_filename add
// 50 to the caller's size instead of writing text.
bool Oversize() {
    const std::lock_guard<std::mutex> hold(TheLog().lock);
    return TheLog().oversize;
}

// Copies at most room bytes, adds no terminator and stores the copied count, so a value longer
// than its field is cut to the field's size.
void Put(const std::string& value, char* field, std::size_t room, std::uint32_t& length) {
    length = static_cast<std::uint32_t>(value.size() < room ? value.size() : room);
    std::memcpy(field, value.data(), length);
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT doubles::Log* double_log() {
    return &TheLog();
}

EXPORT std::int32_t parse_url(const char* url, std::uint32_t length, UrlRecord* record) {
    TheLog().Add("parse_url(" + Show(url, length) + ")");
    const std::string text(url, length);
    const std::size_t scheme = text.find("://");
    if (scheme == std::string::npos || record == nullptr) {
        return 2;
    }
    // With no '/' after the host, pathStart is npos, so the length passed to substr is huge and
    // the host takes the rest of the text.
    const std::size_t pathStart = text.find('/', scheme + 3);
    std::string host = text.substr(scheme + 3, pathStart - (scheme + 3));
    // Port 80 stands unless the host carries a ":port" part, which is then cut off the host.
    record->port = 80;
    if (const std::size_t colon = host.find(':'); colon != std::string::npos) {
        record->port = static_cast<std::uint32_t>(std::stoul(host.substr(colon + 1)));
        host.resize(colon);
    }
    Put(text.substr(0, scheme), record->schema, sizeof(record->schema), record->schema_length);
    Put(host, record->host, sizeof(record->host), record->host_length);
    // A URL with no path stores "/".
    Put(pathStart == std::string::npos ? "/" : text.substr(pathStart), record->path,
        sizeof(record->path), record->path_length);
    // The 300 is written after the copy, so the host bytes stay valid while the length disagrees
    // with them.
    if (Oversize()) {
        record->host_length = 300;
    }
    return Result();
}

// rfind at position 0 is a case-sensitive prefix test, so the function answers 1 only for these
// three schemes.
EXPORT std::int32_t is_support_schema(const char* url, std::uint32_t length) {
    TheLog().Add("is_support_schema(" + Show(url, length) + ")");
    const std::string text(url, length);
    return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0 ||
           text.rfind("ftp://", 0) == 0;
}

EXPORT std::int32_t url_info_to_str(char* buffer, std::uint32_t* size, const UrlRecord* record) {
    TheLog().Add("url_info_to_str(" + std::to_string(*size) + ")");
    std::string text = std::string(record->schema, record->schema_length) + "://" +
                       std::string(record->host, record->host_length);
    // Port 80 is left out of the rebuilt text, mirroring parse_url's default.
    if (record->port != 80) {
        text += ":" + std::to_string(record->port);
    }
    text += std::string(record->path, record->path_length);
    if (Oversize()) {
        *size += 50;
        return 0;
    }
    if (text.size() + 1 > *size) {
        *size = static_cast<std::uint32_t>(text.size() + 1);
        return 1;
    }
    std::memcpy(buffer, text.data(), text.size());
    *size = static_cast<std::uint32_t>(text.size());
    return 0;
}

// The name is whatever follows the last '/' or '\\'. An empty name returns 0 and leaves *size and
// the buffer alone.
EXPORT std::int32_t parse_filename(char* buffer, std::uint32_t* size, const char* path,
                                   std::uint32_t length) {
    TheLog().Add("parse_filename(" + std::to_string(*size) + "," + Show(path, length) + ")");
    const std::string text(path, length);
    const std::size_t cut = text.find_last_of("/\\");
    const std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
    if (name.empty()) {
        return 0;
    }
    if (Oversize()) {
        *size += 50;
        return 1;
    }
    // Writes what fits and reports the name's whole length.
    std::memcpy(buffer, name.data(), name.size() < *size ? name.size() : *size);
    *size = static_cast<std::uint32_t>(name.size());
    return 1;
}

// A path "exists" exactly when it contains "partial".
EXPORT std::int32_t is_tempfile_exist(const char* path, std::uint32_t length) {
    TheLog().Add("is_tempfile_exist(" + Show(path, length) + ")");
    return std::string(path, length).find("partial") != std::string::npos ? 1 : 0;
}

EXPORT std::int32_t delete_tempfile(const char* path, std::uint32_t length) {
    TheLog().Add("delete_tempfile(" + Show(path, length) + ")");
    return Result();
}
