/*
 * Implements the incremental response parser and the helpers that write requests and edit header
 * lists. parse_http_response keeps the caller-owned http_parse_state across calls. It gathers
 * bytes in state.buffer until the header block is complete, then lets parse_head fill the response
 * and set the body framing (content_length or chunked). After that, body bytes go to `piece`,
 * either straight from the input or through parse_chunks, which consumes the buffer and leaves
 * only unread bytes in it. Once state.done is set, any further call is refused.
 */
#include "utility/http_message.h"

#include <algorithm>
#include <string_view>

#include "utility/detail/ascii.h"
#include "utility/error.h"

namespace zu::win32::net {

namespace {

using detail::equals_ignore_case;
using detail::hex_digit;
using detail::starts_with_ignore_case;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A decimal number made of digits only; false when empty, not a number or too large.
bool parse_decimal(std::string_view text, std::uint64_t limit, std::uint64_t& value) {
    // Empty text fails, so a header such as "Content-Length:" with only blanks after it is
    // refused.
    if (text.empty()) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // This tests value * 10 + digit > limit without overflowing. With limit 65535 and value
        // 6553, digit 6 gives (65535-6)/10 = 6552, so 65536 is refused; digit 5 gives 6553, so
        // 65535 is accepted.
        if (value > (limit - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

// Header lines from `pos` up to and including the empty line that ends the block.
bool parse_header_lines(std::string_view text, std::size_t pos, http_headers& headers) {
    // `pos` is always at the start of a line; the loop ends only on the empty line or on the first
    // bad line.
    for (;;) {
        if (text.substr(pos, 2) == "\r\n") {
            return true;
        }
        const std::size_t cr = text.find('\r', pos);
        // A line whose CR is the last byte, or is not followed by LF, counts as malformed rather
        // than incomplete; callers pass only text known to contain "\r\n\r\n".
        if (cr == std::string_view::npos || cr + 1 >= text.size() || text[cr + 1] != '\n') {
            return false;
        }
        const std::string_view line = text.substr(pos, cr - pos);
        const std::size_t colon = line.find(':');
        // A line without a colon, or with an empty name, fails the whole block.
        if (colon == std::string_view::npos || colon == 0) {
            return false;
        }
        std::size_t value_start = colon + 1;
        // Only one space after the colon is dropped; further leading blanks and any trailing
        // blanks stay in the value.
        if (value_start < line.size() && line[value_start] == ' ') {
            ++value_start;
        }
        const std::string_view value = line.substr(value_start);
        // A header with an empty value, such as "X-Empty:", makes the whole block invalid.
        if (value.empty()) {
            return false;
        }
        // Repeated names are all kept, in arrival order.
        headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
        pos = cr + 2;
    }
}

// The status line, headers and body framing of a complete header block (ending "\r\n\r\n").
std::uint32_t parse_head(std::string_view head, http_response& response, http_parse_state& state) {
    const std::size_t cr = head.find('\r');
    // `head` ends with "\r\n\r\n", so the first CR always has a byte after it.
    if (cr == std::string_view::npos || head[cr + 1] != '\n') {
        return error::http_header_invalid;
    }
    const std::string_view line = head.substr(0, cr);
    // For "HTTP/1.1 200 OK", first = 8 and second = 12, giving version "HTTP/1.1", code 200 and
    // reason "OK". A line with no space after the code, such as "HTTP/1.1 200", is refused, but an
    // empty reason after that space is accepted.
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos || first == 0) {
        return error::http_header_invalid;
    }
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) {
        return error::http_header_invalid;
    }
    std::uint64_t code = 0;
    if (!parse_decimal(line.substr(first + 1, second - first - 1), 0xFFFFFFFFu, code) ||
        code == 0) {
        return error::http_header_invalid;
    }
    http_headers headers;
    if (!parse_header_lines(head, cr + 2, headers)) {
        return error::http_header_invalid;
    }

    std::uint64_t length = kNoContentLength;
    // These statuses never carry a body, so any Content-Length they send is ignored and the
    // response ends with the headers.
    if (code == 204 || code == 205 || code == 304) {
        length = 0;
    } else {
        // Only the first Content-Length counts, matched without regard to case. Its limit is one
        // below kNoContentLength, so a parsed length can never be mistaken for "no length".
        for (const auto& header : headers) {
            if (equals_ignore_case(header.name, http_terms::kContentLength)) {
                if (!parse_decimal(trim_blanks(header.value), kNoContentLength - 1, length)) {
                    return error::http_header_invalid;
                }
                break;
            }
        }
    }

    // The response is written only after every check has passed, so a failed parse leaves it as it
    // was.
    response.status_line.version = std::string(line.substr(0, first));
    response.status_line.status_code = static_cast<std::uint32_t>(code);
    response.status_line.reason_phrase = std::string(line.substr(second + 1));
    response.headers = std::move(headers);
    state.content_length = length;
    // The Transfer-Encoding name is matched exactly (find_header_value), while its value only has
    // to start with "chunked", in any case.
    state.chunked = starts_with_ignore_case(
        find_header_value(response.headers, http_terms::kTransferEncoding), http_terms::kChunked);
    return error::success;
}

// Walks the buffer as a state machine (size line, chunk data with its CRLF, then trailer) from
// `pos`. Every return goes through `finish`, which erases the bytes consumed so far, so the next
// call starts at the first unread byte.
std::uint32_t parse_chunks(http_parse_state& state, http_response& response, std::string& piece) {
    std::string& buffer = state.buffer;
    http_chunk_state& chunk = state.chunk;
    std::size_t pos = 0;
    const auto finish = [&](std::uint32_t code) {
        buffer.erase(0, pos);
        return code;
    };
    for (;;) {
        const std::size_t available = buffer.size() - pos;
        // After the zero-size chunk, either a bare CRLF follows (no trailers) or a trailer block
        // ending in an empty line.
        if (chunk.last_chunk_seen) {
            if (available < 2) {
                return finish(error::http_need_more_data);
            }
            if (buffer.compare(pos, 2, "\r\n") == 0) {
                pos += 2;
            } else {
                const std::size_t end = buffer.find("\r\n\r\n", pos);
                if (end == std::string::npos) {
                    return finish(available >= kMaxHeaderBytes ? error::format_invalid
                                                               : error::http_need_more_data);
                }
                // The block includes its final empty line, which is what makes parse_header_lines
                // return true.
                const std::string_view block(buffer.data() + pos, end + 4 - pos);
                if (!parse_header_lines(block, 0, response.trailers)) {
                    return finish(error::format_invalid);
                }
                pos = end + 4;
            }
            chunk.trailer_complete = true;
            state.done = true;
            return finish(error::success);
        }
        if (chunk.in_chunk) {
            if (chunk.chunk_received < chunk.chunk_size) {
                const std::size_t take =
                    std::min<std::size_t>(available, chunk.chunk_size - chunk.chunk_received);
                piece.append(buffer, pos, take);
                pos += take;
                chunk.chunk_received += static_cast<std::uint32_t>(take);
                state.body_received += take;
                if (chunk.chunk_received < chunk.chunk_size) {
                    return finish(error::http_need_more_data);
                }
            }
            const std::size_t rest = buffer.size() - pos;
            // A lone CR at the end may be the first half of the CRLF, so the parser waits. Any
            // other bytes after the chunk data are malformed.
            if (rest == 0 || (rest == 1 && buffer[pos] == '\r')) {
                return finish(error::http_need_more_data);
            }
            if (buffer.compare(pos, 2, "\r\n") != 0) {
                return finish(error::format_invalid);
            }
            pos += 2;
            chunk.in_chunk = false;
            continue;
        }
        // A line that arrives a few bytes at a time is searched once, not again from its start.
        const std::size_t from = pos + (chunk.line_scanned > 0 ? chunk.line_scanned - 1 : 0);
        const std::size_t eol = buffer.find("\r\n", from);
        if (eol == std::string::npos) {
            // line_scanned counts from the line's start, which `finish` moves to buffer offset 0.
            // The next search starts one byte before the old end, so a CR left at the end is read
            // again together with its LF. For example, with "1a;x\r" buffered, the next search
            // starts at offset 4.
            chunk.line_scanned = available;
            return finish(available >= kMaxHeaderBytes ? error::format_invalid
                                                       : error::http_need_more_data);
        }
        chunk.line_scanned = 0;
        std::string_view line(buffer.data() + pos, eol - pos);
        while (!line.empty() && is_blank(line.front())) {
            line.remove_prefix(1);
        }
        if (line.size() > 2 && line[0] == '0' && (line[1] == 'x' || line[1] == 'X') &&
            hex_digit(line[2]) >= 0) {
            line.remove_prefix(2);
        }
        std::uint64_t size = 0;
        std::size_t digits = 0;
        while (digits < line.size() && hex_digit(line[digits]) >= 0) {
            size = size * 16 + static_cast<std::uint64_t>(hex_digit(line[digits]));
            // Chunk sizes are held in 32 bits: "100000000" (hex) fails at its ninth digit.
            if (size > 0xFFFFFFFFu) {
                return finish(kChunkSizeInvalid);
            }
            ++digits;
        }
        // A line of blanks only, or one starting with a non-hex character, has no size.
        if (digits == 0) {
            return finish(kChunkSizeInvalid);
        }
        // Chunk extensions (after ";") are read past: nothing uses them.
        pos = eol + 2;
        // The zero-size chunk sets last_chunk_seen, and the trailer is read on the next pass of
        // the loop.
        if (size == 0) {
            chunk.last_chunk_seen = true;
        } else {
            chunk.in_chunk = true;
            chunk.chunk_size = static_cast<std::uint32_t>(size);
            chunk.chunk_received = 0;
        }
    }
}

}  // namespace

std::uint32_t parse_http_response(http_parse_state& state, http_response& response,
                                  const char* data, std::size_t length, std::string& piece) {
    // Invalid input is refused before the state is touched.
    if (data == nullptr || length == 0) {
        return error::wrong_input_parameter;
    }
    if (state.done) {
        return error::not_permitted;
    }
    // Once the headers are parsed and nothing is buffered, plain bytes skip the buffer. Without a
    // Content-Length the body never completes here; it simply runs on with each call.
    if (state.headers_complete && !state.chunked && state.buffer.empty()) {
        // A plain body goes straight to the piece.
        std::size_t take = length;
        // Bytes past the declared length are dropped. With content_length 10, body_received 7 and
        // 5 new bytes, take = 3 and the last 2 bytes are discarded.
        if (state.content_length != kNoContentLength) {
            take = static_cast<std::size_t>(
                std::min<std::uint64_t>(take, state.content_length - state.body_received));
        }
        piece.append(data, take);
        state.body_received += take;
        if (state.content_length != kNoContentLength &&
            state.body_received == state.content_length) {
            state.done = true;
            return error::success;
        }
        return error::http_need_more_data;
    }
    state.buffer.append(data, length);
    if (!state.headers_complete) {
        const std::size_t end = state.buffer.find("\r\n\r\n");
        if (end == std::string::npos || state.buffer.find(' ') == std::string::npos) {
            // Waiting stops once more than kMaxHeaderBytes are buffered without a complete header
            // block.
            return state.buffer.size() > kMaxHeaderBytes ? error::format_invalid
                                                         : error::http_need_more_data;
        }
        const std::uint32_t result =
            parse_head(std::string_view(state.buffer.data(), end + 4), response, state);
        if (result != error::success) {
            return result;
        }
        // Bytes after the empty line are the start of the body and are handled below in the same
        // call.
        state.buffer.erase(0, end + 4);
        state.headers_complete = true;
        // A zero length (204, 205, 304 or "Content-Length: 0") finishes at once; any bytes already
        // buffered after the headers are discarded.
        if (state.content_length == 0) {
            state.buffer.clear();
            state.done = true;
            return error::success;
        }
    }
    if (state.chunked) {
        return parse_chunks(state, response, piece);
    }
    // Buffered body bytes are handed over once and the buffer emptied, so later calls take the
    // direct path at the top.
    std::size_t take = state.buffer.size();
    if (state.content_length != kNoContentLength) {
        take = static_cast<std::size_t>(
            std::min<std::uint64_t>(take, state.content_length - state.body_received));
    }
    piece.append(state.buffer, 0, take);
    state.body_received += take;
    state.buffer.clear();
    if (state.content_length != kNoContentLength && state.body_received == state.content_length) {
        state.done = true;
        return error::success;
    }
    return error::http_need_more_data;
}

std::string request_to_text(const http_request& request) {
    // A CR or LF in the request line or a header would let the caller's text split the
    // message into headers or requests of its own: such a request is not written.
    const auto breaks = [](const std::string& part) {
        return part.find_first_of("\r\n") != std::string::npos;
    };
    const http_request_line& line = request.request_line;
    if (breaks(line.method) || breaks(line.request_uri) || breaks(line.version) ||
        std::any_of(request.headers.begin(), request.headers.end(),
                    [&](const http_header& h) { return breaks(h.name) || breaks(h.value); })) {
        return std::string();
    }
    std::string text;
    text.reserve(256 + request.body.size());
    text += request.request_line.method;
    text += ' ';
    text += request.request_line.request_uri;
    text += ' ';
    text += request.request_line.version;
    text += "\r\n";
    // A Content-Length line is added only for a non-empty body the caller gave no length for, and
    // it goes right after the request line, ahead of the caller's headers. headers_to_text
    // supplies the empty line before the body.
    if (!request.body.empty() && !has_header(request.headers, http_terms::kContentLength)) {
        text += http_terms::kContentLength;
        text += ": ";
        text += std::to_string(request.body.size());
        text += "\r\n";
    }
    text += headers_to_text(request.headers);
    text += request.body;
    return text;
}

// Returns the first exact, case-sensitive match. An absent header and an empty value both give an
// empty string.
std::string find_header_value(const http_headers& headers, const std::string& name) {
    for (const auto& header : headers) {
        if (header.name == name) {
            return header.value;
        }
    }
    return std::string();
}

bool has_header(const http_headers& headers, const std::string& name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const http_header& header) { return header.name == name; });
}

// Only the first header with the name is changed or removed; later duplicates stay.
void set_header(http_headers& headers, const std::string& name, const std::string& value) {
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (it->name == name) {
            if (value.empty()) {
                headers.erase(it);
            } else {
                it->value = value;
            }
            return;
        }
    }
    if (!value.empty()) {
        headers.push_back({name, value});
    }
}

void remove_header(http_headers& headers, const std::string& name) {
    // Every header with the name is removed, unlike set_header with an empty value.
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const http_header& header) { return header.name == name; }),
                  headers.end());
}

std::string headers_to_text(const http_headers& headers) {
    std::string text;
    for (const auto& header : headers) {
        text += header.name;
        text += ": ";
        text += header.value;
        text += "\r\n";
    }
    // The empty line is written even for an empty list, so no headers gives just "\r\n".
    text += "\r\n";
    return text;
}

// Codes without a case here, such as 306 or 418, give an empty string.
std::string get_status_text(std::uint32_t status_code) {
    switch (status_code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Time-out";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request-URI Too Large";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested range not satisfiable";
        case 417:
            return "Expectation Failed";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Time-out";
        case 505:
            return "HTTP Version not supported";
        default:
            return std::string();
    }
}

bool parse_url_host(const std::string& url, std::string& host, std::uint16_t& port) {
    constexpr std::string_view prefix = http_terms::kUrlPrefix;
    if (url.size() <= prefix.size() || !starts_with_ignore_case(url, prefix)) {
        return false;
    }
    const std::string_view rest = std::string_view(url).substr(prefix.size());
    const std::string_view authority = rest.substr(0, rest.find('/'));
    const std::size_t colon = authority.rfind(':');
    std::uint64_t number = http_terms::kDefaultPort;
    if (colon != std::string_view::npos &&
        !parse_decimal(authority.substr(colon + 1), 0xFFFF, number)) {
        return false;
    }
    const std::string_view name = authority.substr(0, colon);
    if (name.empty() || number == 0) {
        return false;
    }
    host = std::string(name);
    port = static_cast<std::uint16_t>(number);
    return true;
}

std::string get_url_path(const std::string& url) {
    constexpr std::string_view prefix = http_terms::kUrlPrefix;
    if (url.size() <= prefix.size() || !starts_with_ignore_case(url, prefix)) {
        return "/";
    }
    const std::size_t slash = url.find('/', prefix.size());
    return slash == std::string::npos ? std::string("/") : url.substr(slash);
}

}  // namespace zu::win32::net
