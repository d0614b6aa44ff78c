// One bencoded value: nothing, a signed 64-bit integer, a byte string, a list or a dictionary
// keyed by byte strings, written to and read from byte streams in the bencoding format.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace zu::encoding::bencoding {

// A value owns its payload and every nested value; copies are deep. Any thread, one at a
// time.
class var {
  public:
    enum kind_type : std::uint32_t {
        kind_none = 0,
        kind_integer = 1,
        kind_string = 2,
        kind_list = 3,
        kind_dictionary = 4,
    };
    using list_type = std::vector<var>;
    // Keys in unsigned byte order, a prefix before the longer key.
    using dictionary_type = std::map<std::string, var>;

    // Lists and dictionaries nested deeper than this are refused when reading.
    static constexpr int max_depth = 256;

    var();
    var(const var& other);
    var(var&& other) noexcept;
    var& operator=(const var& other);
    var& operator=(var&& other) noexcept;
    virtual ~var();

    // Assigning text gives a byte string, a 32-bit number an integer.
    var& operator=(const std::string& bytes);
    var& operator=(const char* text);
    var& operator=(std::uint32_t number);

    kind_type kind() const;

    // Frees the payload and becomes kind none.
    void clear();
    // Each turns a value of another kind into the empty value of its own kind first.
    std::int64_t as_integer();
    std::string& as_string();
    list_type& as_list();
    dictionary_type& as_dictionary();

    // Makes the value a dictionary and returns the member of the key, added as kind none
    // when missing.
    var& operator[](const char* key);
    var& operator[](const std::string& key);

    void assign_string(const std::string& bytes);
    void assign_string(const void* bytes, std::size_t length);
    void assign_uint32(std::uint32_t number);
    void assign_int64(std::int64_t number);
    // Makes the value a list and appends a copy.
    void push_back(const var& value);

    // Writes the value in the bencoding format. A value of kind none writes nothing; inside
    // a list it is left out, inside a dictionary its key is left out too.
    static std::ostream& encode(std::ostream& out, const var& value);
    // Reads one value; leading white space before a marker or a length is skipped. A failure
    // sets the stream's fail state and the thread's last error (25000004 bad integer,
    // 25000005 byte string cut short, 25000017 any other format fault, nesting deeper than
    // max_depth included); the value keeps what was built before the failure.
    static std::istream& decode(std::istream& in, var& value);

  private:
    using payload_type =
        std::variant<std::monostate, std::int64_t, std::string, list_type, dictionary_type>;
    payload_type payload_;
};

std::ostream& operator<<(std::ostream& out, const var& value);
std::istream& operator>>(std::istream& in, var& value);

}  // namespace zu::encoding::bencoding
