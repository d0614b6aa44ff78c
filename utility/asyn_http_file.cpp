/*
 * Downloads one URL into one file on top of asyn_http. request_file adds an If-Modified-Since
 * header from an existing target's write time and starts the request. on_response_piece writes
 * each piece of a 200's body to a temporary file created beside the target, and on_response moves
 * that file over the target in a single replace. Every ending goes through finish_ready or
 * finish_error, which call close before the event, so the receiver always finds the object idle
 * and may reuse or delete it.
 */
#include "utility/asyn_http_file.h"

#include <cstdio>

#include "utility/filesystem.h"

namespace zu::win32::net {

namespace {

// Turns the thread's last Windows error into a result code, falling back when a failed call set
// none, so the callers, which pass ERROR_WRITE_FAULT, never report a failure as 0.
std::uint32_t last_error_or(std::uint32_t fallback) {
    const DWORD error = GetLastError();
    return error != 0 ? static_cast<std::uint32_t>(error) : fallback;
}

}  // namespace

// The FILETIME from GetFileTime is UTC, so the converted fields are GMT as HTTP requires. For
// example, midnight on 1 January 2000, a Saturday, gives "Sat, 01 Jan 2000 00:00:00 GMT", 29
// characters, well inside the 64-byte buffer.
std::string format_http_date(const FILETIME& time) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    SYSTEMTIME utc{};
    // These checks keep the indexes into kDays and kMonths in range; an empty result makes
    // request_file send no date at all.
    if (!FileTimeToSystemTime(&time, &utc) || utc.wDayOfWeek > 6 || utc.wMonth < 1 ||
        utc.wMonth > 12) {
        return std::string();
    }
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u GMT", kDays[utc.wDayOfWeek],
                  unsigned{utc.wDay}, kMonths[utc.wMonth - 1], unsigned{utc.wYear},
                  unsigned{utc.wHour}, unsigned{utc.wMinute}, unsigned{utc.wSecond});
    return text;
}

asyn_http_file::asyn_http_file(asyn_http_file_event* receiver) : receiver_(receiver), http_(this) {
    // Arms both asyn_http time-outs at construction, so every download is bounded unless
    // set_timeouts passes kNoTimeout or 0.
    set_timeouts(kHeadersTimeout, kBodyIdleTimeout);
}

void asyn_http_file::set_timeouts(std::uint32_t headers_milliseconds,
                                  std::uint32_t body_idle_milliseconds) {
    http_.set_recv_timeout(headers_milliseconds);
    http_.set_body_idle_timeout(body_idle_milliseconds);
}

asyn_http_file::~asyn_http_file() {
    close();
}

bool asyn_http_file::request_file(std::uint32_t request_id, const std::string& url,
                                  const http_headers& extra_headers, const std::wstring& path) {
    // is_requesting is true while path_ is non-empty, so a second download cannot start before the
    // first has ended or been closed.
    if (url.empty() || path.empty() || is_requesting()) {
        return false;
    }
    http_headers headers = extra_headers;
    // The target is opened only to read its write time. A missing target leaves the request
    // unconditional, so the server answers with a full 200.
    const platform::unique_file existing(
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (existing) {
        FILETIME modified{};
        if (GetFileTime(existing.get(), nullptr, nullptr, &modified)) {
            const std::string date = format_http_date(modified);
            if (!date.empty()) {
                set_header(headers, http_terms::kIfModifiedSince, date);
            }
        }
    }
    // Fields are stored only after asyn_http accepted the request, so a refused request leaves the
    // object idle.
    if (!http_.request(request_id, url, headers)) {
        return false;
    }
    request_id_ = request_id;
    url_ = url;
    path_ = path;
    temp_path_.clear();
    temp_file_.reset();
    written_ = 0;
    return true;
}

void asyn_http_file::close() {
    // The client stops first so that no more pieces arrive. The handle is then reset before
    // DeleteFileW, so this object no longer holds the temporary file open when it is deleted.
    http_.close();
    request_id_ = 0;
    url_.clear();
    written_ = 0;
    if (temp_file_) {
        temp_file_.reset();
        DeleteFileW(temp_path_.c_str());
    }
    path_.clear();
    temp_path_.clear();
}

std::uint32_t asyn_http_file::on_response_piece(std::uint32_t, http_response& response,
                                                const char* data, std::size_t length, std::uint64_t,
                                                bool& keep) {
    // Nothing of any answer's body is kept in memory: a 200's goes to the file, and of any
    // other answer only the status and headers are read.
    keep = false;
    // Non-200 bodies, empty pieces and pieces arriving after finish_error has closed this object
    // are dropped with 0.
    if (response.status_line.status_code != 200 || length == 0 || !is_requesting()) {
        return 0;
    }
    written_ += length;
    // The temporary file is made on the first piece of a 200, so a 304 or an error answer never
    // creates one.
    if (!temp_file_) {
        // A fresh name of its own: nothing planted beside the target takes the write.
        temp_file_.reset(zu::filesystem::file_utility::create_temporary_file(path_, temp_path_));
        if (!temp_file_) {
            return finish_error(last_error_or(ERROR_WRITE_FAULT));
        }
    }
    DWORD done = 0;
    // The error is cleared so that a short write, which sets no error, is told apart from a failed
    // call; both end as ERROR_WRITE_FAULT when nothing was set.
    SetLastError(0);
    if (!WriteFile(temp_file_.get(), data, static_cast<DWORD>(length), &done, nullptr) ||
        done != length) {
        return finish_error(last_error_or(ERROR_WRITE_FAULT));
    }
    return 0;
}

std::uint32_t asyn_http_file::on_response(std::uint32_t, http_response& response) {
    const std::uint32_t status = response.status_line.status_code;
    // 304 answers the If-Modified-Since that request_file sent: the target is left as it is.
    if (status == 304) {
        return finish_ready(asyn_http_file_event::outcome_not_modified);
    }
    if (status != 200) {
        // Any other status is passed on as the error code itself; a 404, for example, reaches
        // on_file_error as 404.
        return finish_error(status);
    }
    if (!temp_file_) {
        // An empty body is made under a fresh name of its own too, then moved into place.
        temp_file_.reset(zu::filesystem::file_utility::create_temporary_file(path_, temp_path_));
        if (!temp_file_) {
            return finish_error(last_error_or(ERROR_WRITE_FAULT));
        }
    }
    // The handle is closed before the rename, so this object no longer holds the temporary file
    // open.
    temp_file_.reset();
    // One atomic replace: when it fails the earlier file is still there, whole.
    if (!MoveFileExW(temp_path_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const std::uint32_t code = last_error_or(ERROR_WRITE_FAULT);
        // The partial temporary file is removed; the target keeps its earlier content.
        DeleteFileW(temp_path_.c_str());
        return finish_error(code);
    }
    return finish_ready(asyn_http_file_event::outcome_downloaded);
}

std::uint32_t asyn_http_file::on_error(std::uint32_t, std::uint32_t code) {
    // An existing target turns a failed refresh into a usable result through on_file_ready. In
    // both branches, close deletes any partial temporary file.
    if (zu::filesystem::file_utility::is_file(path_.c_str())) {
        return finish_ready(asyn_http_file_event::outcome_failed_old_copy_kept);
    }
    return finish_error(code);
}

// The receiver may delete this object inside its event: nothing here touches it afterwards.
std::uint32_t asyn_http_file::finish_ready(std::uint32_t outcome) {
    // Copies are taken before close clears the fields, because the receiver gets them after close
    // has run.
    const std::uint32_t id = request_id_;
    const std::string url = url_;
    const std::wstring path = path_;
    asyn_http_file_event* receiver = receiver_;
    close();
    receiver->on_file_ready(id, url, path, outcome);
    return 0;
}

std::uint32_t asyn_http_file::finish_error(std::uint32_t code) {
    const std::uint32_t id = request_id_;
    const std::string url = url_;
    asyn_http_file_event* receiver = receiver_;
    close();
    receiver->on_file_error(id, url, code);
    // Returning the code makes a call from on_response_piece stop asyn_http's handling of the
    // received bytes.
    return code;
}

}  // namespace zu::win32::net
