// Bencoding reader and writer. The reader bounds its nesting so hostile input cannot exhaust
// the stack.
#include "utility/bencoding.h"

#include <algorithm>
#include <cctype>

#include "platform/win32.h"

namespace zu::encoding::bencoding {

namespace {

constexpr DWORD error_int_value_invalid = 25000004;
constexpr DWORD error_io_expect_bytes = 25000005;
constexpr DWORD error_format_invalid = 25000017;

// Sets failbit so callers stop at their in.fail() checks, and stores the reason with SetLastError
// for the caller to read.
void fail(std::istream& in, DWORD code) {
    in.setstate(std::ios::failbit);
    SetLastError(code);
}

// Reads exactly length bytes. The text is grown as bytes arrive, so a length that the input
// cannot back allocates no more than the input holds.
bool read_bytes(std::istream& in, std::int32_t length, std::string& out) {
    // Example: length 150000 reads 65536, 65536, then 18928 bytes; a short read clears out and
    // stops.
    constexpr std::size_t chunk = 64 * 1024;
    out.clear();
    std::size_t remaining = static_cast<std::size_t>(length);
    while (remaining != 0) {
        const std::size_t now = std::min(remaining, chunk);
        const std::size_t old = out.size();
        out.resize(old + now);
        in.read(out.data() + old, static_cast<std::streamsize>(now));
        if (static_cast<std::size_t>(in.gcount()) != now) {
            out.clear();
            return false;
        }
        remaining -= now;
    }
    return true;
}

// A length, the colon and that many bytes: the shared form of byte strings and keys.
bool read_string(std::istream& in, std::string& out) {
    std::int32_t length = 0;
    char colon = 0;
    // Operator >> skips leading whitespace. A negative length fails, as does one outside int32
    // range or any character other than ':' after it.
    if (!(in >> length) || length < 0 || !(in >> colon) || colon != ':') {
        fail(in, error_format_invalid);
        return false;
    }
    if (!read_bytes(in, length, out)) {
        fail(in, error_io_expect_bytes);
        return false;
    }
    return true;
}

void read_value(std::istream& in, var& target, int depth);

// Reads past the "e" that closes a list or dictionary and returns true, or returns false with
// the next item left to read. True too when the input ends first, with the stream failed.
bool at_close(std::istream& in) {
    char c = 0;
    if (!(in >> c)) {
        fail(in, error_format_invalid);
        return true;
    }
    if (c == 'e') {
        return true;
    }
    in.unget();
    return false;
}

void read_list(std::istream& in, var& target, int depth) {
    // as_list makes the target an empty list first, so "le" gives an empty list; if an element
    // fails, the elements read so far stay in it.
    var::list_type& list = target.as_list();
    while (!at_close(in)) {
        var element;
        read_value(in, element, depth + 1);
        if (in.fail()) {
            return;
        }
        list.push_back(std::move(element));
    }
}

void read_dictionary(std::istream& in, var& target, int depth) {
    var::dictionary_type& dictionary = target.as_dictionary();
    while (!at_close(in)) {
        std::string key;
        // read_string has already marked the stream failed, so returning is enough.
        if (!read_string(in, key)) {
            return;
        }
        var member;
        read_value(in, member, depth + 1);
        if (in.fail()) {
            return;
        }
        // A repeated key keeps its first value.
        dictionary.emplace(std::move(key), std::move(member));
    }
}

void read_value(std::istream& in, var& target, int depth) {
    // Cleared first, so a value that fails to read is left empty or partly filled and never keeps
    // its earlier contents.
    target.clear();
    // A stream that has already failed or ended leaves the target empty and does not change the
    // stored error code.
    if (!in.good()) {
        return;
    }
    char c = 0;
    if (!(in >> c)) {
        fail(in, error_format_invalid);
        return;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
        in.unget();
        std::string bytes;
        if (read_string(in, bytes)) {
            target.as_string() = std::move(bytes);
        }
        return;
    }
    switch (c) {
        case 'i': {
            // Set before parsing, so a malformed integer leaves 0 instead of an empty value.
            target.assign_int64(0);
            long long number = 0;
            char end = 0;
            if (!(in >> number) || !(in >> end) || end != 'e') {
                fail(in, error_int_value_invalid);
                return;
            }
            target.assign_int64(number);
            return;
        }
        case 'l':
        case 'd':
            // The top level is depth 0 and each nested container adds one, so at most
            // var::max_depth containers can nest; one more fails.
            if (depth >= var::max_depth) {
                fail(in, error_format_invalid);
                return;
            }
            if (c == 'l') {
                read_list(in, target, depth);
            } else {
                read_dictionary(in, target, depth);
            }
            return;
        default:
            fail(in, error_format_invalid);
            return;
    }
}

// Length in decimal, a colon, then the raw bytes, the form read_string expects.
void write_string(std::ostream& out, const std::string& bytes) {
    out << static_cast<unsigned long long>(bytes.size()) << ':';
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

var::var() = default;
var::var(const var& other) = default;
var::var(var&& other) noexcept = default;
var::~var() = default;

var& var::operator=(const var& other) {
    if (this != &other) {
        payload_ = other.payload_;
    }
    return *this;
}

var& var::operator=(var&& other) noexcept {
    if (this != &other) {
        payload_ = std::move(other.payload_);
    }
    return *this;
}

var& var::operator=(const std::string& bytes) {
    assign_string(bytes);
    return *this;
}

var& var::operator=(const char* text) {
    assign_string(text != nullptr ? std::string(text) : std::string());
    return *this;
}

var& var::operator=(std::uint32_t number) {
    assign_uint32(number);
    return *this;
}

var::kind_type var::kind() const {
    // Relies on the kind_type values matching the order of the alternatives in payload_.
    return static_cast<kind_type>(payload_.index());
}

void var::clear() {
    payload_.emplace<std::monostate>();
}

// Like the other as_ accessors, replaces a value of another kind with an empty one of this kind
// and discards what it held: calling it on a string returns 0 and leaves an integer.
std::int64_t var::as_integer() {
    if (kind() != kind_integer) {
        payload_.emplace<std::int64_t>(0);
    }
    return std::get<std::int64_t>(payload_);
}

std::string& var::as_string() {
    if (kind() != kind_string) {
        payload_.emplace<std::string>();
    }
    return std::get<std::string>(payload_);
}

var::list_type& var::as_list() {
    if (kind() != kind_list) {
        payload_.emplace<list_type>();
    }
    return std::get<list_type>(payload_);
}

var::dictionary_type& var::as_dictionary() {
    if (kind() != kind_dictionary) {
        payload_.emplace<dictionary_type>();
    }
    return std::get<dictionary_type>(payload_);
}

var& var::operator[](const char* key) {
    // A null key is treated as the empty key.
    return as_dictionary()[key != nullptr ? std::string(key) : std::string()];
}

var& var::operator[](const std::string& key) {
    return as_dictionary()[key];
}

void var::assign_string(const std::string& bytes) {
    // Copied first: the bytes may belong to this value.
    std::string copy = bytes;
    payload_.emplace<std::string>(std::move(copy));
}

void var::assign_string(const void* bytes, std::size_t length) {
    std::string copy;
    if (bytes != nullptr) {
        copy.assign(static_cast<const char*>(bytes), length);
    }
    payload_.emplace<std::string>(std::move(copy));
}

void var::assign_uint32(std::uint32_t number) {
    payload_.emplace<std::int64_t>(static_cast<std::int64_t>(number));
}

void var::assign_int64(std::int64_t number) {
    payload_.emplace<std::int64_t>(number);
}

void var::push_back(const var& value) {
    // Copied first for the same reason as in assign_string: value may be this very var, which
    // as_list would replace, or an element whose storage push_back may move.
    var copy = value;
    as_list().push_back(std::move(copy));
}

std::ostream& var::encode(std::ostream& out, const var& value) {
    switch (value.kind()) {
        // A value with no kind writes nothing. As a dictionary member it is skipped along with its
        // key, so no key is written without a value.
        case kind_none:
            break;
        case kind_integer:
            out << 'i' << static_cast<long long>(std::get<std::int64_t>(value.payload_)) << 'e';
            break;
        case kind_string:
            write_string(out, std::get<std::string>(value.payload_));
            break;
        case kind_list:
            out << 'l';
            for (const var& element : std::get<list_type>(value.payload_)) {
                encode(out, element);
            }
            out << 'e';
            break;
        case kind_dictionary:
            out << 'd';
            for (const auto& [key, member] : std::get<dictionary_type>(value.payload_)) {
                if (member.kind() == kind_none) {
                    continue;
                }
                write_string(out, key);
                encode(out, member);
            }
            out << 'e';
            break;
    }
    return out;
}

std::istream& var::decode(std::istream& in, var& value) {
    // Decoding starts at depth 0, the level that the max_depth check counts from.
    read_value(in, value, 0);
    return in;
}

std::ostream& operator<<(std::ostream& out, const var& value) {
    return var::encode(out, value);
}

std::istream& operator>>(std::istream& in, var& value) {
    return var::decode(in, value);
}

}  // namespace zu::encoding::bencoding
