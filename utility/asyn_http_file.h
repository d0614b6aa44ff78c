// Downloads one URL into one file with asyn_http, asking only for a newer copy when the file
// is already there. The body goes to "<target>.tmp" and replaces the target only once the whole
// response has arrived, so a broken download never damages the earlier file. Runs on the
// thread that starts the download.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "utility/asyn_http.h"

namespace zu::win32::net {

// Receiver of a download's result; the download object is idle again (and may be reused or
// deleted) inside either call.
class asyn_http_file_event {
  public:
    enum outcome : std::uint32_t {
        outcome_downloaded = 0,
        outcome_not_modified = 1,
        outcome_failed_old_copy_kept = 2,
    };
    virtual ~asyn_http_file_event() = default;
    virtual std::uint32_t on_file_ready(std::uint32_t request_id, const std::string& url,
                                        const std::wstring& path, std::uint32_t outcome) = 0;
    virtual std::uint32_t on_file_error(std::uint32_t request_id, const std::string& url,
                                        std::uint32_t code) = 0;
};

class asyn_http_file : public asyn_http_event {
  public:
    // Every download ends on its own: the response's headers (name lookup and connection
    // included) must arrive within kHeadersTimeout, and then every kBodyIdleTimeout of the body
    // must bring asyn_http::kBodyProgressBytes at least, however long the whole file takes.
    static constexpr std::uint32_t kHeadersTimeout = 30000;
    static constexpr std::uint32_t kBodyIdleTimeout = 30000;

    explicit asyn_http_file(asyn_http_file_event* receiver);
    ~asyn_http_file() override;
    asyn_http_file(const asyn_http_file&) = delete;
    asyn_http_file& operator=(const asyn_http_file&) = delete;

    // False for an empty URL or path, while a download runs, or when the request cannot go out.
    bool request_file(std::uint32_t request_id, const std::string& url,
                      const http_headers& extra_headers, const std::wstring& path);
    // Stops a running download and removes its temporary file; no event.
    void close();
    bool is_requesting() const { return !path_.empty(); }
    // Replaces the time-outs above for the next downloads (kNoTimeout or 0: none).
    void set_timeouts(std::uint32_t headers_milliseconds, std::uint32_t body_idle_milliseconds);
    // The HTTP client, for its receive time-out.
    asyn_http& http() { return http_; }

    std::uint32_t on_response(std::uint32_t request_id, http_response& response) override;
    std::uint32_t on_error(std::uint32_t request_id, std::uint32_t code) override;
    std::uint32_t on_response_piece(std::uint32_t request_id, http_response& response,
                                    const char* data, std::size_t length, std::uint64_t position,
                                    bool& keep) override;

  private:
    std::uint32_t finish_ready(std::uint32_t outcome);
    std::uint32_t finish_error(std::uint32_t code);

    asyn_http_file_event* receiver_;
    asyn_http http_;
    std::uint32_t request_id_ = 0;
    std::string url_;
    std::wstring path_;
    std::wstring temp_path_;
    platform::unique_file temp_file_;
    std::uint64_t written_ = 0;
};

// "Day, DD Mon YYYY HH:MM:SS GMT" of a file time, as HTTP dates are written.
std::string format_http_date(const FILETIME& time);

}  // namespace zu::win32::net
