// The Lua classes "zu.win32.net.asyn_http" and "zu.win32.net.asyn_http_file": each Lua object
// owns one reference-counted receiver that owns its transfer and calls the Lua functions
// attached to its events. User-interface thread only (the transfers report through its
// message loop).
#pragma once

#include <cstdint>
#include <memory>

#include "luabridge/lua_registration.h"
#include "utility/asyn_http.h"
#include "utility/asyn_http_file.h"
#include "utility/lua/lua_handler.h"

namespace zu::lua {

inline constexpr char kAsynHttpClass[] = "zu.win32.net.asyn_http";
inline constexpr char kAsynHttpFileClass[] = "zu.win32.net.asyn_http_file";

// Reference count shared by both receivers. The Lua object holds one reference and each
// started request one more, given back by its final event or by close; every Lua call holds
// one too, so a receiver never goes away under its own event.
class lua_ref_counted {
  public:
    void add_ref() { ++count_; }
    // True when this release destroyed the object.
    bool release();
    int ref_count() const { return count_; }

  protected:
    virtual ~lua_ref_counted() = default;

    // Runs start() with the reference of a request taken; gives it back when nothing started
    // (a transfer that refuses reports nothing).
    template <class Start>
    bool start_request(Start start) {
        add_ref();
        ++requests_held_;
        const bool started = start();
        if (!started && requests_held_ > 0) {
            --requests_held_;
            release();
        }
        return started;
    }
    // Gives back the reference of the request that ended, if one is held. True when this
    // destroyed the object.
    bool end_request();
    // A final event: the reference of the request that ended (or a new one when none is held)
    // now belongs to the event's Lua call, which gives it back with release().
    void hold_for_final_event();

  private:
    int count_ = 1;
    int requests_held_ = 0;
};

// Receiver of one download for the file class.
class lua_asyn_http_file final : public zu::win32::net::asyn_http_file_event,
                                 public lua_ref_counted {
  public:
    enum event { ready, error, event_count };

    lua_asyn_http_file();

    zu::win32::net::asyn_http_file& transfer() { return *transfer_; }
    lua_handler& handler(event e) { return handlers_[e]; }
    // A download under the reference of the request.
    bool request_file(std::uint32_t id, const std::string& url,
                      const zu::win32::net::http_headers& headers, const std::wstring& path);
    // Ends a running download without an event and gives its reference back.
    void close();

    std::uint32_t on_file_ready(std::uint32_t request_id, const std::string& url,
                                const std::wstring& path, std::uint32_t outcome) override;
    std::uint32_t on_file_error(std::uint32_t request_id, const std::string& url,
                                std::uint32_t code) override;

  private:
    ~lua_asyn_http_file() override;

    std::unique_ptr<zu::win32::net::asyn_http_file> transfer_;
    lua_handler handlers_[event_count];
};

// Receiver of one request at a time for the HTTP class.
class lua_asyn_http final : public zu::win32::net::asyn_http_event, public lua_ref_counted {
  public:
    enum event { request_send_piece, response, response_piece, error, event_count };

    lua_asyn_http();

    zu::win32::net::asyn_http& transfer() { return *transfer_; }
    lua_handler& handler(event e) { return handlers_[e]; }
    bool request(std::uint32_t id, const zu::win32::net::http_request& request);
    bool request(std::uint32_t id, const std::string& url,
                 const zu::win32::net::http_headers* extra);
    // Ends a running request without an event and gives its reference back.
    void close();

    std::uint32_t on_response(std::uint32_t request_id,
                              zu::win32::net::http_response& response) override;
    std::uint32_t on_error(std::uint32_t request_id, std::uint32_t code) override;
    std::uint32_t on_response_piece(std::uint32_t request_id,
                                    zu::win32::net::http_response& response, const char* data,
                                    std::size_t length, std::uint64_t position,
                                    bool& keep) override;
    std::uint32_t on_request_send_piece(std::uint32_t request_id,
                                        const zu::win32::net::http_request& request,
                                        std::uint64_t sent, std::uint64_t total) override;

  private:
    ~lua_asyn_http() override;

    std::unique_ptr<zu::win32::net::asyn_http> transfer_;
    lua_handler handlers_[event_count];
};

// Method tables ("__gc" included) and the factories' create_instance.
extern const LuaMethodEntry kAsynHttpMethods[];
extern const LuaMethodEntry kAsynHttpFileMethods[];
int asyn_http_create_instance(lua_State* L);
int asyn_http_file_create_instance(lua_State* L);

// Readers of the Lua forms of header lists and requests, shared with the tests. False (last
// error 20101003, invalid message field) for an entry of the wrong type, an unknown request
// line field, or a text that holds CR or LF where it would reach the request line or headers.
bool read_header_table(lua_State* L, int index, zu::win32::net::http_headers& headers);
bool read_request_table(lua_State* L, int index, zu::win32::net::http_request& request);

}  // namespace zu::lua
