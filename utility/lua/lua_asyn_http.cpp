/*
 * Binds the two asynchronous HTTP receivers to Lua. Each Lua-facing function checks argument 1 for
 * the receiver, reads the arguments (header tables, request tables, URLs that must not hold line
 * breaks) and forwards them to the receiver, which starts its transfer under a request reference.
 * The transfer reports back through the on_* events, which push their arguments to the attached
 * Lua handler. Final events take over the request reference, call the handler and release it.
 * Piece events hold a reference of their own and expose the message body lazily, through a weak
 * link that expires when the event returns.
 */
#include "utility/lua/lua_asyn_http.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "utility/error.h"
#include "utility/lua/lua_args.h"

namespace zu::lua {

namespace net = zu::win32::net;
namespace terms = net::http_terms;

namespace {

// The order must match lua_asyn_http_file::event, because attach_event and detach_event cast the
// array position to the enum.
constexpr const char* kFileEvents[] = {"on_asyn_http_file_ready", "on_asyn_http_file_error"};
// The order must match lua_asyn_http::event: request_send_piece, response, response_piece, error.
constexpr const char* kHttpEvents[] = {"on_asyn_http_request_send_piece", "on_asyn_http_response",
                                       "on_asyn_http_response_piece", "on_asyn_http_error"};

// Answer of a final event: 20100019 when the receiver is gone, so the transfer leaves it be.
std::uint32_t answer(bool destroyed) {
    return destroyed ? std::uint32_t{zu::error::http_owner_gone} : 0u;
}

void push_bytes(lua_State* L, const std::string& bytes) {
    lua_pushlstring(L, bytes.data(), bytes.size());
}

void set_field(lua_State* L, const char* name, const std::string& value) {
    push_bytes(L, value);
    // The target table must already be on top; after the value is pushed it sits at -2, and
    // lua_setfield pops the value.
    lua_setfield(L, -2, name);
}

void push_headers(lua_State* L, const net::http_headers& headers) {
    // Headers become name-to-value entries, so with duplicate names only one value survives in the
    // table. The size is only a preallocation hint.
    lua_createtable(L, 0, static_cast<int>(headers.size()));
    for (const net::http_header& header : headers) {
        push_bytes(L, header.name);
        push_bytes(L, header.value);
        lua_rawset(L, -3);
    }
}

// The request's line and headers, in a table with room for its body.
void push_request_head(lua_State* L, const net::http_request& request) {
    // The outer table leaves room for the request line, the headers and the body; the inner one
    // holds the three line fields.
    lua_createtable(L, 0, 3);
    lua_createtable(L, 0, 3);
    set_field(L, terms::kMethod, request.request_line.method);
    set_field(L, terms::kRequestUri, request.request_line.request_uri);
    set_field(L, terms::kHttpVersion, request.request_line.version);
    // This pops the inner line table into the outer message, so the outer table is on top again
    // for the headers.
    lua_setfield(L, -2, terms::kRequestLine);
    push_headers(L, request.headers);
    lua_setfield(L, -2, terms::kHeaders);
}

// The response's status line and headers, in a table with room for its body.
void push_response_head(lua_State* L, const net::http_response& response) {
    lua_createtable(L, 0, 3);
    lua_createtable(L, 0, 3);
    set_field(L, terms::kHttpVersion, response.status_line.version);
    // The status code is pushed as an integer, while the other status-line fields stay text.
    lua_pushinteger(L, static_cast<lua_Integer>(response.status_line.status_code));
    lua_setfield(L, -2, terms::kStatusCode);
    set_field(L, terms::kReasonPhrase, response.status_line.reason_phrase);
    lua_setfield(L, -2, terms::kStatusLine);
    push_headers(L, response.headers);
    lua_setfield(L, -2, terms::kHeaders);
}

// The body of a message as a piece event shows it (what the client has kept of a response, or
// the request being sent): copied into Lua only when the handler reads it, while the event
// runs, so a message in many small pieces costs what its bytes do rather than its whole body
// again for every piece.
struct kept_body {
    // This points into a message the transfer owns. It is reachable only through weak links whose
    // owning shared_ptr is local to the piece event, so it cannot be read after the event returns.
    const std::string* body = nullptr;
};
using kept_body_link = std::weak_ptr<const kept_body>;

int drop_kept_body_link(lua_State* L) {
    // Lua frees userdata memory without running C++ destructors, so __gc destroys the
    // placement-built weak_ptr explicitly.
    static_cast<kept_body_link*>(lua_touserdata(L, 1))->~kept_body_link();
    return 0;
}

// __index(message, key) of a piece event's message: its "Body", then kept in the table.
int read_kept_body(lua_State* L) {
    std::size_t size = 0;
    // Both the length and the bytes are compared. Any key other than "Body", including
    // non-strings, reads as nil, as it would from a plain table.
    const char* key = lua_type(L, 2) == LUA_TSTRING ? lua_tolstring(L, 2, &size) : nullptr;
    if (key == nullptr || size != std::strlen(terms::kBody) ||
        std::memcmp(key, terms::kBody, size) != 0) {
        lua_pushnil(L);
        return 1;
    }
    // Upvalue 1 is the userdata holding the weak link. The lock fails once the event's shared_ptr
    // is gone, and that raises a Lua error instead of reading a message that no longer exists.
    const auto kept = static_cast<kept_body_link*>(lua_touserdata(L, lua_upvalueindex(1)))->lock();
    if (!kept) {
        return luaL_error(L, "the body of a piece event's message is read while the event runs");
    }
    push_bytes(L, *kept->body);
    // Storing the bytes in the message itself with rawset means later reads of "Body" find them
    // directly, without __index, even after the event has ended.
    lua_pushvalue(L, 2);
    lua_pushvalue(L, -2);
    lua_rawset(L, 1);
    return 1;
}

// Gives the message table at the top of the stack its body, read on demand from `body`.
void set_body_on_demand(lua_State* L, const std::shared_ptr<const kept_body>& body) {
    // The stack goes message, metatable, userdata, userdata metatable. setmetatable pops the last;
    // pushcclosure pops the userdata as the upvalue; setfield stores the closure as __index; the
    // final setmetatable attaches it to the message.
    lua_createtable(L, 0, 1);
    new (lua_newuserdata(L, sizeof(kept_body_link))) kept_body_link(body);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, &drop_kept_body_link);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_pushcclosure(L, &read_kept_body, 1);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
}

void push_response(lua_State* L, const net::http_response& response) {
    push_response_head(L, response);
    // A final response event copies the whole body at once, unlike the piece events.
    set_field(L, terms::kBody, response.body);
}

// Sets the last error and returns false, so readers can end with `return invalid_field();`.
bool invalid_field() {
    zu::error::set_last_error(zu::error::invalid_message_field);
    return false;
}

// Reads the table argument at `index` with `read`; where it is no table or does not read,
// pushes nil (the method's result) and answers false.
template <class Value>
bool read_table_arg(lua_State* L, int index, Value& value, bool (*read)(lua_State*, int, Value&)) {
    // A non-table sets the error here; a failed read has already set its own. In both cases the
    // method's result is nil rather than false.
    if (!lua_istable(L, index)) {
        invalid_field();
        lua_pushnil(L);
        return false;
    }
    if (!read(L, index, value)) {
        lua_pushnil(L);
        return false;
    }
    return true;
}

// A text value that may stand in the request line or a header.
bool read_line_text(lua_State* L, int index, std::string& text) {
    // Only real strings are accepted; a number is refused even though narrow_arg would read it.
    if (lua_type(L, index) != LUA_TSTRING) {
        return false;
    }
    text = narrow_arg(L, index);
    return !has_line_break(text);
}

bool read_request_line(lua_State* L, int index, net::http_request_line& line) {
    // The line is reset first, so a field missing from the table stays empty.
    line = net::http_request_line{};
    lua_pushnil(L);
    // index must be absolute, because each push shifts relative positions; read_request_table
    // passes the value's absolute slot.
    while (lua_next(L, index) != 0) {
        std::string value;
        // Calling lua_tostring on a number key would convert it in place and break lua_next, so
        // only string keys are read. Any other key gives null and fails.
        const char* key = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : nullptr;
        std::string* field = nullptr;
        if (key != nullptr && std::strcmp(key, terms::kMethod) == 0) {
            field = &line.method;
        } else if (key != nullptr && std::strcmp(key, terms::kRequestUri) == 0) {
            field = &line.request_uri;
        } else if (key != nullptr && std::strcmp(key, terms::kHttpVersion) == 0) {
            field = &line.version;
        }
        if (field == nullptr || !read_line_text(L, -1, value)) {
            // Popping both key and value restores the stack to where it was before the loop, then
            // the error is reported.
            lua_pop(L, 2);
            return invalid_field();
        }
        *field = value;
        // Only the value is popped; the key stays for the next lua_next.
        lua_pop(L, 1);
    }
    return true;
}

// Method argument 1 as the receiver of class T, or null.
template <class T>
T* self(lua_State* L, const char* class_name) {
    return LuaTestSelf<T>(L, class_name);
}

template <class T>
int attach_event(lua_State* L, const char* class_name, const char* const* names, int count) {
    T* receiver = self<T>(L, class_name);
    if (receiver == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    const std::string name = narrow_arg(L, 2);
    for (int e = 0; e < count; ++e) {
        if (name == names[e]) {
            // Sets the stack to exactly three slots (padding with nil), so the third argument is
            // on top when attach reads it.
            lua_settop(L, 3);
            lua_pushboolean(L, receiver->handler(static_cast<typename T::event>(e)).attach(L));
            return 1;
        }
    }
    // An unknown event name answers false, while a missing receiver answered nil.
    lua_pushboolean(L, 0);
    return 1;
}

template <class T>
int detach_event(lua_State* L, const char* class_name, const char* const* names, int count) {
    T* receiver = self<T>(L, class_name);
    if (receiver == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    const std::string name = narrow_arg(L, 2);
    for (int e = 0; e < count; ++e) {
        if (name == names[e]) {
            lua_pushboolean(L, receiver->handler(static_cast<typename T::event>(e)).detach());
            return 1;
        }
    }
    lua_pushboolean(L, 0);
    return 1;
}

template <class T>
int is_requesting(lua_State* L, const char* class_name) {
    T* receiver = self<T>(L, class_name);
    if (receiver == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushboolean(L, receiver->transfer().is_requesting());
    return 1;
}

template <class T>
int close(lua_State* L, const char* class_name) {
    if (T* receiver = self<T>(L, class_name)) {
        receiver->close();
    }
    return 0;
}

// "__gc": the Lua object's reference goes back; a running request keeps the receiver alive.
template <class T>
int collect(lua_State* L, const char* class_name) {
    if (T* receiver = self<T>(L, class_name)) {
        *static_cast<void**>(lua_touserdata(L, 1)) = nullptr;
        receiver->release();
    }
    return 0;
}

template <class T>
int create_instance(lua_State* L, const char* class_name) {
    T* receiver = new (std::nothrow) T();
    // When the push returns nonzero, the starting reference (count 1) is released, which deletes
    // the receiver. Otherwise the Lua object keeps that reference until collect.
    if (ZULRT_PushZUObject(L, class_name, receiver) != 0 && receiver != nullptr) {
        receiver->release();
    }
    return 1;
}

// The file class.

int file_request_file(lua_State* L) {
    // The arguments are: receiver, id, url, headers table (required) and local path.
    auto* receiver = self<lua_asyn_http_file>(L, kAsynHttpFileClass);
    net::http_headers headers;
    if (receiver == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    if (!read_table_arg(L, 4, headers, read_header_table)) {
        return 1;
    }
    // lua_tointeger gives 0 for a non-number, and a negative id wraps; for example, -1 becomes
    // 4294967295.
    const auto id = static_cast<std::uint32_t>(lua_tointeger(L, 2));
    lua_pushboolean(L, receiver->request_file(id, narrow_arg(L, 3), headers, wide_arg(L, 5)));
    return 1;
}

int file_is_requesting(lua_State* L) {
    return is_requesting<lua_asyn_http_file>(L, kAsynHttpFileClass);
}
int file_close(lua_State* L) {
    return close<lua_asyn_http_file>(L, kAsynHttpFileClass);
}
int file_attach_event(lua_State* L) {
    return attach_event<lua_asyn_http_file>(L, kAsynHttpFileClass, kFileEvents,
                                            lua_asyn_http_file::event_count);
}
int file_detach_event(lua_State* L) {
    return detach_event<lua_asyn_http_file>(L, kAsynHttpFileClass, kFileEvents,
                                            lua_asyn_http_file::event_count);
}
int file_collect(lua_State* L) {
    return collect<lua_asyn_http_file>(L, kAsynHttpFileClass);
}

// The HTTP class.

int http_request(lua_State* L) {
    auto* receiver = self<lua_asyn_http>(L, kAsynHttpClass);
    if (receiver == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    const auto id = static_cast<std::uint32_t>(lua_tointeger(L, 2));
    // With exactly three arguments, the third is either a URL or a full request table. Otherwise
    // the URL must be followed by a headers table, as in request(id, url, headers).
    if (lua_gettop(L) == 3) {
        if (lua_type(L, 3) == LUA_TSTRING) {
            // A null extra selects the transfer's plain URL request.
            lua_pushboolean(L, receiver->request(id, narrow_arg(L, 3), nullptr));
            return 1;
        }
        net::http_request request;
        if (!read_table_arg(L, 3, request, read_request_table)) {
            return 1;
        }
        lua_pushboolean(L, receiver->request(id, request));
        return 1;
    }
    net::http_headers headers;
    if (!read_table_arg(L, 4, headers, read_header_table)) {
        return 1;
    }
    lua_pushboolean(L, receiver->request(id, narrow_arg(L, 3), &headers));
    return 1;
}

int http_set_recv_timeout(lua_State* L) {
    if (auto* receiver = self<lua_asyn_http>(L, kAsynHttpClass)) {
        receiver->transfer().set_recv_timeout(static_cast<std::uint32_t>(lua_tointeger(L, 2)));
    }
    return 0;
}
int http_is_requesting(lua_State* L) {
    return is_requesting<lua_asyn_http>(L, kAsynHttpClass);
}
int http_close(lua_State* L) {
    return close<lua_asyn_http>(L, kAsynHttpClass);
}
int http_attach_event(lua_State* L) {
    return attach_event<lua_asyn_http>(L, kAsynHttpClass, kHttpEvents, lua_asyn_http::event_count);
}
int http_detach_event(lua_State* L) {
    return detach_event<lua_asyn_http>(L, kAsynHttpClass, kHttpEvents, lua_asyn_http::event_count);
}
int http_collect(lua_State* L) {
    return collect<lua_asyn_http>(L, kAsynHttpClass);
}

}  // namespace

bool lua_ref_counted::release() {
    // count_ starts at 1 for the Lua object. The protected virtual destructor lets delete run the
    // receiver's own destructor.
    if (--count_ > 0) {
        return false;
    }
    delete this;
    return true;
}

void lua_ref_counted::hold_for_final_event() {
    // A held request reference passes to the event without a count change; otherwise the event
    // takes a new one, so the release after the handler stays balanced. Example: count 2 and one
    // request held becomes count 2 with none held, then 1 after the release.
    if (requests_held_ > 0) {
        --requests_held_;
    } else {
        add_ref();
    }
}

bool lua_ref_counted::end_request() {
    // With no request held (already ended, or closed twice), nothing is given back, so close can
    // be repeated.
    if (requests_held_ == 0) {
        return false;
    }
    --requests_held_;
    return release();
}

bool read_header_table(lua_State* L, int index, net::http_headers& headers) {
    headers.clear();
    if (index < 0) {
        // Negative indexes are made absolute before lua_next pushes. For example, index -1 with 5
        // slots becomes 5.
        index = lua_gettop(L) + index + 1;
    }
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        net::http_header header;
        bool valid = lua_type(L, -2) == LUA_TSTRING;
        if (valid) {
            header.name = narrow_arg(L, -2);
            if (lua_type(L, -1) == LUA_TNUMBER) {
                // A number value becomes decimal text after truncation: 12.7 gives "12" and NaN
                // gives "0".
                header.value = std::to_string(number_to_int64(lua_tonumber(L, -1)));
            } else {
                valid = lua_type(L, -1) == LUA_TSTRING;
                header.value = narrow_arg(L, -1);
            }
            valid = valid && !has_line_break(header.name) && !has_line_break(header.value);
        }
        if (!valid) {
            lua_pop(L, 2);
            return invalid_field();
        }
        // Duplicate names are kept, in table traversal order.
        headers.push_back(std::move(header));
        lua_pop(L, 1);
    }
    return true;
}

bool read_request_table(lua_State* L, int index, net::http_request& request) {
    request = net::http_request{};
    if (index < 0) {
        index = lua_gettop(L) + index + 1;
    }
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        // The value's absolute slot stays valid while the nested readers push onto the stack.
        const int value = lua_gettop(L);
        bool valid = lua_type(L, -2) == LUA_TSTRING;
        // A string value is taken as the body; table values are told apart by their key.
        if (valid && lua_type(L, value) == LUA_TSTRING) {
            request.body = narrow_arg(L, value);
        } else if (valid && lua_istable(L, value)) {
            const std::string key = narrow_arg(L, -2);
            if (key == terms::kRequestLine) {
                valid = read_request_line(L, value, request.request_line);
            } else if (key == terms::kHeaders) {
                valid = read_header_table(L, value, request.headers);
            } else {
                valid = false;
            }
        } else {
            valid = false;
        }
        if (!valid) {
            lua_pop(L, 2);
            return invalid_field();
        }
        lua_pop(L, 1);
    }
    return true;
}

// The file receiver.

lua_asyn_http_file::lua_asyn_http_file() : transfer_(std::make_unique<net::asyn_http_file>(this)) {}

lua_asyn_http_file::~lua_asyn_http_file() {
    // The transfer is closed before the handlers are detached; transfer_ itself is destroyed after
    // this body.
    transfer_->close();
    for (lua_handler& kept : handlers_) {
        kept.detach();
    }
}

bool lua_asyn_http_file::request_file(std::uint32_t id, const std::string& url,
                                      const net::http_headers& headers, const std::wstring& path) {
    // This check runs before any reference is taken and sets the same error as the table readers.
    if (has_line_break(url)) {
        zu::error::set_last_error(zu::error::invalid_message_field);
        return false;
    }
    // start_request holds a request reference during the start and gives it back if the transfer
    // refuses.
    return start_request([&] { return transfer_->request_file(id, url, headers, path); });
}

void lua_asyn_http_file::close() {
    transfer_->close();
    // On an idle receiver, end_request finds no request held and gives nothing back.
    end_request();
}

std::uint32_t lua_asyn_http_file::on_file_ready(std::uint32_t request_id, const std::string& url,
                                                const std::wstring& path, std::uint32_t outcome) {
    // Example: if the Lua object was already collected, count 1 and one request held becomes count
    // 1 with none held. The release then reaches zero, deletes the receiver, and answer reports
    // it.
    hold_for_final_event();
    handlers_[ready].call([&](lua_State* L) {
        lua_pushinteger(L, static_cast<lua_Integer>(request_id));
        push_bytes(L, url);
        push_wide(L, path);
        lua_pushinteger(L, static_cast<lua_Integer>(outcome));
        return 4;
    });
    // The release must come after the handler call, so the receiver outlives its own event.
    return answer(release());
}

std::uint32_t lua_asyn_http_file::on_file_error(std::uint32_t request_id, const std::string& url,
                                                std::uint32_t code) {
    hold_for_final_event();
    handlers_[error].call([&](lua_State* L) {
        lua_pushinteger(L, static_cast<lua_Integer>(request_id));
        push_bytes(L, url);
        lua_pushinteger(L, static_cast<lua_Integer>(code));
        return 3;
    });
    return answer(release());
}

// The HTTP receiver.

lua_asyn_http::lua_asyn_http() : transfer_(std::make_unique<net::asyn_http>(this)) {}

lua_asyn_http::~lua_asyn_http() {
    transfer_->close();
    for (lua_handler& kept : handlers_) {
        kept.detach();
    }
}

bool lua_asyn_http::request(std::uint32_t id, const net::http_request& request) {
    return start_request([&] { return transfer_->request(id, request); });
}

bool lua_asyn_http::request(std::uint32_t id, const std::string& url,
                            const net::http_headers* extra) {
    if (has_line_break(url)) {
        zu::error::set_last_error(zu::error::invalid_message_field);
        return false;
    }
    return start_request([&] {
        return extra != nullptr ? transfer_->request(id, url, *extra) : transfer_->request(id, url);
    });
}

void lua_asyn_http::close() {
    transfer_->close();
    end_request();
}

std::uint32_t lua_asyn_http::on_response(std::uint32_t request_id, net::http_response& response) {
    hold_for_final_event();
    // Qualified because the parameter named response hides the enumerator.
    handlers_[lua_asyn_http::response].call([&](lua_State* L) {
        lua_pushinteger(L, static_cast<lua_Integer>(request_id));
        push_response(L, response);
        return 2;
    });
    return answer(release());
}

std::uint32_t lua_asyn_http::on_error(std::uint32_t request_id, std::uint32_t code) {
    hold_for_final_event();
    handlers_[error].call([&](lua_State* L) {
        lua_pushinteger(L, static_cast<lua_Integer>(request_id));
        lua_pushinteger(L, static_cast<lua_Integer>(code));
        return 2;
    });
    return answer(release());
}

std::uint32_t lua_asyn_http::on_response_piece(std::uint32_t request_id,
                                               net::http_response& response, const char* data,
                                               std::size_t length, std::uint64_t position,
                                               bool& keep) {
    // Piece events are not final: they take a fresh reference and leave the request's reference
    // for the final event.
    add_ref();
    // Readable by the handler until this event ends.
    const auto body = std::make_shared<const kept_body>(kept_body{&response.body});
    handlers_[response_piece].call(
        1,
        [&](lua_State* L) {
            lua_pushinteger(L, static_cast<lua_Integer>(request_id));
            push_response_head(L, response);
            set_body_on_demand(L, body);
            lua_pushlstring(L, data, length);
            // Positions stay exact as Lua numbers up to 2^53.
            lua_pushnumber(L, static_cast<lua_Number>(position));
            return 4;
        },
        [&](lua_State* L) { keep = lua_toboolean(L, -1) != 0; });
    return answer(release());
}

std::uint32_t lua_asyn_http::on_request_send_piece(std::uint32_t request_id,
                                                   const net::http_request& request,
                                                   std::uint64_t sent, std::uint64_t total) {
    add_ref();
    // Readable by the handler until this event ends.
    const auto body = std::make_shared<const kept_body>(kept_body{&request.body});
    handlers_[request_send_piece].call([&](lua_State* L) {
        lua_pushinteger(L, static_cast<lua_Integer>(request_id));
        push_request_head(L, request);
        set_body_on_demand(L, body);
        lua_pushnumber(L, static_cast<lua_Number>(sent));
        lua_pushnumber(L, static_cast<lua_Number>(total));
        return 4;
    });
    return answer(release());
}

// Each table ends with a null entry, and "__gc" routes to collect, which gives back the Lua
// object's reference.
const LuaMethodEntry kAsynHttpFileMethods[] = {
    {"request_file", file_request_file, nullptr},
    {"is_requesting", file_is_requesting, nullptr},
    {"close", file_close, nullptr},
    {"attach_event", file_attach_event, nullptr},
    {"detach_event", file_detach_event, nullptr},
    {"__gc", file_collect, nullptr},
    {nullptr, nullptr, nullptr},
};

const LuaMethodEntry kAsynHttpMethods[] = {
    {"request", http_request, nullptr},
    {"set_recv_timeout", http_set_recv_timeout, nullptr},
    {"is_requesting", http_is_requesting, nullptr},
    {"close", http_close, nullptr},
    {"attach_event", http_attach_event, nullptr},
    {"detach_event", http_detach_event, nullptr},
    {"__gc", http_collect, nullptr},
    {nullptr, nullptr, nullptr},
};

int asyn_http_create_instance(lua_State* L) {
    return create_instance<lua_asyn_http>(L, kAsynHttpClass);
}

int asyn_http_file_create_instance(lua_State* L) {
    return create_instance<lua_asyn_http_file>(L, kAsynHttpFileClass);
}

}  // namespace zu::lua
