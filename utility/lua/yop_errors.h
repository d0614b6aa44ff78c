// The error numbers that the yop Lua modules return beside their results (0 = success) and the
// names scripts read them by in the table "yop.error_code". Any thread.
#pragma once

#include <cstddef>

namespace yop::error {

inline constexpr int none = 0;
inline constexpr int invalid_arg = 27000001;
inline constexpr int arg_count = 27000002;
inline constexpr int invalid_key_type = 27000010;
inline constexpr int invalid_list_index = 27000011;
inline constexpr int key_type_mixed = 27000012;
inline constexpr int invalid_value_type = 27000020;
inline constexpr int invalid_text = 27000030;
inline constexpr int bencoding_invalid_int = 27000601;
inline constexpr int bencoding_invalid_str = 27000602;
inline constexpr int bencoding_invalid_list = 27000603;
inline constexpr int bencoding_invalid_dict = 27000604;
inline constexpr int bencoding_invalid_dict_key = 27000605;
inline constexpr int bencoding_invalid_prefix = 27000606;
inline constexpr int bencoding_redundancy_chars = 27000610;
inline constexpr int json_invalid_string = 27000701;
inline constexpr int json_invalid_array = 27000702;
inline constexpr int json_invalid_unicode_code = 27000703;
inline constexpr int json_invalid_escape_sequence = 27000704;
inline constexpr int json_invalid_brackets = 27000705;
inline constexpr int json_decode_redundancy_chars = 27000706;
inline constexpr int utf8_invalid_text = 27000131;
inline constexpr int local_disk_create_directory = 27001001;
inline constexpr int local_disk_create_file = 27001002;
inline constexpr int local_disk_delete_file = 27001004;
inline constexpr int local_disk_file_not_exist = 27001005;
inline constexpr int local_disk_write_file = 27001006;
inline constexpr int local_disk_read_file = 27001007;
inline constexpr int local_disk_invalid_name = 27001008;
inline constexpr int local_disk_encrypt_key = 27001010;
inline constexpr int local_disk_encrypt = 27001011;
inline constexpr int local_disk_decrypt = 27001012;
inline constexpr int local_disk_mutex = 27001013;

// Nesting that the encoders and decoders accept; deeper values are refused, not recursed into.
inline constexpr int max_depth = 256;

// One named entry of "yop.error_code".
struct named_code {
    const char* name;
    long code;
};
// Every entry of "yop.error_code", in the order the table is built.
extern const named_code error_table[];
extern const std::size_t error_table_size;

}  // namespace yop::error
